#pragma once

// Real zyvdesk children on temporary data, machine and runtime folders, on the offscreen
// platform. The production core binding answers the not-initialised values, so no child
// reaches a service.

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "singleton/singleton.h"
#include "support/temp.h"
#include "zyv/platform/instance_lock.h"
#include "zyv/platform/process.h"

namespace zyv::desktop::testing {

using namespace std::chrono;

// The folders of one child and its environment.
struct ChildHome {
  zyv::testing::TempDir dir;
  std::filesystem::path runtime() const { return dir.path() / "run"; }
  std::filesystem::path machine() const { return dir.path() / "machine"; }
  std::filesystem::path out() const { return dir.path() / "stdout.txt"; }

  platform::SpawnOptions options(std::vector<std::string> args, bool skip_onboard,
                                 std::filesystem::path runtime_dir = {}) const {
    std::filesystem::create_directories(runtime());
    std::filesystem::create_directories(machine());
    std::ofstream(machine() / "service_sync.txt") << "1.0.37";
    platform::SpawnOptions o;
    o.program = ZYVDESK_PATH;
    o.args = std::move(args);
    const std::string conf = (dir.path() / "screen.json").string();
    std::ofstream(conf)
        << R"({"screens":[{"name":"s1","x":0,"y":0,"width":1920,"height":1080}],"windowFrameMargins":false})";
    o.env_set = {{"QT_QPA_PLATFORM", "offscreen:configfile=" + conf},
                 {"QT_QUICK_BACKEND", "software"},
                 {"XDG_RUNTIME_DIR", (runtime_dir.empty() ? runtime() : runtime_dir).string()},
                 {"ZYV_MACHINE_DIR", machine().string()},
                 {"LOCALAPPDATA", (dir.path() / "local").string()},
                 {"HOME", (dir.path() / "home").string()},
                 {"TMPDIR", dir.path().string()},
                 {"ZYVUDPX_STUN", ""}};
    o.env_unset = {"ZYV_SKIP_ONBOARD", "ZYV_HOME", "ZYV_CRASH_DIR", "ZYV_RUNTIME_DIR"};
    if (skip_onboard) o.env_set.emplace_back("ZYV_SKIP_ONBOARD", "");
    o.stdout_spec = platform::OutputSpec::to_file(out());
    o.new_session = true;
    return o;
  }
  std::string stdout_text() const {
    std::ifstream in(out());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits until the child's window answers on its channel.
  bool window_up(milliseconds within = milliseconds(10'000)) const {
    const auto until = steady_clock::now() + within;
    while (steady_clock::now() < until) {
      auto r = platform::line_request(runtime() / "ZYV.Manager.Singleton.v1.sock", "title",
                                      milliseconds(500));
      if (r && *r == kWindowTitle) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
};

inline void stop(platform::Child& c) {
  c.terminate();
  if (!c.wait(milliseconds(5'000))) {
    c.kill();
    c.wait();
  }
}

}  // namespace zyv::desktop::testing
