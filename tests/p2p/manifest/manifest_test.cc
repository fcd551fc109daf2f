// Folder walk, order, content id, file digest and the manifest path check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"
#include "transport/manifest.h"

namespace zyv::varo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Expected in two places: as the digest of a zero-length file and as the id of a manifest without
// files, since neither has any bytes to hash.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::vector<std::string> paths(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& f : m.files) out.push_back(f.path);
  return out;
}

// A leading dot hides a file as well as everything below a folder: .git/config is left out because
// of .git. The id therefore stays that of an empty folder.
TEST(BuildManifest, EmptyAndHiddenOnly) {
  TempDir d;
  auto m = build_manifest(d.path(), "x");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->files.empty());
  EXPECT_EQ(m->total, 0u);
  EXPECT_EQ(m->id, kEmptySha);
  d.write(".git/config", "x");
  d.write(".env", "secret");
  d.write(".want.json", "{}");
  auto h = build_manifest(d.path(), "x");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->files.empty());
  EXPECT_EQ(h->id, kEmptySha);
}

TEST(BuildManifest, OrderPathsSizesDigests) {
  TempDir d;
  d.write("b.txt", "bbb");
  d.write("a/x.bin", "x");
  d.write("a.b", "");
  d.write("B.txt", "B");
  d.write("a0", "0");
  d.write("models/a/b.bin", "model");
  d.write("models/.cache/skip", "no");
  auto m = build_manifest(d.path(), "unit");
  ASSERT_TRUE(m) << m.error().full();
  // The order is by the bytes of the whole relative path, not folder by folder: '.' (0x2E) < '/'
  // (0x2F) < '0' (0x30) gives a.b, a/x.bin, a0. Sorting names within each folder would put a/x.bin
  // ahead of a.b. Capitals come before small letters, so B.txt is first.
  EXPECT_EQ(paths(*m),
            (std::vector<std::string>{"B.txt", "a.b", "a/x.bin", "a0", "b.txt", "models/a/b.bin"}));
  EXPECT_EQ(m->name, "unit");
  EXPECT_EQ(m->total, 3u + 1 + 0 + 1 + 1 + 5);
  EXPECT_EQ(m->files[1].size, 0u);
  EXPECT_EQ(m->files[1].sha256, kEmptySha);
  EXPECT_EQ(m->files[4].sha256, sha256_hex("bbb"));
  EXPECT_TRUE(m->cert_fp.empty());
}

// Rebuilds the hashed input by hand: path, NUL, size as 8 little-endian bytes, NUL, digest in hex.
// For a.txt that is 5 + 1 + 8 + 1 + 64 = 79 bytes. A change to this layout changes the id of every
// non-empty unit.
TEST(BuildManifest, IdFromFileRecords) {
  TempDir d;
  d.write("a.txt", "abc");
  auto m = build_manifest(d.path(), "n");
  ASSERT_TRUE(m);
  const std::string digest = sha256_hex("abc");
  std::string input = "a.txt";
  input.push_back('\0');
  // The explicit length 8 keeps the zero bytes; without it the string would end after \x03.
  input += std::string("\x03\0\0\0\0\0\0\0", 8);
  input.push_back('\0');
  input += digest;
  EXPECT_EQ(m->id, sha256_hex(input));

  // Same files elsewhere, under another name: same id. One byte changed: another id.
  TempDir e;
  e.write("a.txt", "abc");
  auto same = build_manifest(e.path(), "other");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, m->id);
  e.write("a.txt", "abd");
  auto changed = build_manifest(e.path(), "other");
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->id, m->id);
}

// The rule on leading dots covers the entries found by the walk, not the folder it starts from,
// and paths are relative to that folder.
TEST(BuildManifest, WalkedFolderMayBeHidden) {
  TempDir d;
  d.write(".unit/f", "1");
  auto m = build_manifest(d / ".unit", "");
  ASSERT_TRUE(m);
  EXPECT_EQ(paths(*m), std::vector<std::string>{"f"});
}

