/*
 * Runs the platform's file helpers against real files, mostly in a temporary folder, and reads the
 * results back by path to see what reached the disk. It covers positioned writes, whole and
 * bounded reads, hashing, file status, the locked append file and files assembled from others. Two
 * result styles meet here: some calls return a value that is true on success, while close_checked,
 * set_length and seek_to return an error code that is true on failure. ASSERT_FALSE around one of
 * those therefore means that it worked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/temp.h"
#include "zyv/platform/fd_io.h"
#include "zyv/platform/file_append.h"
#include "zyv/platform/file_io.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/sha256.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::platform;
using zyv::testing::read_text;
using zyv::testing::TempDir;
using zyv::testing::write_text;

// Keeps existing contents, since O_TRUNC is not given. A failed open yields a UniqueFd holding -1,
// so callers check get() first.
UniqueFd open_rw(const fs::path& p) {
  return UniqueFd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
}

TEST(FdIo, WritesAtOffsetsExtendsAndCloses) {
  TempDir t;
  const fs::path f = t / "f";
  UniqueFd fd = open_rw(f);
  ASSERT_GE(fd.get(), 0);
  // The tail is written first, leaving a gap of 6 zero bytes that the next write fills; each write
  // goes by its own offset, not by a shared position.
  ASSERT_TRUE(write_all_at(fd, "world", 5, 6));
  ASSERT_TRUE(write_all_at(fd, "hello ", 6, 0));
  // Extending never shortens; a longer length adds a zero tail.
  ASSERT_TRUE(extend_file(fd, 4));
  // The file holds 11 bytes here: 4 leaves it alone, and 13 adds two zero bytes.
  ASSERT_TRUE(extend_file(fd, 13));
  ASSERT_FALSE(close_checked(fd));
  // The explicit length 13 keeps the two trailing NULs, which a plain C string would lose.
  EXPECT_EQ(read_text(f), std::string("hello world\0\0", 13));
}

TEST(FdIo, ErrorsCarryTheSystemCode) {
  UniqueFd bad(-1);
  auto w = write_all_at(bad, "x", 1, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().value(), EBADF);
  EXPECT_FALSE(is_out_of_space(w.error()));
  EXPECT_TRUE(is_out_of_space(std::error_code(ENOSPC, std::system_category())));
  // A used-up disk quota counts as out of space just like a full disk.
  EXPECT_TRUE(is_out_of_space(std::error_code(EDQUOT, std::system_category())));
  EXPECT_FALSE(extend_file(bad, 10));
}

TEST(FdIo, WholeFileOrNothing) {
  TempDir tmp;
  const std::string big(20000, 'x');  // more than one read
  write_text(tmp / "big", big);
  write_text(tmp / "empty", "");
  fs::create_directories(tmp / "dir");
  EXPECT_EQ(read_whole_file(tmp / "big"), big);
  // An empty file is a value, the empty string, and so stays distinct from nullopt, which means
  // failure.
  EXPECT_EQ(read_whole_file(tmp / "empty"), "");
  EXPECT_EQ(read_whole_file(tmp / "missing"), std::nullopt);
  EXPECT_EQ(read_whole_file(tmp / "dir"), std::nullopt) << "opens, but cannot be read";
}

TEST(PathKinds, ExecutableAndLinkStatus) {
  TempDir t;
  // These 10 bytes are the size expected later through the link.
  write_text(t / "prog", "#!/bin/sh\n");
  write_text(t / "data", "x");
  ::chmod((t / "prog").c_str(), 0750);
  ::chmod((t / "data").c_str(), 0664);
  fs::create_symlink(t / "prog", t / "link");
  EXPECT_TRUE(is_executable_file(t / "prog"));
  EXPECT_TRUE(is_executable_file(t / "link"));  // followed
  EXPECT_FALSE(is_executable_file(t / "data"));
  // A folder normally has its execute bits set, so the mode alone is not enough: the target must
  // be a regular file.
  EXPECT_FALSE(is_executable_file(t.path()));
  EXPECT_FALSE(is_executable_file(t / "missing"));

  auto prog = link_status(t / "prog");
  ASSERT_TRUE(prog);
  EXPECT_TRUE(prog->regular);
  // The modes were set with chmod, which the umask does not filter, so the exact bits can be
  // compared.
  EXPECT_EQ(prog->mode, 0750u);
  EXPECT_EQ(prog->uid, static_cast<unsigned>(::geteuid()));
  EXPECT_EQ(link_status(t / "data")->mode, 0664u);
  auto link = link_status(t / "link");  // not followed
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->regular);
  EXPECT_TRUE(link->link);
  EXPECT_FALSE(link_status(t / "missing"));

  // The followed form sees the file behind the link: its size and identity.
  auto behind = file_status(t / "link");
  ASSERT_TRUE(behind);
  EXPECT_TRUE(behind->regular);
  EXPECT_FALSE(behind->link);
  EXPECT_EQ(behind->size, 10u);
  // Inode and device together identify a file; an inode number alone is unique only within one
  // file system.
  EXPECT_EQ(behind->ino, prog->ino);
  EXPECT_EQ(behind->dev, prog->dev);
  EXPECT_GT(prog->mtime_ns, 0);
  auto dir = link_status(t.path());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->dir);
  EXPECT_FALSE(dir->regular);
  fs::create_hard_link(t / "data", t / "data2");
  EXPECT_EQ(link_status(t / "data")->nlink, 2u);
  fs::create_symlink(t / "missing", t / "dangling");
  // The link itself exists although its target does not, so only the form that follows links
  // fails.
  EXPECT_TRUE(link_status(t / "dangling"));
  EXPECT_FALSE(file_status(t / "dangling"));
}

TEST(LockedAppendFile, AppendsReadsAndRewrites) {
  TempDir t;
  const fs::path f = t / "log";
  {
    // The inner block ends the object's life, and with it the lock and the descriptor, before the
    // file is read by path.
    auto file = LockedAppendFile::open(f);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 0u);
    ASSERT_TRUE(file->append("one\n"));
    ASSERT_TRUE(file->append("two\n"));
    EXPECT_EQ(file->read_all(), "one\ntwo\n");
    ASSERT_TRUE(file->truncate());
    ASSERT_TRUE(file->append("two\n"));  // lands at the start again
  }
  EXPECT_EQ(read_text(f), "two\n");
  // Missing parent folders are not created; opening fails instead.
  EXPECT_FALSE(LockedAppendFile::open(t / "no/such/dir/log"));
}

// Writers that each read, rewrite and append under the lock never lose a line.
TEST(LockedAppendFile, WritersInThreadsKeepEveryLine) {
  TempDir t;
  const fs::path f = t / "log";
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Each round opens the file anew and holds the lock until `file` goes out of scope at the
        // end of the round. Reading, truncating and appending must all fall under that one lock:
        // otherwise another thread could read the emptied file and lose what was there. Four
        // threads of 50 rounds leave 200 characters.
        auto file = LockedAppendFile::open(f);
        ASSERT_TRUE(file);
        auto text = file->read_all();
        ASSERT_TRUE(text);
        ASSERT_TRUE(file->truncate());
        ASSERT_TRUE(file->append(*text + "x"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_text(f), std::string(200, 'x'));
}

// Appending whole files gives the same bytes whichever way the file system lets it happen: a
// clone at a block-aligned end, an in-kernel copy elsewhere.
TEST(DataFileAppend, AlignedAndUnalignedEndsGiveTheSameBytes) {
  TempDir t;
  // The bytes repeat every 251, a prime, so the pattern never lines up with power-of-two blocks
  // and a block copied to the wrong place shows.
  auto pattern = [](std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
    return s;
  };
  const std::string a = pattern(1 << 20, 'a');  // block-aligned end
  const std::string b = pattern(12345, 'b');    // unaligned end
  const std::string c = pattern(3 << 16, 'c');
  write_text(t / "b", b);
  write_text(t / "c", c);
  write_text(t / "empty", "");
  write_text(t / "out", a);
  auto out = DataFile::open(t / "out", DataFile::Mode::kWriteAtEnd);
  ASSERT_TRUE(out);
  // The order sets up both cases: "b" starts at 1048576, a multiple of 4096, and its 12345 bytes
  // leave the end at 1060921, so "c" starts unaligned. The empty file must succeed and add
  // nothing.
  for (const char* name : {"b", "c", "empty"}) ASSERT_TRUE(out->append_file(t / name)) << name;
  ASSERT_TRUE(out->write_all("!", 1));  // the position follows the appended data
  out->close();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing over a megabyte of text.
  EXPECT_TRUE(read_text(t / "out") == a + b + c + "!");
  EXPECT_FALSE(DataFile::open(t / "out", DataFile::Mode::kWriteAtEnd)->append_file(t / "none"));
}

// A file assembled out of order from ranges of others, without a name until it is complete.
TEST(DataFileUnnamed, RangesAtOffsetsThenNamed) {
  TempDir t;
  write_text(t / "src", "0123456789");
  auto src = DataFile::open(t / "src", DataFile::Mode::kRead);
  ASSERT_TRUE(src);
  auto out = DataFile::create_unnamed(t.path());
  ASSERT_TRUE(out) << out.error().full();
  // The arguments after the source are the source offset, the length and the target offset. The
  // second half is placed first, so the position in the output cannot be what decides.
  ASSERT_TRUE(out->copy_range(*src, 5, 5, 5));
  ASSERT_TRUE(out->copy_range(*src, 0, 5, 0));
  EXPECT_FALSE(out->copy_range(*src, 8, 5, 10));  // the source ends after 2 bytes
  // The single entry is "src": the file being built has no name in the folder yet.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
  write_text(t / "taken", "x");
  // Linking never replaces an existing file, and the refusal leaves `out` usable for the next
  // name.
  EXPECT_FALSE(out->link_as(t / "taken"));
  EXPECT_EQ(read_text(t / "taken"), "x");
  ASSERT_TRUE(out->link_as(t / "whole"));
  out->close();
  // Only the first 10 bytes are compared, because the short copy above may have left its 2 bytes
  // at offset 10.
  EXPECT_EQ(read_text(t / "whole").substr(0, 10), "0123456789");
}

TEST(FdIo, CreateTruncatedEmptiesAndLengthGrowsWithAHole) {
  TempDir t;
  write_text(t / "f", "old contents");
  auto fd = create_truncated(t / "f");
  ASSERT_TRUE(fd);
  EXPECT_EQ(file_size_of(fd->get()).value(), 0u);
  EXPECT_FALSE(set_length(fd->get(), 5000));
  EXPECT_EQ(file_size_of(fd->get()).value(), 5000u);
  EXPECT_FALSE(close_checked(*fd));
  // Closing resets the descriptor to -1, which is what makes the second close below harmless.
  EXPECT_EQ(fd->get(), -1);
  EXPECT_EQ(read_text(t / "f"), std::string(5000, '\0'));
  EXPECT_FALSE(close_checked(*fd));  // nothing left to close
}

TEST(FdIo, ErrorsCarryTheSystemNumber) {
  TempDir t;
  auto missing = create_truncated(t / "no" / "such" / "f");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto fd = create_truncated(t / "f");
  ASSERT_TRUE(fd);
  // A length or offset past what a file offset can hold is refused like the kernel refuses it.
  EXPECT_EQ(set_length(fd->get(), UINT64_MAX), std::errc::invalid_argument);
  // As a signed 64-bit offset this value would turn into -1, so it has to be refused.
  EXPECT_EQ(seek_to(fd->get(), UINT64_MAX), std::errc::invalid_argument);
  EXPECT_EQ(file_size_of(-1).error(), std::errc::bad_file_descriptor);
  // Even a read of zero bytes into no buffer reports the bad descriptor.
  EXPECT_EQ(read_some(-1, nullptr, 0).error(), std::errc::bad_file_descriptor);
}

TEST(FdIo, SeekThenReadToTheEnd) {
  TempDir t;
  write_text(t / "f", "0123456789");
  UniqueFd fd(::open((t / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  ASSERT_FALSE(seek_to(fd.get(), 6));
  char buf[16];
  auto n = read_some(fd.get(), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "6789");
  // At the end of the file a read succeeds with 0 bytes; it is not an error.
  EXPECT_EQ(read_some(fd.get(), buf, sizeof buf).value(), 0u);
}

// The bounded read and the file hash share the reading, and say which step failed.
TEST(FdIo, PrefixReadAndFileHashTellTheFailingStep) {
  TempDir t;
  const std::string big(3 * 65536 + 5, 'y');  // several reads
  write_text(t / "big", big);
  write_text(t / "empty", "");
  fs::create_directories(t / "dir");
  // SIZE_MAX stands for "no limit", so the limit cannot serve as the size of a buffer allocated up
  // front.
  EXPECT_EQ(read_file_prefix(t / "big", SIZE_MAX).value(), big);
  EXPECT_EQ(read_file_prefix(t / "big", 65537).value(), big.substr(0, 65537));
  EXPECT_EQ(read_file_prefix(t / "big", 0).value(), "");
  // A folder can be opened read-only and fails only at the first read, so the two rows reach
  // different steps.
  struct Case {
    const char* file;
    FileReadError::Step step;
    std::errc code;
  } cases[] = {{"missing", FileReadError::Step::open, std::errc::no_such_file_or_directory},
               {"dir", FileReadError::Step::read, std::errc::is_a_directory}};
  for (const auto& c : cases) {
    const auto r = read_file_prefix(t / c.file, SIZE_MAX);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().step, c.step) << c.file;
    EXPECT_EQ(r.error().code, c.code) << c.file;
    const auto h = sha256_file(t / c.file);
    ASSERT_FALSE(h) << c.file;
    EXPECT_EQ(h.error().step, c.step) << c.file;
    EXPECT_EQ(h.error().code, c.code) << c.file;
  }
  // Files below, at and above the hash's block size hash as their bytes do.
  EXPECT_EQ(sha256_file(t / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The last size adds a partial block after a full one, so state must carry over between reads.
  for (std::size_t size : {std::size_t{5}, kHashBlock, kHashBlock + 4097}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    write_text(t / "f", bytes);
    EXPECT_EQ(sha256_file(t / "f").value(), sha256_hex(bytes)) << size;
  }
  // The loop only compares the two hash functions with each other; this known digest ties them to
  // SHA-256 itself.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
