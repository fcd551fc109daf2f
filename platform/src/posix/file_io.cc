#include "zyv/platform/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace zyv::platform {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

DataFile& DataFile::operator=(DataFile&& o) noexcept {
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
      flags |= O_WRONLY | O_CREAT;
      break;
  }
  int fd = ::open(file.c_str(), flags, 0644);
  if (fd < 0) {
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
  loff_t in = 0;
  loff_t out = static_cast<loff_t>(offset);
  for (;;) {
    ssize_t n = ::copy_file_range(src->fd_, &in, fd_, &out, 1u << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EBADF)
      break;
    return fail("复制文件失败: " + source.string(), {errno_text(errno)});
  }
  std::vector<char> buf(1u << 20);
  for (;;) {
    ssize_t n = ::pread(src->fd_, buf.data(), buf.size(), in);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("读取文件失败", {errno_text(errno)});
    }
    if (n == 0) return {};
    in += n;
    const char* p = buf.data();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = ::pwrite(fd_, p, left, out);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("写入文件失败", {errno_text(errno)});
      }
      p += w;
      out += w;
      left -= static_cast<std::size_t>(w);
    }
  }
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

std::optional<std::uint64_t> file_length(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace zyv::platform
