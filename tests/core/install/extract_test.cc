#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "archive_maker.h"
#include "install/extract.h"
#include "install/file_set.h"
#include "small_volume.h"
#include "test_util.h"
#include "zyv/platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::install;
using namespace zyv::test;
using namespace zyv::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(EnclosedName, AcceptsOnlyNamesThatStayInside) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: skipped
  } cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a\\b.txt", "a/b.txt"},
      {"./a//b/", "a/b"},
      {"a/../b", "b"},
      {"中文/模型.bin", "中文/模型.bin"},
      {"..", nullptr},
      {"../x", nullptr},
      {"..\\x", nullptr},
      {"a/../../x", nullptr},
      {"/abs", nullptr},
      {"\\abs", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"C:\\x", nullptr},
      {"c:x", nullptr},
      {"a/C:/x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = enclosed_name(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(got->generic_string(), c.out) << c.in;
    }
  }
  EXPECT_FALSE(enclosed_name(std::string("a\0b", 3)));
}

TEST(ExtractZip, KeepsStructureOrFlattens) {
  TempDir t;
  fs::path zip = t.path() / "p.zip";
  ASSERT_TRUE(
      make_archive(zip, ArchiveFormat::zip,
                   {dir_item("a/"), file_item("a/b.txt", "bee"), file_item("x/y/z.txt", "zed"),
                    file_item("q\\w.txt", "win"), file_item("top.txt", "first"),
                    file_item("dup/top.txt", "second"), file_item("empty.txt", "")}));
  fs::path out = t.path() / "out";
  auto r = extract_zip(zip, out);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(tree(out),
            (std::set<std::string>{"a/", "a/b.txt", "x/", "x/y/", "x/y/z.txt", "q/", "q/w.txt",
                                   "top.txt", "dup/", "dup/top.txt", "empty.txt"}));
  EXPECT_EQ(read_text(out / "a/b.txt"), "bee");
  EXPECT_EQ(read_text(out / "q/w.txt"), "win");

  fs::path flat = t.path() / "flat";
  fs::create_directories(flat);
  r = extract_zip_flat(zip, flat);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(tree(flat), (std::set<std::string>{"b.txt", "z.txt", "w.txt", "top.txt", "empty.txt"}));
  EXPECT_EQ(read_text(flat / "top.txt"), "second");  // the later entry wins
}

TEST(ExtractZip, LargeEntryComesOutByteForByte) {
  TempDir t;
  std::string data(6 << 20, '\0');
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i % 3 == 0 ? rng() : 'a' + i % 17);
  for (auto fmt : {ArchiveFormat::zip, ArchiveFormat::zip_stored}) {
    fs::path zip = t.path() / "big.zip";
    ASSERT_TRUE(make_archive(zip, fmt, {file_item("d/big.bin", data)}));
    fs::path out = t.path() / "out";
    fs::remove_all(out);
    ASSERT_TRUE(extract_zip(zip, out));
    EXPECT_TRUE(read_text(out / "d/big.bin") == data);
  }
}

TEST(ExtractZip, ErrorsAreReturned) {
  TempDir t;
  auto missing = extract_zip(t.path() / "none.zip", t.path() / "o");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith("打开压缩包失败"));

  write_text(t.path() / "junk.zip", std::string(4096, 'j'));
  EXPECT_FALSE(extract_zip(t.path() / "junk.zip", t.path() / "o"));

  // A file where a folder must go.
  fs::path zip = t.path() / "p.zip";
  ASSERT_TRUE(make_archive(zip, ArchiveFormat::zip, {file_item("a/b.txt", "x")}));
  write_text(t.path() / "o2" / "a", "i am a file");
  EXPECT_FALSE(extract_zip(zip, t.path() / "o2"));
}

// Hostile entries, packed by both formats: nothing may land outside the unpack folder.
class HostileArchive : public ::testing::TestWithParam<ArchiveFormat> {};