// A missing folder and a regular file both fail as a folder that cannot be read. `message` holds
// the outer text alone; the reason beneath it is in `causes`.
TEST(BuildManifest, MissingFolderOrFile) {
  TempDir d;
  auto missing = build_manifest(d / "nope", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "读目录失败 " + (d / "nope").string());
  ASSERT_EQ(missing.error().causes.size(), 1u);
  auto file = d.write("f", "x");
  auto not_dir = build_manifest(file, "");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message, "读目录失败 " + file.string());
}

// One file that cannot be opened fails the build instead of being left out, so a manifest never
// silently lacks it. Root passes permission bits by, hence the skip.
TEST(BuildManifest, UnreadableFileFailsWholeBuild) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir d;
  auto f = d.write("locked", "x");
  fs::permissions(f, fs::perms::none);
  auto m = build_manifest(d.path(), "");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "打开失败 " + f.string());
}

// The walk has to recognise a folder it has already entered, or real/up would lead it round for
// ever. Only folders are merged this way: f.bin appears once through its folder and again as
// link.bin. The dangling link is dropped without failing the build.
TEST(BuildManifest, LinksFollowedWithoutLooping) {
  TempDir d;
  d.write("real/f.bin", "12345");
  fs::create_directory_symlink(d / "real", d / "alias");
  fs::create_directory_symlink("..", d / "real/up");  // a cycle back to the top
  fs::create_symlink(d / "real/f.bin", d / "link.bin");
  fs::create_symlink(d / "gone", d / "dangling");
  auto m = build_manifest(d.path(), "");
  ASSERT_TRUE(m) << m.error().full();
  // The folder is listed once, under whichever name the walk met first; the file link
  // carries its target's length so that peers can fetch it.
  std::vector<std::string> p = paths(*m);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1], "link.bin");
  EXPECT_TRUE(p[0] == "real/f.bin" || p[0] == "alias/f.bin") << p[0];
  EXPECT_EQ(m->files[1].size, 5u);
  EXPECT_EQ(m->files[1].sha256, sha256_hex("12345"));
}

