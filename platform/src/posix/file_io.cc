/*
 * Wraps a POSIX descriptor as a movable file object that can be opened by mode, written, read,
 * filled from other files, or created without a name and named later. Copies of whole files try a
 * block clone first and then go to copy_bytes, while range copies go there directly; copy_bytes
 * works at explicit offsets and leaves the descriptor's position alone. Calls interrupted by a
 * signal are retried in the read, write and copy loops, and other failures come back as a Result
 * carrying the system's text.
 */
#include "zyv/platform/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zyv::platform {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Copies up to `len` bytes from `in_fd` at `in` to `out_fd` at `out`, stopping early at the
// end of the source: an in-kernel copy, else reads and writes. The number copied; a failed
// in-kernel copy is reported as `copy_failure`.
Result<std::uint64_t> copy_bytes(int in_fd, loff_t in, int out_fd, loff_t out, std::uint64_t len,
                                 const std::string& copy_failure) {
  std::uint64_t done = 0;
  for (;;) {
    if (done == len) return done;
    // One request is capped at 1 GiB, so a `len` of 2.5 GiB takes at least three calls. `len` may
    // also be UINT64_MAX, meaning up to the end of the source.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(len - done, 1u << 30));
    // The kernel advances `in` and `out` through the pointers, so the fallback below continues
    // exactly where this loop stopped.
    ssize_t n = ::copy_file_range(in_fd, &in, out_fd, &out, want, 0);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return done;
    if (errno == EINTR) continue;
    // These errors mean that this pair of files cannot be copied in the kernel, not that the copy
    // is lost. EBADF is among them because copy_file_range refuses a destination opened with
    // O_APPEND.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EBADF)
      break;
    return fail(copy_failure, {errno_text(errno)});
  }
  std::vector<char> buf(1u << 20);
  while (done < len) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(len - done, buf.size()));
    ssize_t n = ::pread(in_fd, buf.data(), want, in);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("读取文件失败", {errno_text(errno)});
    }
    if (n == 0) break;
    in += n;
    const char* p = buf.data();
    std::size_t left = static_cast<std::size_t>(n);
    // pwrite may take fewer bytes than asked, so the rest of the block goes out before the next
    // read.
    while (left > 0) {
      ssize_t w = ::pwrite(out_fd, p, left, out);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("写入文件失败", {errno_text(errno)});
      }
      p += w;
      out += w;
      left -= static_cast<std::size_t>(w);
    }
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

}  // namespace

DataFile& DataFile::operator=(DataFile&& o) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<DataFile> DataFile::open(const std::filesystem::path& file, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
    case Mode::kTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::kWriteAtEnd:
      // No O_APPEND here: on Linux it makes pwrite ignore its offset, which copies to a chosen
      // place depend on.
      flags |= O_WRONLY | O_CREAT;
      break;
  }
  int fd = ::open(file.c_str(), flags, 0644);
  if (fd < 0) {
    // errno is saved first, since building the message may allocate and overwrite it.
    const int e = errno;
    return fail("打开文件失败: " + file.string(), {errno_text(e)});
  }
  if (mode == Mode::kWriteAtEnd && ::lseek(fd, 0, SEEK_END) < 0) {
    const int e = errno;
    ::close(fd);
    return fail("打开文件失败: " + file.string(), {errno_text(e)});
  }
  return DataFile(fd);
}

Result<void> DataFile::write_all(const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd_, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("写入文件失败", {errno_text(errno)});
    }
    // Zero bytes accepted is an error, otherwise the loop could spin forever.
    if (n == 0) return fail("写入文件失败", {"no bytes accepted"});
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> DataFile::read(char* data, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, data, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail("读取文件失败", {errno_text(errno)});
  }
}

// The copy goes to the size measured beforehand and does not move the file position, so the final
// seek is what lets a later write_all continue after the appended bytes.
Result<void> DataFile::append_file(const std::filesystem::path& source) {
  auto end = size();
  if (!end) return fail(end.error());
  if (auto r = copy_file_at(source, *end); !r) return r;
  if (::lseek(fd_, 0, SEEK_END) < 0)
    return fail("复制文件失败: " + source.string(), {errno_text(errno)});
  return {};
}

Result<void> DataFile::copy_file_at(const std::filesystem::path& source, std::uint64_t offset) {
  auto src = open(source, Mode::kRead);
  if (!src) return fail(src.error());
  // A reflink clone first: the blocks are shared, nothing is read or written. The file
  // system offers it (btrfs, XFS) only at block-aligned offsets of this file; elsewhere the
  // ioctl fails at once and changes nothing.
  struct file_clone_range range {};
  range.src_fd = src->fd_;
  range.src_offset = 0;
  range.src_length = 0;  // up to the end of the source
  range.dest_offset = offset;
  if (::ioctl(fd_, FICLONERANGE, &range) == 0) return {};
  // In-kernel copy next (no trip through user space), then reads and writes.
  auto copied = copy_bytes(src->fd_, 0, fd_, static_cast<loff_t>(offset), UINT64_MAX,
                           "复制文件失败: " + source.string());
  if (!copied) return fail(copied.error());
  return {};
}

Result<void> DataFile::copy_range(const DataFile& source, std::uint64_t source_offset,
                                  std::uint64_t len, std::uint64_t offset) {
  auto copied = copy_bytes(source.fd_, static_cast<loff_t>(source_offset), fd_,
                           static_cast<loff_t>(offset), len, "复制文件失败");
  if (!copied) return fail(copied.error());
  // A short count means the source ended before `len` bytes; what was copied until then stays in
  // this file.
  if (*copied != len) return fail("复制文件失败", {"source ended early"});
  return {};
}

// The file has no folder entry and vanishes with its last descriptor unless link_as names it
// first.
Result<DataFile> DataFile::create_unnamed(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    return fail("创建临时文件失败: " + folder.string(), {errno_text(e)});
  }
  return DataFile(fd);
}

Result<void> DataFile::link_as(const std::filesystem::path& file) {
  // Through /proc: linking the descriptor itself (AT_EMPTY_PATH) needs a privilege.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // AT_SYMLINK_FOLLOW makes linkat link the open file behind the /proc entry rather than the entry
  // itself. An existing `file` is not replaced: the call fails.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  const int e = errno;
  return fail("命名文件失败: " + file.string(), {errno_text(e)});
}

Result<std::uint64_t> DataFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail("读取文件大小失败", {errno_text(errno)});
  return static_cast<std::uint64_t>(st.st_size);
}

void DataFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Links are followed. An empty regular file gives 0, while a folder, a device or a failed stat
// gives no value.
std::optional<std::uint64_t> file_length(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace zyv::platform