TEST_P(HostileArchive, NothingEscapesTheFolder) {
  TempDir t;
  const fs::path out = t.path() / "work" / "out";
  const fs::path arch = t.path() / "hostile.bin";
  const std::string abs = (t.path() / "abs-target").string();
  std::vector<ArchiveItem> items = {
      file_item("../x", "climb"),
      file_item("../../y", "climb"),
      file_item("..\\w", "climb"),
      file_item("a/../../v", "climb"),
      file_item(abs, "absolute"),
      file_item("C:\\x", "drive"),
      file_item("C:x", "drive"),
      link_item("link", "../.."),
      file_item("link/pwned", "through the link"),
      link_item("abslink", t.path().string()),
      file_item("abslink/pwned2", "through the link"),
      link_item("good/lnk", "ok.txt"),
      file_item("good/ok.txt", "fine"),
      file_item("a/../b.txt", "fine"),
  };
  ASSERT_TRUE(make_archive(arch, GetParam(), items));
  auto r =
      GetParam() == ArchiveFormat::sevenzip ? extract_7z_tree(arch, out) : extract_zip(arch, out);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(tree(t.path()),
            (std::set<std::string>{"hostile.bin", "work/", "work/out/", "work/out/good/",
                                   "work/out/good/ok.txt", "work/out/b.txt", "work/out/link/",
                                   "work/out/link/pwned", "work/out/abslink/",
                                   "work/out/abslink/pwned2"}));
  EXPECT_EQ(read_text(out / "good/ok.txt"), "fine");
}

INSTANTIATE_TEST_SUITE_P(ZipAnd7z, HostileArchive,
                         ::testing::Values(ArchiveFormat::zip, ArchiveFormat::sevenzip));

// A search that finds no external program unless the test says so.
SevenZipSearch no_external() { return SevenZipSearch{}; }

TEST(Extract7z, SingleFileInASubFolder) {
  TempDir t;
  fs::path arch = t.path() / "cache" / "abc.7z";
  fs::create_directories(arch.parent_path());
  ASSERT_TRUE(make_archive(arch, ArchiveFormat::sevenzip,
                           {dir_item("inner/"), file_item("inner/model.bin", "weights")}));
  fs::path out = t.path() / "stage" / "payload";
  auto r = extract_7z(arch, out, t.path(), no_external());
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_text(out), "weights");
  EXPECT_FALSE(fs::exists(t.path() / "cache" / "abc.unpack"));
  EXPECT_TRUE(fs::exists(arch));
}

TEST(Extract7z, TwoFilesFailAndTheWorkFolderGoes) {
  TempDir t;
  fs::path arch = t.path() / "two.7z";
  ASSERT_TRUE(make_archive(arch, ArchiveFormat::sevenzip,
                           {file_item("a.bin", "1"), file_item("b/c.bin", "2")}));
  // A stale work folder from an earlier run is replaced.
  write_text(t.path() / "two.unpack" / "stale.bin", "old");
  auto r = extract_7z(arch, t.path() / "out.bin", t.path(), no_external());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "单文件 7z 条目数应为 1，实际 2");
  EXPECT_FALSE(fs::exists(t.path() / "two.unpack"));
  EXPECT_FALSE(fs::exists(t.path() / "out.bin"));
}

void write_script(const fs::path& p, const std::string& body, fs::perms perms) {
  write_text(p, "#!/bin/sh\n" + body);
  fs::permissions(p, perms);
}

constexpr fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;

// A stand-in for 7-Zip: records its arguments and standard input, then unpacks one file.
std::string fake_7z(const fs::path& log, int code) {
  return "printf '%s\\n' \"$@\" > '" + log.string() + "'\n" + "readlink /proc/self/fd/0 >> '" +
         log.string() + "'\n" +
         "for a in \"$@\"; do case \"$a\" in -o*) d=\"${a#-o}\";; esac; done\n" +
         "mkdir -p \"$d/sub\" && printf external > \"$d/sub/only.bin\"\n" + "exit " +
         std::to_string(code) + "\n";
}

