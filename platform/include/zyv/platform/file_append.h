// Appending one record to a file in a single write, the way logs shared between threads and
// processes are written: every record lands whole at the end, without any lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zyv/platform/unique_fd.h"

namespace zyv::platform {

// Opens `file` for appending (created with mode 0644 less the umask when missing), writes all of
// `bytes` with one write call (repeated only for an interrupted or short write) and closes it.
// False when the file cannot be opened or a write fails.
bool append_to_file(const std::filesystem::path& file, std::string_view bytes);

// A file shared by writers in several processes that sometimes rewrite it (a log cut back to
// its tail): opened for reading and appending (created with mode 0644 less the umask) and held
// under an exclusive lock (flock) until the object goes. Writers that take the same lock never
// see each other's rewrite half done.
class LockedAppendFile {
 public:
  static std::optional<LockedAppendFile> open(const std::filesystem::path& file);

  std::optional<std::uint64_t> size() const;
  // The whole content; absent when a read fails.
  std::optional<std::string> read_all() const;
  // Empties the file; the next append lands at its start.
  bool truncate();
  // Writes all of `bytes` at the end, repeating interrupted and short writes.
  bool append(std::string_view bytes);

 private:
  explicit LockedAppendFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace zyv::platform
