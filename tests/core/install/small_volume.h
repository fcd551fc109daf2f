// Mounts for the tests of running out of space and of failing renames: a small tmpfs, or a
// folder bound onto itself (a separate mount, so a rename across it fails). They are made in a
// mount namespace of the test process alone, so nothing of them outlives the process even
// when the test dies. Where mounting is not allowed a mount is absent and says why.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace zyv::test {

// Moves the process into a mount namespace of its own, once; empty on success, else why not.
// It needs a single-threaded process: call it before starting any test double.
inline const std::string& private_mount_namespace() {
  static const std::string error = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("private mounts: ") + std::strerror(errno);
    return std::string();
  }();
  return error;
}

class TestMount {
 public:
  // A tmpfs of `bytes` at `at` (created when missing).
  static TestMount tmpfs(const std::filesystem::path& at, std::uint64_t bytes) {
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    return TestMount(at, "tmpfs", "tmpfs", MS_NOSUID | MS_NODEV, opts);
  }
  // The folder `at` bound onto itself.
  static TestMount bind_self(const std::filesystem::path& at) {
    return TestMount(at, at.string(), "", MS_BIND, "");
  }

  TestMount(TestMount&& o) noexcept
      : path_(std::move(o.path_)), mounted_(o.mounted_), skip_(std::move(o.skip_)) {
    o.mounted_ = false;
  }
  TestMount& operator=(TestMount&&) = delete;
  ~TestMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  const std::string& skip_reason() const { return skip_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  TestMount(const std::filesystem::path& at, const std::string& source, const std::string& type,
            unsigned long flags, const std::string& opts)
      : path_(at) {
    std::filesystem::create_directories(at);
    if (const auto& ns = private_mount_namespace(); !ns.empty()) {
      skip_ = "no mount namespace (" + ns + ")";
      return;
    }
    if (::mount(source.c_str(), at.c_str(), type.empty() ? nullptr : type.c_str(), flags,
                opts.empty() ? nullptr : opts.c_str()) != 0) {
      skip_ = std::string("mounting is not allowed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }

  std::filesystem::path path_;
  bool mounted_ = false;
  std::string skip_;
};

}  // namespace zyv::test
