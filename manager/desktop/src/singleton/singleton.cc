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

// Where this process last took or met the lock, and the folders it chose between (the lock is
// the process's: one record for it).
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

// One attempt. The lock is taken in each folder that can hold it, the runtime folder first,
// and the channel lives in the first one taken. Both, because the runtime folder can appear
// after a manager started without it (the toolkit makes a missing one for itself): a later
// start that looked only there would miss the manager whose lock is in the private folder and
// open a second window. A lock met in either folder is given way to, and one this attempt took
// is let go again.
Result<bool> attempt() {
  const Places places = places_now();
  std::vector<std::string> why;
  std::optional<platform::UniqueFd> in_runtime;
  if (places.runtime) {
    if (auto refused = runtime_refused(*places.runtime)) {
      why.push_back(*refused);
    } else if (auto taken = platform::try_take_lock_file(*places.runtime / kLockName); !taken) {
      why.push_back(taken.error().full());
    } else if (!*taken) {
      remember(places, *places.runtime);
      return false;
    } else {
      in_runtime = std::move(**taken);
    }
  }
  Result<std::optional<platform::UniqueFd>> in_own =
      fail("没有用户目录可放锁文件 " + places.own.string());
  if (places.own.is_absolute()) {
    if (auto made = platform::prepare_private_dir(places.own, 0700); !made) {
      in_own = std::unexpected(made.error());
    } else {
      in_own = platform::try_take_lock_file(places.own / kLockName);
    }
  }
  if (in_own && !*in_own) {
    remember(places, places.own);
    return false;
  }
  // What is taken now is held until the process ends.
  if (in_own) (void)(*in_own)->release();
  if (in_runtime) {
    (void)in_runtime->release();
    remember(places, *places.runtime);
    return true;
  }
  if (in_own) {
    remember(places, places.own);
    return true;
  }
  why.push_back(in_own.error().full());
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
