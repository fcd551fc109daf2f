#include "zyv/platform/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/temp.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::platform;
using zyv::testing::read_text;
using zyv::testing::TempDir;
using zyv::testing::write_text;

TEST(FdIo, CreateTruncatedEmptiesAndLengthGrowsWithAHole) {
  TempDir t;
  write_text(t / "f", "old contents");
  auto fd = create_truncated(t / "f");
  ASSERT_TRUE(fd);
  EXPECT_EQ(file_size_of(fd->get()).value(), 0u);
  EXPECT_FALSE(set_length(fd->get(), 5000));
  EXPECT_EQ(file_size_of(fd->get()).value(), 5000u);
  EXPECT_FALSE(close_checked(*fd));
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
  EXPECT_EQ(seek_to(fd->get(), UINT64_MAX), std::errc::invalid_argument);
  EXPECT_EQ(file_size_of(-1).error(), std::errc::bad_file_descriptor);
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
  EXPECT_EQ(read_some(fd.get(), buf, sizeof buf).value(), 0u);
}

}  // namespace
