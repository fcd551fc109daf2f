// What tells one version of a file from the next without reading it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zyv::platform {

// The file a name leads to (its device and inode), its length and the times of its last write
// and last change of its inode. A writer that replaces a file by rename gives it a new inode;
// the times tell apart two versions on a file system that keeps coarse timestamps.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file open on `fd`; nothing when it cannot be read.
std::optional<FileStamp> file_stamp_of(int fd);
// The stamp of what `p` leads to, links followed.
std::optional<FileStamp> file_stamp(const std::filesystem::path& p);

}  // namespace zyv::platform