TEST(Extract7z, ExternalProgramWhenTheBuiltInReaderFails) {
  TempDir t;
  fs::path arch = t.path() / "odd.7z";
  write_text(arch, "7z\xbc\xaf\x27\x1c not really");  // a 7z signature with nothing behind it
  fs::path root = t.path() / "root";
  fs::path log = t.path() / "args.log";
  write_script(root / "tools" / "7zz", fake_7z(log, 0), kExec);

  SevenZipSearch s;
  s.env_override = (t.path() / "missing-7z").string();  // names nothing: falls through
  EXPECT_EQ(find_7z_program(root, s), root / "tools" / "7zz");
  auto r = extract_7z(arch, t.path() / "out.bin", root, s);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_text(t.path() / "out.bin"), "external");
  EXPECT_EQ(read_text(log), "x\n-y\n-o" + (t.path() / "odd.unpack").string() + "\n" +
                                arch.string() + "\n/dev/null\n");
  EXPECT_FALSE(fs::exists(t.path() / "odd.unpack"));

  // Exit code 2: the built-in reader's error is what the caller sees.
  write_script(root / "tools" / "7zz", fake_7z(log, 2), kExec);
  r = extract_7z(arch, t.path() / "out2.bin", root, s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("解压 " + arch.string() + " 失败："));

  EXPECT_FALSE(fs::exists(t.path() / "odd.unpack"));

  // No program anywhere: the same error.
  fs::remove_all(root);
  r = extract_7z(arch, t.path() / "out3.bin", root, s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("解压 " + arch.string() + " 失败："));
  EXPECT_FALSE(fs::exists(t.path() / "odd.unpack"));

  // ZYV_7Z naming a file wins over everything else.
  fs::path env_prog = t.path() / "my7z";
  write_script(env_prog, fake_7z(log, 0), kExec);
  s.env_override = env_prog.string();
  EXPECT_EQ(find_7z_program(root, s), env_prog);
}

TEST(Extract7z, DataRootCopiesMustNotBeWritableByOthers) {
  TempDir t;
  fs::path root = t.path();
  write_script(root / "tools" / "7zz", "exit 0\n", kExec | fs::perms::group_write);
  write_script(root / "7z", "exit 0\n", kExec | fs::perms::others_write);
  SevenZipSearch s;
  EXPECT_FALSE(find_7z_program(root, s));
  fs::permissions(root / "7z", kExec);
  EXPECT_EQ(find_7z_program(root, s), root / "7z");
  // The program's own and the system's folders come before the data root.
  write_script(t.path() / "bin" / "7z", "exit 0\n", kExec | fs::perms::others_write);
  s.program_dirs = {t.path() / "bin"};
  EXPECT_EQ(find_7z_program(root, s), t.path() / "bin" / "7z");
}

