// One desktop manager per user: a lock file held for the life of the process, and the running
// window's request channel beside it, which stands in for a search for the window by title.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace zyv::desktop {

inline constexpr const char* kWindowTitle = "ZYV 管理器";

struct InstanceTimings {
  std::chrono::milliseconds lock_step{120};
  int activate_tries = 24;
  std::chrono::milliseconds activate_step{150};
  std::chrono::milliseconds request_timeout{1000};
};

// "ZYV.Manager.Singleton.v1.lock" and ".sock" in $XDG_RUNTIME_DIR; in the shared temporary
// folder the user id is part of both names.
std::filesystem::path singleton_lock_path();
std::filesystem::path singleton_socket_path();

// True once this process holds the lock; false when `wait` ran out first. The first attempt is
// made at once, and an attempt follows every step even when the deadline passes during it.
bool acquire_single_instance(std::chrono::milliseconds wait, const InstanceTimings& t = {});

// One "title" request: whether the running instance shows its window now.
bool existing_window_shown(const InstanceTimings& t = {});

// Asks the running window to come forward; up to `activate_tries` looks, `activate_step` apart.
void activate_existing_window(const InstanceTimings& t = {});

// The answers of the running window to the channel's requests.
std::string answer_instance_request(const std::string& request, const std::string& title,
                                    bool window_shown);

}  // namespace zyv::desktop
