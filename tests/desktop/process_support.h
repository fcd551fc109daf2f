#pragma once

// Real zyvdesk children on temporary data, machine and runtime folders, on the offscreen
// platform, with the real core: every outside address of the child's settings is a closed
// local port, and a child run as root gets a network namespace of its own (its UDP check
// adds firewall rules there, not to this machine's). CurrentService puts a current
// background service under the registry, so that a child on the main road starts no
// take-over.

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "singleton/singleton.h"
#include "store/store.h"
#include "support/temp.h"
#include "zyv/platform/env.h"
#include "zyv/platform/instance_lock.h"
#include "zyv/platform/process.h"
#include "zyv/platform/service_registry.h"

namespace zyv::desktop::testing {

using namespace std::chrono;

// The folders of one child and its environment.
struct ChildHome {
  zyv::testing::TempDir dir;
  std::filesystem::path runtime() const { return dir.path() / "run"; }
  std::filesystem::path machine() const { return dir.path() / "machine"; }
  std::filesystem::path out() const { return dir.path() / "stdout.txt"; }

  std::filesystem::path data() const { return dir.path() / "data"; }
  std::filesystem::path local() const { return dir.path() / "local"; }
  std::filesystem::path home() const { return dir.path() / "home"; }

  // The data root of a child on the main road (ZYV_HOME): its settings send nothing outside
  // this machine, and the service alignment is recorded as done for this version.
  void prepare_data_root() const {
    auto s = store::Store::open(data().string(), JsonOrder::document);
    ASSERT_TRUE(s) << s.error().full();
    s->config["website"] = "http://127.0.0.1:9";
    s->config["log_endpoint"] = "127.0.0.1:9";
    s->config["udp.tracker"] = "http://127.0.0.1:9/p2p";
    s->config["p2p.echo"] = "127.0.0.1:9";
    ASSERT_TRUE(s->save_config());
    std::ofstream(s->state_dir / "service_sync.txt") << "1.0.37";
  }

  platform::SpawnOptions options(std::vector<std::string> args, bool skip_onboard,
                                 std::filesystem::path runtime_dir = {}) const {
    std::filesystem::create_directories(runtime());
    std::filesystem::create_directories(machine());
    platform::SpawnOptions o;
    if (::geteuid() == 0) {
      // unshare replaces itself with zyvdesk: the child's pid and argv stay zyvdesk's.
      o.program = "unshare";
      o.args = {"--net", ZYVDESK_PATH};
      o.args.insert(o.args.end(), args.begin(), args.end());
    } else {
      o.program = ZYVDESK_PATH;
      o.args = std::move(args);
    }
    const std::string conf = (dir.path() / "screen.json").string();
    std::ofstream(conf)
        << R"({"screens":[{"name":"s1","x":0,"y":0,"width":1920,"height":1080}],"windowFrameMargins":false})";
    o.env_set = {{"QT_QPA_PLATFORM", "offscreen:configfile=" + conf},
                 {"QT_QUICK_BACKEND", "software"},
                 {"XDG_RUNTIME_DIR", (runtime_dir.empty() ? runtime() : runtime_dir).string()},
                 {"ZYV_MACHINE_DIR", machine().string()},
                 {"LOCALAPPDATA", local().string()},
                 {"HOME", home().string()},
                 {"TMPDIR", dir.path().string()},
                 {"ZYVUDPX_STUN", ""},
                 {"no_proxy", "127.0.0.1"},
                 {"NO_PROXY", "127.0.0.1"}};
    // Crash records go to the machine folder's logs.
    o.env_unset = {"ZYV_SKIP_ONBOARD", "ZYV_CRASH_DIR", "ZYV_RUNTIME_DIR", "ZYV_GROUP_ROOT",
                   "NOTIFY_SOCKET"};
    if (skip_onboard) {
      prepare_data_root();
      o.env_set.emplace_back("ZYV_SKIP_ONBOARD", "");
      o.env_set.emplace_back("ZYV_HOME", data().string());
    } else {
      o.env_unset.push_back("ZYV_HOME");
    }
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

// A deployed zyvnet of this version, under the registry of the child's machine folder and
// serving the child's data root, for the life of the object. The registry runs in this
// process with the child's machine folder.
class CurrentService {
 public:
  explicit CurrentService(const ChildHome& home) {
    env_.set("ZYV_MACHINE_DIR", home.machine().string());
    env_.set("LOCALAPPDATA", home.local().string());
    env_.set("HOME", home.home().string());
    env_.set("ZYVUDPX_STUN", "");
    for (const char* v : {"NOTIFY_SOCKET", "INVOCATION_ID", "ZYV_RUNTIME", "ZYV_RUNTIME_DIR",
                          "ZYV_HOME", "ZYV_GROUP_ROOT", "ZYV_CRASH_DIR"}) {
      env_.unset(v);
    }
    home.prepare_data_root();
    const std::filesystem::path bin =
        std::filesystem::path(platform::env_var("ZYV_TEST_BIN_DIR").value_or(".")) / "manager" /
        "service";
    const std::filesystem::path exe = home.machine() / "service" / "zyvnet";
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(bin / "zyvnet", exe,
                               std::filesystem::copy_options::overwrite_existing);
    nlohmann::json rec = {
        {"version", "1.0.37"}, {"exe", exe.string()}, {"runtime_dir", home.data().string()}};
    std::ofstream(home.machine() / "service.json") << rec.dump();
    platform::scm::ServiceRecord r;
    r.name = "ZyvNet";
    r.exe = exe.string();
    r.args = {"service"};
    auto created = platform::scm::create_service(r);
    EXPECT_TRUE(created) << created.error().full();
    platform::scm::StartOptions so;
    so.supervisor = bin / "zyvsc";
    auto started = platform::scm::start_service("ZyvNet", so);
    EXPECT_TRUE(started) << started.error().full();
    running_ = started.has_value();
  }
  ~CurrentService() {
    (void)platform::scm::stop_service("ZyvNet");
    (void)platform::scm::delete_service("ZyvNet");
  }
  CurrentService(const CurrentService&) = delete;
  CurrentService& operator=(const CurrentService&) = delete;
  bool running() const {
    return running_ &&
           platform::scm::query_service("ZyvNet").state == platform::scm::ServiceState::running;
  }

 private:
  zyv::testing::ScopedEnv env_;
  bool running_ = false;
};

inline void stop(platform::Child& c) {
  c.terminate();
  if (!c.wait(milliseconds(5'000))) {
    c.kill();
    c.wait();
  }
}

}  // namespace zyv::desktop::testing