// Whatever way the unpack fails, nothing of it stays beside the pack: neither what the
// built-in reader wrote nor what a failing external program left (a large file, a link).
TEST(Extract7z, EveryFailureRemovesTheWorkFolder) {
  TempDir t;
  fs::path cache = t.path() / "cache";
  fs::create_directories(cache);
  fs::path arch = cache / "bad.7z";
  // Valid headers, then a payload cut short: the built-in reader writes part of it.
  std::string big(3 << 20, 'w');
  ASSERT_TRUE(make_archive(arch, ArchiveFormat::sevenzip, {file_item("w.bin", big)}));
  std::string bytes = read_text(arch);
  write_text(arch, bytes.substr(0, bytes.size() / 2) + std::string(bytes.size() / 2, '\x5a'));
  fs::path root = t.path() / "root";
  const std::string leaves =
      "for a in \"$@\"; do case \"$a\" in -o*) d=\"${a#-o}\";; esac; done\n"
      "head -c 1048576 /dev/zero > \"$d/part.bin\"\n"
      "ln -s /etc \"$d/link\"\n";
  struct Case {
    const char* what;
    std::string script;  // empty: no external program
  } cases[] = {
      {"no external program", ""},
      {"external program fails", leaves + "exit 2\n"},
      {"external program leaves two files", leaves + "echo x > \"$d/second.bin\"\nexit 0\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    SevenZipSearch s;
    if (!c.script.empty()) write_script(root / "tools" / "7zz", c.script, kExec);
    auto r = extract_7z(arch, t.path() / "out" / "payload", root, s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(tree(cache), (std::set<std::string>{"bad.7z"})) << c.what;
    EXPECT_FALSE(fs::exists(t.path() / "out" / "payload")) << c.what;
  }
}

// With the real 7-Zip: a corrupt pack fails in both readers and leaves nothing beside it.
TEST(Extract7z, CorruptPackWithTheRealProgramLeavesNothing) {
  auto seven = zyv::platform::find_program("7zz");
  if (!seven) seven = zyv::platform::find_program("7z");
  if (!seven) GTEST_SKIP() << "7-Zip is not installed";
  TempDir t;
  fs::path cache = t.path() / "cache";
  fs::create_directories(cache);
  fs::path arch = cache / "bad.7z";
  std::string data;
  std::mt19937 rng(3);
  while (data.size() < (2u << 20)) data += "weight " + std::to_string(rng() % 1000) + "\n";
  ASSERT_TRUE(make_archive(arch, ArchiveFormat::sevenzip, {file_item("model.bin", data)}));
  // The packed stream damaged from its middle on; the headers at its end stay readable.
  std::string bytes = read_text(arch);
  ASSERT_GT(bytes.size(), 4096u);
  for (std::size_t i = bytes.size() / 2; i < bytes.size() - 512; i += 97) bytes[i] ^= 0x41;
  write_text(arch, bytes);
  SevenZipSearch s;
  s.program_dirs = {seven->parent_path()};
  auto r = extract_7z(arch, t.path() / "stage" / "payload", t.path() / "root", s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("解压 " + arch.string() + " 失败："));
  EXPECT_EQ(tree(cache), (std::set<std::string>{"bad.7z"}));
  EXPECT_FALSE(fs::exists(t.path() / "stage" / "payload"));
}

// A link already lying inside the target where a folder is expected must not carry a write
// out of the target, whatever depth it sits at.
TEST_P(HostileArchive, ALinkInsideTheTargetIsNotFollowed) {
  TempDir t;
  const fs::path out = t.path() / "out";
  const fs::path outside = t.path() / "outside";
  fs::create_directories(out / "a");
  fs::create_directories(outside);
  fs::create_symlink(outside, out / "a" / "b");
  fs::create_symlink(outside, out / "top");
  for (const char* name : {"a/b/c/pwned.txt", "a/b/pwned.txt", "top/pwned.txt"}) {
    const fs::path arch = t.path() / "p.bin";
    ASSERT_TRUE(make_archive(arch, GetParam(), {file_item(name, "through the link")}));
    auto r =
        GetParam() == ArchiveFormat::sevenzip ? extract_7z_tree(arch, out) : extract_zip(arch, out);
    EXPECT_FALSE(r) << name;
    EXPECT_TRUE(fs::is_empty(outside)) << name;
  }
}

// A single-file ZIP: the one file comes out under the caller's name, and a link lying at that
// name is refused, never written through.
TEST(ExtractZipSingleFile, WritesTheOneFileAndNeverThroughALink) {
  TempDir t;
  const fs::path arch = t.path() / "one.zip";
  ASSERT_TRUE(make_archive(arch, ArchiveFormat::zip,
                           {dir_item("d/"), file_item("d/../../inner.bin", "inner")}));
  const fs::path out = t.path() / "stage" / "payload";
  ASSERT_TRUE(unzip_single_file(arch, out));
  EXPECT_EQ(read_text(out), "inner");

  const fs::path victim = t.path() / "victim.txt";
  write_text(victim, "mine");
  fs::remove(out);
  fs::create_symlink(victim, out);
  EXPECT_FALSE(unzip_single_file(arch, out));
  EXPECT_EQ(read_text(victim), "mine");
}

// A small pack expanding past the free space of a small volume stops with the space text and
// leaves nothing: the floor reached between two checks, or the volume filled up before one.
TEST(UnpackSpace, StopsAtTheFloorAndLeavesNoOutput) {
  TempDir t;
  auto vol = TestMount::tmpfs(t.path() / "vol", 16 << 20);
  if (!vol.mounted()) GTEST_SKIP() << vol.skip_reason();
  const std::string zeros(40 << 20, '\0');
  const fs::path zip = t.path() / "z.zip";
  const fs::path sz = t.path() / "z.7z";
  ASSERT_TRUE(make_archive(zip, ArchiveFormat::zip,
                           {file_item("small.txt", "x"), file_item("d/e/zeros.bin", zeros)}));
  ASSERT_TRUE(make_archive(sz, ArchiveFormat::sevenzip, {file_item("zeros.bin", zeros)}));
  const fs::path one = t.path() / "one.zip";
  ASSERT_TRUE(make_archive(one, ArchiveFormat::zip, {file_item("zeros.bin", zeros)}));
  ASSERT_LT(fs::file_size(zip), 1u << 20);
  const std::string text = "解压时磁盘空间不足：";
  struct Case {
    const char* what;
    UnpackLimits limits;
  } cases[] = {
      {"floor", {.min_free_bytes = 8 << 20, .check_every = 1 << 20}},
      {"full before a check", {.min_free_bytes = 0, .check_every = std::uint64_t{1} << 40}},
  };
  for (const auto& c : cases) {
    const fs::path out = vol.path() / "out";
    auto r = extract_zip(zip, out, c.limits);
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().message, StartsWith(text + out.string() + " 只剩 ")) << c.what;
    EXPECT_TRUE(fs::is_empty(vol.path())) << c.what;

    // The single-file ZIP road stops the same way.
    r = extract_zip_single_file(one, vol.path() / "stage" / "payload", c.limits);
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().message, StartsWith(text + (vol.path() / "stage").string() + " 只剩 "))
        << c.what;
    EXPECT_TRUE(fs::is_empty(vol.path())) << c.what;

    // The 7z reader into the work folder beside a pack that lies on the small volume.
    fs::copy_file(sz, vol.path() / "p.7z");
    r = extract_7z(vol.path() / "p.7z", t.path() / "stage" / "payload", t.path() / "root",
                   SevenZipSearch{}, c.limits);
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().message, StartsWith(text + (vol.path() / "p.unpack").string())) << c.what;
    EXPECT_EQ(tree(vol.path()), (std::set<std::string>{"p.7z"})) << c.what;
    EXPECT_FALSE(fs::exists(t.path() / "stage" / "payload")) << c.what;
    fs::remove(vol.path() / "p.7z");
  }

  // The external program is watched too: stopped once the volume is below the floor.
  const fs::path bad = vol.path() / "q.7z";
  write_text(bad, "7z\xbc\xaf\x27\x1c not really");
  fs::path root = t.path() / "root";
  write_script(root / "tools" / "7zz",
               "for a in \"$@\"; do case \"$a\" in -o*) d=\"${a#-o}\";; esac; done\n"
               "head -c 12582912 /dev/zero > \"$d/big.bin\"\nexec sleep 30\n",
               kExec);
  auto t0 = std::chrono::steady_clock::now();
  auto r = extract_7z(bad, t.path() / "stage" / "payload", root, SevenZipSearch{},
                      {.min_free_bytes = 8 << 20, .external_poll = std::chrono::milliseconds(20)});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith(text + (vol.path() / "q.unpack").string()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(tree(vol.path()), (std::set<std::string>{"q.7z"}));
}

