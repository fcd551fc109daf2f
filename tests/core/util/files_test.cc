/*
 * Checks the file helpers: atomic replacement, SHA-256 digests, path normalization and UTF-8
 * trimming. The atomic writer fills a temporary file beside the target and renames it over the
 * target, so its tests look at what a reader sees, what a failure leaves behind and which
 * permissions result. The path and text helpers are checked with tables of inputs and expected
 * results.
 */
#include "util/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/temp.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::util;
using zyv::testing::read_text;
using zyv::testing::TempDir;
using zyv::testing::write_text;

TEST(WriteFileAtomic, CreatesMissingFoldersAndEmptyFiles) {
  TempDir t;
  fs::path target = t / "a/b/c.json";
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  EXPECT_EQ(read_text(target), "{}");

  fs::path empty = t / "empty.bin";
  ASSERT_TRUE(write_file_atomic(empty, ""));
  EXPECT_TRUE(fs::is_regular_file(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
}

// The process id in the name keeps two processes that write the same target from sharing a
// temporary file. Only the last extension is replaced, so "a.tar.gz" keeps ".tar", and a name
// without an extension gets one added. The temporary stays in the target's folder, which keeps the
// rename within one directory.
TEST(WriteFileAtomic, TemporaryNameReplacesTheLastExtension) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(atomic_temp_path("/d/zyv_config.json"), fs::path("/d/zyv_config.tmp" + pid));
  EXPECT_EQ(atomic_temp_path("/d/a.tar.gz"), fs::path("/d/a.tar.tmp" + pid));
  EXPECT_EQ(atomic_temp_path("/d/device"), fs::path("/d/device.tmp" + pid));
}

TEST(WriteFileAtomic, ReplacesTheTargetInPlaceAndLeavesNoTemporary) {
  TempDir t;
  fs::path target = t / "state.json";
  write_text(target, "old");
  // A reader that has the old file open keeps reading the old bytes: the target was renamed
  // over, not rewritten.
  int fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_file_atomic(target, "new contents"));
  char buf[8] = {};
  // The buffer has room for 8 bytes, so a file rewritten in place would return more than the 3
  // bytes of "old". The open descriptor still refers to the replaced file.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "old");
  ::close(fd);
  EXPECT_EQ(read_text(target), "new contents");
  EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
}

TEST(WriteFileAtomic, FailureKeepsTheOldTarget) {
  TempDir t;
  fs::path target = t / "keep.json";
  write_text(target, "precious");
  // The temporary name is taken by a folder: the write fails before anything is renamed.
  fs::create_directories(atomic_temp_path(target));
  auto r = write_file_atomic(target, "lost");
  EXPECT_FALSE(r);
  EXPECT_EQ(read_text(target), "precious");
  // That folder was not written by the call: it stays.
  EXPECT_TRUE(fs::is_directory(atomic_temp_path(target)));
}

TEST(WriteFileAtomic, AFailedRenameTakesItsTemporaryAlong) {
  TempDir t;
  // A folder with something in it at the target's name: the rename over it fails.
  fs::path target = t / "version.txt";
  // Writing to a path inside `target` makes it a non-empty folder. The temporary file can still be
  // written beside it, so the failure comes only at the rename, which is the step whose cleanup is
  // tested.
  write_text(target / "inside", "x");
  auto r = write_file_atomic(target, "1.0.38\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("重命名失败"), std::string::npos) << r.error().full();
  // symlink_status looks at the name itself, so even a dangling link left behind would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(atomic_temp_path(target))));
  EXPECT_EQ(read_text(target / "inside"), "x");
}

TEST(WriteFileAtomic, RestrictedModeHoldsEvenOverAStaleTemporary) {
  TempDir t;
  fs::path target = t / "secret.json";
  // A stale temporary from a crashed run with world access must not pass its mode on.
  write_text(atomic_temp_path(target), "stale");
  ::chmod(atomic_temp_path(target).c_str(), 0666);
  // Opening an existing file does not change its mode, so merely reusing the stale temporary would
  // carry 0666 over to the target.
  ASSERT_TRUE(write_file_atomic(target, "key", 0660));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Checks just the bits for other users. The group bits may be narrowed further by the process
  // umask, so the full mode is not compared.
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_EQ(read_text(target), "key");
}

// The temporary name depends on the target and the process id alone, so these eight threads share
// one. Without coordination between calls, one thread could rename or truncate what another is
// still writing.
TEST(WriteFileAtomic, ThreadsWritingOneTargetNeverMixTheirBytes) {
  TempDir t;
  fs::path target = t / "install_progress.json";
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      // Each thread writes 64 KiB of its own letter, so any mixture is visible as a second letter
      // and any partial write as a shorter size.
      std::string mine(64 * 1024, static_cast<char>('a' + w));
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(write_file_atomic(target, mine));
        // The file read here may come from another thread, so the test asks for one whole version
        // and not for its own. The size check comes first, which also makes `got[0]` valid.
        std::string got = read_text(target);
        ASSERT_EQ(got.size(), mine.size());
        ASSERT_EQ(got.find_first_not_of(got[0]), std::string::npos);
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, FileDigestStreamsAcrossBlocks) {
  TempDir t;
  std::string data;
  // Three MiB plus 5 bytes makes the read span many blocks and end in a partial one. The result
  // must equal the digest computed over the whole text in memory.
  for (int i = 0; i < 3 * 1024 * 1024 + 5; ++i) data.push_back(static_cast<char>(i * 31 + 7));
  write_text(t / "big.bin", data);
  auto d = file_sha256_hex(t / "big.bin");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, sha256_hex(data));

  write_text(t / "empty", "");
  EXPECT_EQ(file_sha256_hex(t / "empty").value(), sha256_hex(""));
}

