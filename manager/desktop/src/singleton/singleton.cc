#include "singleton/singleton.h"

#include <thread>

#include "zyv/platform/env.h"
#include "zyv/platform/instance_lock.h"

namespace zyv::desktop {
namespace {

constexpr const char* kStem = "ZYV.Manager.Singleton.v1";

std::filesystem::path beside_runtime(const char* suffix) {
  if (auto v = platform::env_var("XDG_RUNTIME_DIR"); v && !v->empty() && v->front() == '/') {
    return platform::user_runtime_dir() / (std::string(kStem) + suffix);
  }
  return platform::user_runtime_dir() /
         (std::string(kStem) + "." + platform::current_uid_text() + suffix);
}

}  // namespace

std::filesystem::path singleton_lock_path() { return beside_runtime(".lock"); }
std::filesystem::path singleton_socket_path() { return beside_runtime(".sock"); }

bool acquire_single_instance(std::chrono::milliseconds wait, const InstanceTimings& t) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const auto path = singleton_lock_path();
  for (;;) {
    // A lock file that cannot be opened counts as held: retried until the deadline.
    if (auto held = platform::try_hold_lock_file(path); held && *held) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(t.lock_step);
  }
}

bool existing_window_shown(const InstanceTimings& t) {
  auto reply = platform::line_request(singleton_socket_path(), "title", t.request_timeout);
  return reply && *reply == kWindowTitle;
}

void activate_existing_window(const InstanceTimings& t) {
  for (int i = 0; i < t.activate_tries; ++i) {
    if (existing_window_shown(t)) {
      platform::line_request(singleton_socket_path(), "activate", t.request_timeout);
      return;
    }
    std::this_thread::sleep_for(t.activate_step);
  }
}

std::string answer_instance_request(const std::string& request, const std::string& title,
                                    bool window_shown) {
  if (!window_shown) return {};
  if (request == "title") return title;
  if (request == "activate") return "ok";
  return {};
}

}  // namespace zyv::desktop