// A folder that tries to smuggle things into a unit: links leading out (to a file and to a
// folder), a FIFO, names no fetch accepts, a fetch's stale part file.
TEST(BuildManifest, HostileFolderKeepsOnlyItsOwnRegularFiles) {
  TempDir outside;
  outside.write("secret", "not yours");
  outside.write("dir/inner", "nor this");
  TempDir d;
  d.write("ok.txt", "1");
  d.write("sub/in.bin", "22");
  fs::create_symlink(outside / "secret", d / "to_secret");
  fs::create_directory_symlink(outside / "dir", d / "to_dir");
  // The link text is ../ok.txt, read from sub: it leaves sub but not the unit, so it is kept. What
  // counts is where a link ends, not how it is written.
  fs::create_symlink("../" + (d / "ok.txt").filename().string(), d / "sub/rel_out_and_back");
  fs::create_symlink(d / "sub/in.bin", d / "abs_inside");  // inside: kept
  fs::create_directory_symlink("sub", d / "sub_alias");    // inside: kept once
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  d.write("line\nfeed.txt", "3");
  d.write("a:b.txt", "4");
  d.write(std::string("nul\x01.txt"), "5");
  d.write("model.bin.zyvpart", "6");
  d.write("dir.zyvpart/x", "7");

  ::testing::internal::CaptureStdout();
  auto m = build_manifest(d.path(), "");
  // Taken before the first ASSERT: a return while the capture is on would leave standard output
  // redirected for later tests.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m) << m.error().full();
  std::vector<std::string> p = paths(*m);
  // sub and sub_alias are one folder: listed under whichever name the walk met first.
  ASSERT_EQ(p.size(), 4u) << out;
  EXPECT_EQ(p[0], "abs_inside");
  EXPECT_EQ(p[1], "ok.txt");
  EXPECT_TRUE(p[2] == "sub/in.bin" || p[2] == "sub_alias/in.bin") << p[2];
  EXPECT_TRUE(p[3].ends_with("/rel_out_and_back")) << p[3];
  // The size is that of the link's target, the two bytes of sub/in.bin.
  EXPECT_EQ(m->files[0].size, 2u);
  // Each line is searched for by itself, so the order of the walk does not matter. Control
  // characters are logged escaped, which keeps a name with a line feed on one line. dir.zyvpart is
  // reported as a folder, without its contents.
  for (const char* line :
       {"WARN 链接指向单元目录之外，跳过: to_secret\n", "WARN 链接指向单元目录之外，跳过: to_dir\n",
        "WARN 名字里有冒号或控制字符，对端不会接受，跳过: line\\x0afeed.txt\n",
        "WARN 名字里有冒号或控制字符，对端不会接受，跳过: a:b.txt\n",
        "WARN 名字里有冒号或控制字符，对端不会接受，跳过: nul\\x01.txt\n",
        "WARN 是下载留下的 .zyvpart 文件，不属于单元，跳过: model.bin.zyvpart\n",
        "WARN 是下载留下的 .zyvpart 文件，不属于单元，跳过: dir.zyvpart\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // Nothing else was said: the FIFO is skipped silently like any other special file.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8) << out;
  EXPECT_EQ(out.find("pipe"), std::string::npos);
}

// A folder with a backslash in its name is dropped with all it holds. resolve_unit_path refuses
// such paths too, so listing them would offer files that the path check turns down.
TEST(BuildManifest, BackslashNamesSkipped) {
  TempDir d;
  d.write("ok.txt", "1");
  d.write("bad\\name.txt", "2");
  d.write("dir\\x/inner", "3");
  auto m = build_manifest(d.path(), "");
  ASSERT_TRUE(m);
  EXPECT_EQ(paths(*m), std::vector<std::string>{"ok.txt"});
}

TEST(BuildManifest, InvalidUtf8NameReplaced) {
  TempDir d;
  d.write(std::string("n\xFF.bin"), "1");
  auto m = build_manifest(d.path(), "");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->files.size(), 1u);
  // 0xFF never occurs in UTF-8, so that one byte becomes the three-byte U+FFFD: the listed path
  // has 8 bytes where the name on disk has 6.
  EXPECT_EQ(m->files[0].path, "n\xEF\xBF\xBD.bin");
}

TEST(Sha256File, LargeFileAndMissing) {
  TempDir d;
  // 24593 bytes, three blocks of 8192 and a tail of 17: a reader that lost a partial last block
  // would give another digest.
  std::string big(3 * 8192 + 17, 'q');
  auto f = d.write("big", big);
  auto h = sha256_file(f);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, sha256_hex(big));
  auto missing = sha256_file(d / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "打开失败 " + (d / "none").string());
}

TEST(ResolveUnitPath, AcceptsAndRefuses) {
  const fs::path unit = "/units/u";
  auto ok = resolve_unit_path(unit, "a/b.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, fs::path("/units/u/a/b.txt"));
  // Dots are refused only when a part of the path is exactly `..`; a single dot, or a longer name
  // that begins with dots, passes.
  for (const char* good : {"./a", "..a", "...", "a/.b"}) {
    EXPECT_TRUE(resolve_unit_path(unit, good)) << good;
  }
  // Refused are the empty path, absolute paths, `..` parts, empty parts (a//b, a/), backslashes,
  // colons and control characters. The elements are std::string because a plain C string would cut
  // "a\0b" down to "a", which is acceptable.
  for (std::string bad :
       std::vector<std::string>{"", "/a", "a\\b", "a/../b", "..", "a//b", "a/", "C:/x", "a/b:c",
                                std::string("a\0b", 3), "a\nb", "x/\x1f"}) {
    auto r = resolve_unit_path(unit, bad);
    ASSERT_FALSE(r) << bad;
    // The refused path is repeated unchanged in the message, control characters included.
    EXPECT_EQ(r.error().message, "清单里的路径不合法: " + bad);
  }
}

}  // namespace
}  // namespace zyv::varo
