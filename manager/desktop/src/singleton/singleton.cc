#include "singleton/singleton.h"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zyv/platform/instance_lock.h"
#include "zyv/platform/local_socket.h"
#include "zyv/platform/paths.h"

namespace zyv::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLockName = "ZYV.Manager.Singleton.v1.lock";
constexpr const char* kSocketName = "ZYV.Manager.Singleton.v1.sock";

// The two folders the environment names for the lock now.
struct Places {
  std::optional<fs::path> runtime;
  fs::path own;
  bool operator==(const Places&) const = default;
};

Places places_now() { return {platform::user_runtime_dir(), singleton_private_dir()}; }

// Where this process last took or met the lock, and the folders it chose between.
struct Met {
  Places places;
  fs::path folder;
};

std::mutex g_met_mu;
std::optional<Met> g_met;

void remember(const Places& places, const fs::path& folder) {
  std::lock_guard lock(g_met_mu);
  g_met = Met{places, folder};
}

// Why the runtime folder cannot hold the lock; nothing when it can. Only a folder that nobody
// but this user or root may write keeps the lock's names from being taken by someone else.
std::optional<std::string> runtime_refused(const fs::path& dir) {
  std::error_code ec;
  (void)fs::symlink_status(dir, ec);
  if (ec) return "读取运行目录失败 " + dir.string() + ": " + ec.message();
  if (!platform::dir_private_to_owner(dir)) return "运行目录不是当前用户专用的 " + dir.string();
  return std::nullopt;
}

fs::path lock_folder() {
  Places now = places_now();
  {
    std::lock_guard lock(g_met_mu);
    if (g_met && g_met->places == now) return g_met->folder;
  }
  return now.runtime && !runtime_refused(*now.runtime) ? *now.runtime : now.own;
}

// One attempt at the lock in `folder`; what it met is remembered.
Result<bool> attempt_in(const Places& places, const fs::path& folder) {
  auto held = platform::try_hold_lock_file(folder / kLockName);
  if (held) remember(places, folder);
  return held;
}

// One attempt: in the runtime folder, else in the private folder.
Result<bool> attempt() {
  const Places places = places_now();
  std::vector<std::string> why;
  if (places.runtime) {
    if (auto refused = runtime_refused(*places.runtime)) {
      why.push_back(*refused);
    } else if (auto held = attempt_in(places, *places.runtime)) {
      return held;
    } else {
      why.push_back(held.error().full());
    }
  }
  Result<bool> held = fail("没有用户目录可放锁文件 " + places.own.string());
  if (places.own.is_absolute()) {
    if (auto made = platform::prepare_private_dir(places.own, 0700); !made) {
      held = std::unexpected(made.error());
    } else {
      held = attempt_in(places, places.own);
    }
  }
  if (held) return held;
  why.push_back(held.error().full());
  std::string reason;
  for (const auto& w : why) reason += (reason.empty() ? "" : "；") + w;
  return fail(std::move(reason));
}

}  // namespace

fs::path singleton_private_dir() { return platform::local_app_data_dir() / "ZYV" / "run"; }
fs::path singleton_lock_path() { return lock_folder() / kLockName; }
fs::path singleton_socket_path() { return lock_folder() / kSocketName; }

Result<bool> acquire_single_instance(std::chrono::milliseconds wait, const InstanceTimings& t) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto held = attempt();
    if (!held || *held) return held;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(t.lock_step);
  }
}

std::string lock_failure_text(const Error& e) { return "无法创建单实例锁：" + e.full(); }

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