// With the real 7-Zip: an encrypted archive must fail at once instead of asking for a password.
TEST(Extract7z, EncryptedArchiveFailsWithoutWaiting) {
  auto seven = zyv::platform::find_program("7zz");
  if (!seven) seven = zyv::platform::find_program("7z");
  if (!seven) GTEST_SKIP() << "7-Zip is not installed";
  TempDir t;
  write_text(t.path() / "secret.txt", "hidden");
  zyv::platform::SpawnOptions o;
  o.program = seven->string();
  o.args = {"a", "-psecret", "-mhe=on", (t.path() / "enc.7z").string(),
            (t.path() / "secret.txt").string()};
  auto made = zyv::platform::run(o, std::chrono::seconds(60));
  ASSERT_TRUE(made && made->status.success());

  SevenZipSearch s;
  s.program_dirs = {seven->parent_path()};
  auto t0 = std::chrono::steady_clock::now();
  auto r = extract_7z(t.path() / "enc.7z", t.path() / "out.bin", t.path() / "root", s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("失败："));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// The road through the external 7-Zip for large archives, driven with small ones: a wrapper
// in the data root notes each run and hands over to the real program.
class ExternalFirst : public ::testing::Test {
 protected:
  void SetUp() override {
    seven_ = zyv::platform::find_program("7zz");
    if (!seven_) seven_ = zyv::platform::find_program("7z");
    if (!seven_) GTEST_SKIP() << "7-Zip is not installed";
    root_ = t_.path() / "root";
    cache_ = t_.path() / "cache";
    fs::create_directories(cache_);
    wrap("");
  }
  // `after`: shell lines run after the real program, with $d the output folder.
  void wrap(const std::string& after) {
    write_script(root_ / "tools" / "7zz",
                 "echo run >> '" + marker().string() + "'\n'" + seven_->string() +
                     "' \"$@\" || exit $?\n"
                     "for a in \"$@\"; do case \"$a\" in -o*) d=\"${a#-o}\";; esac; done\n" +
                     after + "exit 0\n",
                 kExec);
  }
  fs::path marker() const { return t_.path() / "ran.log"; }
  bool ran() const { return fs::exists(marker()); }
  struct Got {
    bool ok;
    std::string text;  // the output, or the error message
  };
  Got unpack(const fs::path& arch, std::uint64_t external_first_min) {
    fs::remove(marker());
    const fs::path out = t_.path() / "stage" / "payload";
    fs::remove_all(out);
    UnpackLimits limits;
    limits.min_free_bytes = 0;
    limits.external_first_min = external_first_min;
    auto r = extract_7z(arch, out, root_, SevenZipSearch{}, limits);
    EXPECT_EQ(tree(cache_), (std::set<std::string>{arch.filename().string()})) << arch;
    if (!r) return {false, r.error().message};
    return {true, read_text(out)};
  }

  TempDir t_;
  std::optional<fs::path> seven_;
  fs::path root_, cache_;
};

// Every archive gives the same outcome on both roads; archives with entries the built-in
// reader skips never reach the external program.
TEST_F(ExternalFirst, SameOutcomeAsTheBuiltInReader) {
  struct Case {
    const char* what;
    std::vector<ArchiveItem> items;
    bool external;  // whether the external program unpacks it
  } cases[] = {
      {"one file in a folder", {dir_item("inner/"), file_item("inner/model.bin", "weights")}, true},
      {"two files", {file_item("a.bin", "1"), file_item("b/c.bin", "2")}, true},
      {"a name that climbs out",
       {file_item("../x.bin", "climb"), file_item("ok.bin", "ok")},
       false},
      {"an absolute name", {file_item("/tmp/abs.bin", "abs"), file_item("ok.bin", "ok")}, false},
      {"a backslash name", {file_item("a\\b.bin", "win")}, false},
      {"a link", {link_item("lnk", "ok.bin"), file_item("ok.bin", "ok")}, false},
      {"a link to a folder", {link_item("up", ".."), file_item("up/x.bin", "x")}, false},
  };
  for (const auto& c : cases) {
    const fs::path arch = cache_ / "p.7z";
    ASSERT_TRUE(make_archive(arch, ArchiveFormat::sevenzip, c.items)) << c.what;
    Got today = unpack(arch, std::uint64_t{1} << 40);
    EXPECT_FALSE(ran()) << c.what;
    Got road = unpack(arch, 0);
    EXPECT_EQ(ran(), c.external) << c.what;
    EXPECT_EQ(road.ok, today.ok) << c.what;
    EXPECT_EQ(road.text, today.text) << c.what;
  }
}

// Output that is not exactly what the headers list is thrown away for the built-in reader's.
TEST_F(ExternalFirst, UnlistedOutputFallsBackToTheBuiltInReader) {
  const fs::path arch = cache_ / "p.7z";
  ASSERT_TRUE(make_archive(arch, ArchiveFormat::sevenzip,
                           {dir_item("inner/"), file_item("inner/model.bin", "weights")}));
  for (const char* after : {"echo extra > \"$d/extra.bin\"\n", "ln -s /etc \"$d/inner/etc\"\n",
                            "printf more >> \"$d/inner/model.bin\"\n", "mkdir \"$d/unlisted\"\n",
                            "mkfifo \"$d/inner/fifo\"\n", "rm \"$d/inner/model.bin\"\n"}) {
    wrap(after);
    Got got = unpack(arch, 0);
    EXPECT_TRUE(ran()) << after;
    EXPECT_TRUE(got.ok) << after << got.text;
    EXPECT_EQ(got.text, "weights") << after;
  }
}

// Encrypted archives fail at once on this road too, names hidden or not.
TEST_F(ExternalFirst, EncryptedArchivesFailWithoutWaiting) {
  write_text(t_.path() / "secret.txt", "hidden");
  for (const char* headers : {"-mhe=on", "-mhe=off"}) {
    const fs::path arch = cache_ / "enc.7z";
    fs::remove(arch);
    zyv::platform::SpawnOptions o;
    o.program = seven_->string();
    o.args = {"a", "-psecret", headers, arch.string(), (t_.path() / "secret.txt").string()};
    auto made = zyv::platform::run(o, std::chrono::seconds(60));
    ASSERT_TRUE(made && made->status.success());
    auto t0 = std::chrono::steady_clock::now();
    Got got = unpack(arch, 0);
    EXPECT_FALSE(got.ok) << headers;
    EXPECT_THAT(got.text, HasSubstr("失败：")) << headers;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << headers;
  }
}

// The listed sizes are held against the free space before the program starts.
TEST_F(ExternalFirst, ListedSizesBeyondTheFreeSpaceStopBeforeTheProgramRuns) {
  auto vol = TestMount::tmpfs(t_.path() / "vol", 16 << 20);
  if (!vol.mounted()) GTEST_SKIP() << vol.skip_reason();
  const fs::path arch = vol.path() / "p.7z";
  ASSERT_TRUE(make_archive(arch, ArchiveFormat::sevenzip,
                           {file_item("zeros.bin", std::string(40 << 20, '\0'))}));
  UnpackLimits limits;
  limits.min_free_bytes = 1 << 20;
  limits.external_first_min = 0;
  auto r = extract_7z(arch, t_.path() / "stage" / "payload", root_, SevenZipSearch{}, limits);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message,
              StartsWith("解压时磁盘空间不足：" + (vol.path() / "p.unpack").string() + " 只剩 "));
  EXPECT_FALSE(ran());
  EXPECT_EQ(tree(vol.path()), (std::set<std::string>{"p.7z"}));
}