TEST(Sha256, MissingFileNamesThePath) {
  TempDir t;
  auto d = file_sha256_hex(t / "nope.bin");
  ASSERT_FALSE(d);
  // The message names the path, while the underlying reason is kept separately in `causes`.
  EXPECT_EQ(d.error().message, "打开文件失败: " + (t / "nope.bin").string());
  EXPECT_FALSE(d.error().causes.empty());
}

TEST(NormalizeRelPath, AcceptsAndRejects) {
  // Backslashes count as separators, empty and "." components disappear, and surrounding
  // whitespace is trimmed, including the ideographic space U+3000. A path left with no component
  // is reported as empty, so "./." gives the same error as "". Any ".." is refused even where it
  // would stay inside, as in "a/../b".
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected with `err`
    const char* err;
  } cases[] = {
      {"a\\b\\.\\c", "a/b/c", nullptr},
      {"  a//b/ ", "a/b", nullptr},
      {"models/x.bin", "models/x.bin", nullptr},
      {"\u3000dir/f\u3000", "dir/f", nullptr},
      {"C:\\x", nullptr, "分发文件路径必须是相对路径: C:\\x"},
      {"/x", nullptr, "分发文件路径必须是相对路径: /x"},
      {"\\x", nullptr, "分发文件路径必须是相对路径: \\x"},
      {"a:b", nullptr, "分发文件路径必须是相对路径: a:b"},
      {"a/../b", nullptr, "分发文件路径不能越界: a/../b"},
      {"..", nullptr, "分发文件路径不能越界: .."},
      {"", nullptr, "空文件路径"},
      {"   ", nullptr, "空文件路径"},
      {".", nullptr, "空文件路径"},
      {"./.", nullptr, "空文件路径"},
  };
  for (const auto& c : cases) {
    auto r = normalize_rel_path(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().full();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      // Errors quote the path as it was given, with its backslashes, and not the normalized form.
      EXPECT_EQ(r.error().full(), c.err) << c.in;
    }
  }
}

TEST(PathFileName, LastNamedComponent) {
  // Trailing slashes and "." are skipped to reach the last real name, but a path ending in ".."
  // has no name and gives an empty text. An invalid byte in the name comes back as U+FFFD, so the
  // result is valid UTF-8.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/data/zyv", "zyv"},
      {"/data/zyv/", "zyv"},
      {"/data/zyv/.", "zyv"},
      {"/data/..", ""},
      {"/", ""},
      {"", ""},
      {"zyv", "zyv"},
      {"./a//", "a"},
      {"/x/\xff"
       "b",
       "\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_file_name(c.in), c.out) << c.in;
}

TEST(PathParent, WithoutTrailingSeparators) {
  // A trailing "/" or "/." does not count as a level, so "/data/zyv/" has the parent "/data" and
  // not "/data/zyv". The root and a bare name both give an empty path, which callers must tell
  // apart from "/".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/data/zyv", "/data"},
      {"/data/zyv/", "/data"},
      {"/data/zyv/.", "/data"},
      {"/zyv", "/"},
      {"zyv", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(path_parent(c.in), fs::path(c.out)) << c.in;
}

TEST(Utf8Lossy, ReplacesOnlyInvalidBytes) {
  EXPECT_EQ(utf8_lossy("中文"), "中文");
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xe4\xb8"), "\xEF\xBF\xBD");  // a cut-off character is one
  // The cut-off character (two bytes) becomes one replacement and the x after it survives. 0xC0
  // can never start a character, so it and the byte after it are replaced separately.
  EXPECT_EQ(utf8_lossy("\xe4\xb8x\xc0\xaf"), "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(Utf8Prefix, EndsAtACharacter) {
  const struct {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"abc", 5, "abc"}, {"abc", 2, "ab"}, {"中文", 6, "中文"}, {"中文", 5, "中"},
      {"中文", 3, "中"}, {"中文", 2, ""},  {"a😀", 4, "a"},      {"", 0, ""},
  };
  // Limits are in bytes. "中文" takes 6, so a limit of 5 falls inside the second character and backs
  // up to 3, and a limit of 2 leaves nothing.
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.want) << c.text << c.max;
}

}  // namespace
