// A small file system for the tests of running out of space: a tmpfs mounted in a mount
// namespace of the test process alone, so that nothing of it outlives the process even when
// the test dies. Where mounting is not allowed the volume is absent and says why.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace zyv::test {

class SmallVolume {
 public:
  SmallVolume(const std::filesystem::path& at, std::uint64_t bytes) : path_(at) {
    std::filesystem::create_directories(at);
    // A namespace of its own (once per process; it needs a single-threaded process).
    static const std::string ns_error = [] {
      if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
      return std::string();
    }();
    if (!ns_error.empty()) {
      skip_ = "no mount namespace (" + ns_error + ")";
      return;
    }
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      skip_ = std::string("mounting a tmpfs is not allowed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& skip_reason() const { return skip_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string skip_;
};

}  // namespace zyv::test
