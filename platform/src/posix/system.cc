/*
 * Answers small questions about the running process, its user and the kernel through system calls,
 * /proc and the passwd database, and tunes the glibc heap; the functions keep no state of their
 * own.
 */
#include "zyv/platform/system.h"

#include <malloc.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstring>

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <filesystem>

namespace zyv::platform {

bool is_elevated() { return ::geteuid() == 0; }

int process_id() { return static_cast<int>(::getpid()); }

unsigned process_uid() { return static_cast<unsigned>(::geteuid()); }

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  if (!in) return out;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  // Arguments are separated by NUL bytes, and empty ones are kept: "a\0\0b\0" gives "a", "" and
  // "b". The final NUL adds no entry, because start then equals the size.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> current_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::optional<std::string> current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::optional<unsigned> uid_of_user(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  // An unknown name is not an error to getpwnam_r: it returns 0 and leaves out null, so both are
  // tested.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out) != 0 || !out) {
    return std::nullopt;
  }
  return static_cast<unsigned>(out->pw_uid);
}

std::string user_name_of(unsigned uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &out) != 0 || !out) {
    return fmt::format("uid {}", uid);
  }
  // The name points into buf, so it has to be copied into the returned string before buf goes
  // away.
  return out->pw_name;
}

std::optional<KernelInfo> kernel_info() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  return KernelInfo{u.release, u.version, u.machine};
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace zyv::platform

namespace zyv::platform {

// Caps the number of malloc arenas; threads then share them, trading some lock contention for less
// memory held.
void limit_heap_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

}  // namespace zyv::platform
