// The lock that every process changing one shared file takes (the window and the service both
// change some files of the data root): an exclusive flock on "<file>.lock" beside the file, held
// for as long as the object lives. Taking it waits for the holder. A holder keeps it for one read
// and one atomic replace; the kernel drops the lock of a process that dies, so a killed holder
// never leaves it taken. The lock file itself is never removed: a removal would let two
// processes lock two different files of the same name.
#pragma once

#include <chrono>
#include <filesystem>

#include "zyv/error.h"
#include "zyv/platform/unique_fd.h"

namespace zyv::platform {

// How long a taker waits for the holder before it gives up.
inline constexpr std::chrono::milliseconds kFileLockWait{30000};

// "<file>.lock" in the file's folder.
std::filesystem::path lock_path_beside(const std::filesystem::path& file);

class FileLock {
 public:
  // Takes the lock of `file`, waiting up to `wait`. The lock file is made 0600 when missing; a
  // link in its place is not followed, and anything but a regular file is refused. Made by root
  // in a folder of another user, it is given to the folder's owner, who must take it later.
  // Fails with "等文件锁超时 <lock file>" when the holder keeps it past `wait`.
  static Result<FileLock> take(const std::filesystem::path& file,
                               std::chrono::milliseconds wait = kFileLockWait);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace zyv::platform
