#include "zyv/platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "zyv/platform/system.h"

namespace zyv::platform {
namespace fs = std::filesystem;

namespace {

Error lock_error(const char* what, const fs::path& lock, int err) {
  return Error(std::string(what) + " " + lock.string(), {os_error_text(err)});
}

// Root making the lock in a folder of someone else's would leave that user a file it cannot
// open: the file goes to the folder's owner.
void hand_to_folder_owner(int fd, const fs::path& lock) {
  if (::geteuid() != 0) return;
  struct stat dir {};
  const fs::path parent = lock.parent_path().empty() ? fs::path(".") : lock.parent_path();
  if (::stat(parent.c_str(), &dir) != 0 || dir.st_uid == 0) return;
  // Best effort, as before: a lock that stays root's still locks for root, and the user's own
  // open of it then fails with its own error. (The hardened build's glibc insists the result
  // is looked at.)
  if (::fchown(fd, dir.st_uid, dir.st_gid) != 0) return;
}

Result<UniqueFd> open_lock_file(const fs::path& lock) {
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600);
    if (fd >= 0) {
      hand_to_folder_owner(fd, lock);
      return UniqueFd(fd);
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return fail(lock_error("打开锁文件失败", lock, errno));
    fd = ::open(lock.c_str(), O_RDWR | kFlags);
    // flock does not care how the file was opened: one we may only read locks as well.
    if (fd < 0 && errno == EACCES) fd = ::open(lock.c_str(), O_RDONLY | kFlags);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == ENOENT || errno == EINTR) continue;  // removed between the two opens
    return fail(lock_error("打开锁文件失败", lock, errno));
  }
  return fail(lock_error("打开锁文件失败", lock, ENOENT));
}

}  // namespace

fs::path lock_path_beside(const fs::path& file) {
  fs::path lock = file;
  lock += ".lock";
  return lock;
}

Result<FileLock> FileLock::take(const fs::path& file, std::chrono::milliseconds wait) {
  const fs::path lock = lock_path_beside(file);
  auto fd = open_lock_file(lock);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(lock_error("读取锁文件失败", lock, errno));
  if (!S_ISREG(st.st_mode)) return fail("锁文件不是普通文件 " + lock.string());

  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(*fd));
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return fail(lock_error("锁定失败", lock, err));
    // The holder keeps the lock for milliseconds: short pauses first, never more than 20 ms.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("等文件锁超时 " + lock.string());
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace zyv::platform