// The work folder is private while anything is unpacked into it.
TEST_F(ExternalFirst, WorkFolderIsPrivate) {
  const fs::path arch = cache_ / "p.7z";
  ASSERT_TRUE(make_archive(arch, ArchiveFormat::sevenzip, {file_item("model.bin", "weights")}));
  wrap("stat -c %a \"$d\" > '" + (t_.path() / "mode.txt").string() + "'\n");
  Got got = unpack(arch, 0);
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(read_text(t_.path() / "mode.txt"), "700\n");
}

}  // namespace

// An archive whose stored bytes were changed after packing: one byte of the entry's data,
// found by its text, flipped. The checksum in the headers no longer matches.
void corrupt_stored_entry(const fs::path& arch, const std::string& marker) {
  std::string bytes = read_text(arch);
  const auto at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos) << arch;
  ASSERT_EQ(bytes.find(marker, at + 1), std::string::npos) << arch;
  bytes[at + marker.size() / 2] ^= 0x20;
  write_text(arch, bytes);
}

// A checksum error fails the unpack with its text, on every road: the ZIP reader (a tree, or
// the one file of a single-file pack), the built-in 7z reader and the external 7-Zip (the road
// of large archives, taken here by a small one through the limit). The pack stays, and nothing
// comes out.
TEST(ArchiveChecksum, ABadCrcFailsTheUnpack) {
  auto seven = zyv::platform::find_program("7zz");
  if (!seven) seven = zyv::platform::find_program("7z");
  const std::string data = "model weights " + std::string(3000, 'w') + " end of weights";
  struct Case {
    const char* what;
    ArchiveFormat format;
    bool external;  // the external program's road
    const char* text;
    bool single = false;  // a single-file pack
  } cases[] = {
      {"zip", ArchiveFormat::zip_stored, false, "ZIP bad CRC"},
      {"zip, one file", ArchiveFormat::zip_stored, false, "读取压缩包数据失败: ZIP bad CRC", true},
      {"7z, built-in reader", ArchiveFormat::sevenzip_stored, false, "7-Zip bad CRC"},
      // 7-Zip's own report ends it: the built-in reader gets no second pass at the bytes.
      {"7z, external program", ArchiveFormat::sevenzip_stored, true,
       "失败：7-Zip 报错: ERROR: CRC Failed"},
  };
  for (const auto& c : cases) {
    if (c.external && !seven) {
      ADD_FAILURE() << "7-Zip is not installed";
      continue;
    }
    TempDir t;
    const fs::path cache = t.path() / "cache";
    fs::create_directories(cache);
    const fs::path arch = cache / (c.format == ArchiveFormat::zip_stored ? "p.zip" : "p.7z");
    ASSERT_TRUE(make_archive(arch, c.format, {file_item("inner/model.bin", data)})) << c.what;
    corrupt_stored_entry(arch, data);
    const fs::path out = t.path() / "stage" / "payload";
    zyv::Result<void> r;
    if (c.single) {
      r = unzip_single_file(arch, out);
    } else if (c.format == ArchiveFormat::zip_stored) {
      r = extract_zip(arch, t.path() / "stage");
    } else {
      SevenZipSearch s;
      if (c.external) s.program_dirs = {seven->parent_path()};
      UnpackLimits limits;
      limits.min_free_bytes = 0;
      limits.external_first_min = c.external ? 0 : std::uint64_t{1} << 40;
      r = extract_7z(arch, out, t.path() / "root", s, limits);
    }
    EXPECT_FALSE(r) << c.what;
    if (!r) {
      EXPECT_THAT(r.error().full(), HasSubstr(c.text)) << c.what;
    }
    EXPECT_EQ(tree(cache), (std::set<std::string>{arch.filename().string()})) << c.what;
    // A ZIP's partial output is the caller's to remove; a 7z's never leaves the work folder.
    if (c.format != ArchiveFormat::zip_stored) {
      EXPECT_FALSE(fs::exists(out)) << c.what;
    }
  }
}
