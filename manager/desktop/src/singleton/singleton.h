// One desktop manager per user: a lock file held for the life of the process, and the running
// window's request channel beside it, which stands in for a search for the window by title.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "zyv/error.h"

namespace zyv::desktop {

inline constexpr const char* kWindowTitle = "ZYV 管理器";

struct InstanceTimings {
  std::chrono::milliseconds lock_step{120};
  int activate_tries = 24;
  std::chrono::milliseconds activate_step{150};
  std::chrono::milliseconds request_timeout{1000};
};

// "ZYV.Manager.Singleton.v1.lock" and ".sock", side by side, only ever in a folder nobody but
// this user (or root) may write, so that no other account can take or hold their names: the
// session's runtime folder ($XDG_RUNTIME_DIR) when it is such a folder and its lock file can be
// opened as this user's; else the private folder "ZYV/run" (0700) in the user's local
// application-data folder. Both paths name the folder where this process last took or met the
// lock, as long as the environment still names the same folders.
std::filesystem::path singleton_lock_path();
std::filesystem::path singleton_socket_path();

// The private folder the lock falls back to.
std::filesystem::path singleton_private_dir();

// True once this process holds the lock; false when `wait` ran out first. The first attempt is
// made at once, and an attempt follows every step even when the deadline passes during it.
// An error, at once, when neither folder can hold the lock (each folder's reason, joined).
Result<bool> acquire_single_instance(std::chrono::milliseconds wait, const InstanceTimings& t = {});

// "无法创建单实例锁：{reason}", what the program prints before it exits on such an error.
std::string lock_failure_text(const Error& e);

// One "title" request: whether the running instance shows its window now.
bool existing_window_shown(const InstanceTimings& t = {});

// Asks the running window to come forward; up to `activate_tries` looks, `activate_step` apart.
void activate_existing_window(const InstanceTimings& t = {});

// The answers of the running window to the channel's requests.
std::string answer_instance_request(const std::string& request, const std::string& title,
                                    bool window_shown);

}  // namespace zyv::desktop
