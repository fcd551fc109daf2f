/*
 * Wraps the POSIX file calls so that failures come back as error codes taken from errno, and
 * opens, reads and writes interrupted by a signal are repeated. Opened descriptors are
 * close-on-exec and owned by a UniqueFd. Whole-file reading runs from read_whole_file through
 * read_file_prefix and read_prefix_of down to read_some. The functions that take an offset leave
 * the descriptor's position alone, while read_some and write_all move it.
 */
#include "zyv/platform/fd_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace zyv::platform {

namespace {

// Must be called straight after the failed call, before another one overwrites errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

// An existing file is emptied and keeps its permissions; `mode`, reduced by the umask, counts only
// for a new one.
std::expected<UniqueFd, std::error_code> create_truncated(const std::filesystem::path& file,
                                                          unsigned mode) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

// Cuts the file or extends it with zero bytes; the descriptor's position does not move.
std::error_code set_length(int fd, std::uint64_t size) {
  // A length past the largest offset reads as negative to the kernel, which refuses it so.
  if (size > static_cast<std::uint64_t>(INT64_MAX))
    return std::make_error_code(std::errc::invalid_argument);
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? std::error_code() : last_error();
}

std::expected<std::uint64_t, std::error_code> file_size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// A position past the end is allowed; the file grows only when something is written there.
std::error_code seek_to(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX))
    return std::make_error_code(std::errc::invalid_argument);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

// Drops the reason for a failure. An empty file gives an empty string, not an absent one.
std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  auto bytes = read_file_prefix(file, std::numeric_limits<std::size_t>::max());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// May return fewer bytes than asked for; 0 means the end of the file when `len` is not 0.
std::expected<std::size_t, std::error_code> read_some(int fd, void* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::error_code close_checked(UniqueFd& fd) {
  // Released before closing, so that the UniqueFd does not close the same number again, which
  // another thread may have been given by then.
  const int raw = fd.release();
  if (raw < 0) return {};
  // Linux frees the descriptor even when close fails, so it is never retried.
  return ::close(raw) == 0 ? std::error_code() : last_error();
}

// A single pwrite may store only part. If 4 of 10 bytes at offset 100 are written, the next round
// writes 6 at 104. After an error the bytes already written stay in the file.
std::expected<void, std::error_code> write_all_at(const UniqueFd& fd, const void* data,
                                                  std::size_t len, std::uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t w = ::pwrite(fd.get(), p, len, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // No progress and no error number: reported as an I/O error, since repeating could loop
    // forever.
    if (w == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    p += w;
    offset += static_cast<std::uint64_t>(w);
    len -= static_cast<std::size_t>(w);
  }
  return {};
}

// Only grows the file; without the size check set_length would cut a longer one.
std::expected<void, std::error_code> extend_file(const UniqueFd& fd, std::uint64_t length) {
  auto size = file_size_of(fd.get());
  if (!size) return std::unexpected(size.error());
  if (*size >= length) return {};
  if (auto ec = set_length(fd.get(), length)) return std::unexpected(ec);
  return {};
}

bool is_out_of_space(const std::error_code& ec) {
  // Both categories carry errno values here; EDQUOT has no portable condition to compare with.
  if (ec.category() != std::system_category() && ec.category() != std::generic_category())
    return false;
  return ec.value() == ENOSPC || ec.value() == EDQUOT;
}

// Reads from the current position to the end or to `limit`, whichever comes first. With a limit of
// 100000 the requests are at most 65536 and then 34464 bytes when the first is filled. A read
// error discards what was collected.
std::expected<std::string, std::error_code> read_prefix_of(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    auto n = read_some(fd, buf, want);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The error names the step that failed, so a caller can tell a file that would not open from one
// that would not read.
std::expected<std::string, FileReadError> read_file_prefix(const std::filesystem::path& file,
                                                           std::size_t limit) {
  auto fd = open_for_reading(file);
  if (!fd) return std::unexpected(FileReadError{FileReadError::Step::open, fd.error()});
  auto out = read_prefix_of(fd->get(), limit);
  if (!out) return std::unexpected(FileReadError{FileReadError::Step::read, out.error()});
  return std::move(*out);
}

namespace {

std::expected<UniqueFd, std::error_code> open_with(const std::filesystem::path& file, int flags,
                                                   unsigned mode = 0) {
  int fd;
  do {
    fd = ::open(file.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& file) {
  return open_with(file, O_RDONLY);
}

std::expected<UniqueFd, std::error_code> open_for_writing(const std::filesystem::path& file) {
  return open_with(file, O_WRONLY);
}

// O_EXCL makes the call fail when the name exists, even as a symbolic link, so success means that
// this call created the file.
std::expected<UniqueFd, std::error_code> create_new_file(const std::filesystem::path& file,
                                                         unsigned mode) {
  return open_with(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

namespace {

// A transfer at `offset` (pread, pwrite): the bytes it moved, interrupted calls repeated.
template <class Call>
std::expected<std::size_t, std::error_code> transfer_at(std::uint64_t offset, Call call) {
  // Such an offset would turn negative when cast to off_t.
  if (offset > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (;;) {
    const ssize_t n = call(static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace

std::expected<std::size_t, std::error_code> read_at(int fd, void* buf, std::size_t len,
                                                    std::uint64_t offset) {
  return transfer_at(offset, [&](off_t at) { return ::pread(fd, buf, len, at); });
}

// May write less than `len`; the caller has to continue from the returned count, or use
// write_all_at.
std::expected<std::size_t, std::error_code> write_some_at(int fd, const void* data, std::size_t len,
                                                          std::uint64_t offset) {
  return transfer_at(offset, [&](off_t at) { return ::pwrite(fd, data, len, at); });
}

// Writes at the descriptor's own position, so it also serves pipes and sockets, which pwrite
// refuses.
std::expected<void, std::error_code> write_all(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace zyv::platform
