/*
 * Condenses a file's device, inode, size, modification time and change time into one stamp, taken
 * from a descriptor or a path.
 */
#include "zyv/platform/file_stamp.h"

#include <sys/stat.h>

namespace zyv::platform {

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim),
                   nanoseconds(st.st_ctim)};
}

}  // namespace

std::optional<FileStamp> file_stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// Follows links, so the stamp describes the target; a dangling link gives none.
std::optional<FileStamp> file_stamp(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

}  // namespace zyv::platform
