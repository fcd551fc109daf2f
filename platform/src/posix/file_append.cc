/*
 * Appends to files in two ways. append_to_file opens, writes and closes in one call;
 * LockedAppendFile keeps the file open with an exclusive flock, so that checking the size,
 * reading, emptying and appending can form one step towards others who take the same lock. The
 * lock ends when the owned descriptor is closed.
 */
#include "zyv/platform/file_append.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zyv/platform/crash.h"

namespace zyv::platform {

// On false, part of `bytes` may already be in the file.
bool append_to_file(const std::filesystem::path& file, std::string_view bytes) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = true;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

std::optional<LockedAppendFile> LockedAppendFile::open(const std::filesystem::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  // Waits as long as another holder keeps the lock; a signal only restarts the wait.
  while (::flock(owned.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  return LockedAppendFile(std::move(owned));
}

std::optional<std::uint64_t> LockedAppendFile::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> LockedAppendFile::read_all() const {
  auto len = size();
  if (!len) return std::nullopt;
  std::string out(static_cast<std::size_t>(*len), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd_.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The file became shorter after its size was taken; the result is cut to what was read.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// No seek is needed afterwards: O_APPEND places the next write at the new end, offset 0.
bool LockedAppendFile::truncate() { return ::ftruncate(fd_.get(), 0) == 0; }

bool LockedAppendFile::append(std::string_view bytes) {
  return safe_write_all(fd_.get(), bytes.data(), bytes.size());
}

}  // namespace zyv::platform
