// A temporary machine for the tests of the desktop's service control: the machine folder,
// crash folder, home and local application data in a temporary folder, the built zyvnet and
// zyvsc first on PATH, no service manager or display in the environment, a control context of
// its own with short waits, a program folder that carries the service files, and a core in the
// process slot. As root the registered ZyvNet is stopped and removed afterwards.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "service_control/control.h"
#include "state/core_state.h"
#include "store/store.h"
#include "support/temp.h"
#include "util/program_dir.h"
#include "zyv/platform/env.h"
#include "zyv/platform/process.h"
#include "zyv/platform/service_registry.h"

// Ends the calling test (or set-up) as skipped unless installs can run for real here: as root,
// or as an ordinary user whose `sudo -n` works (CI's unprivileged run).
#define ZYV_SKIP_UNLESS_ROOT()                 \
  if (!::zyv::service::testing::can_elevate()) \
  GTEST_SKIP() << "installs run for real only as root or with sudo -n"

namespace zyv::service::testing {

// Root, or an ordinary user for whom `sudo -n` runs without asking.
inline bool can_elevate() {
  if (::geteuid() == 0) return true;
  static const bool sudo = [] {
    platform::SpawnOptions o;
    o.program = "sudo";
    o.args = {"-n", "true"};
    auto r = platform::run(o, std::chrono::seconds(20));
    return r && r->status.success();
  }();
  return sudo;
}

// Where the build put zyvnet, zyvnet_install.sh and zyvsc.
inline std::filesystem::path service_bin_dir() {
  auto dir = platform::env_var("ZYV_TEST_BIN_DIR");
  return std::filesystem::path(dir.value_or(".")) / "manager" / "service";
}

// zyv::testing::isolate plus the service tools first on PATH and nothing of a service manager
// or a display.
inline void isolate_service_machine(zyv::testing::ScopedEnv& env,
                                    const std::filesystem::path& dir) {
  zyv::testing::isolate(env, dir);
  env.set("PATH",
          service_bin_dir().string() + ":" + platform::env_var("PATH").value_or("/usr/bin:/bin"));
  for (const char* v :
       {"NOTIFY_SOCKET", "INVOCATION_ID", "ZYV_RUNTIME", "DISPLAY", "WAYLAND_DISPLAY"}) {
    env.unset(v);
  }
}

// The lines of a text without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Waits short enough for tests, long enough for a real install on a loaded machine.
inline ServiceWaits quick_service_waits() {
  using namespace std::chrono_literals;
  ServiceWaits w;
  // A service counts as running before its socket listens: a second for the socket to come.
  w.pipe_attempts = 10;
  w.pipe_retry = 100ms;
  w.elevated_poll = 20ms;
  w.elevated_limit = 30s;
  w.install_checks = 150;
  w.install_check_gap = 100ms;
  w.swap_checks = 150;
  w.swap_check_gap = 100ms;
  w.swap_stop_pause = 100ms;
  w.uninstall_checks = 100;
  w.uninstall_check_gap = 100ms;
  return w;
}

// A program folder `prog` that carries the built service files and `version` as version.txt;
// the settings name it as this manager's folder.
inline void carry_service_files(const std::filesystem::path& prog, std::string_view version) {
  namespace fs = std::filesystem;
  fs::create_directories(prog);
  const auto over = fs::copy_options::overwrite_existing;
  fs::copy_file(service_bin_dir() / "zyvnet", prog / "zyvnet", over);
  fs::copy_file(service_bin_dir() / "zyvnet_install.sh", prog / "zyvnet_install.sh", over);
  fs::copy_file(service_bin_dir() / "zyvsc", prog / "zyvsc", over);
  zyv::testing::write_text(prog / "version.txt", std::string(version));
  util::set_program_dir(prog);
}

// Stops and removes a registered ZyvNet (root only) and puts the settings back.
inline void clear_service_machine() {
  // An ordinary user's install runs as that user, who may stop and remove it.
  (void)platform::scm::stop_service("ZyvNet");
  (void)platform::scm::delete_service("ZyvNet");
  util::set_program_dir({});
}

class ServiceMachineTest : public ::testing::Test {
 protected:
  void SetUp() override { isolate_service_machine(env_, tmp_.path()); }
  void TearDown() override {
    state::core_slot_set(nullptr);
    clear_service_machine();
  }

  std::filesystem::path machine() const { return tmp_ / "machine"; }
  std::filesystem::path local_app_data() const { return tmp_ / "localappdata"; }
  // Scripts run as this process, which stands for an elevated one.
  void elevated() {
    control_.set_elevation_probe([] { return true; });
  }
  // Installs through the real elevated step: directly as root, else through `sudo -n`.
  void really_elevated() {
    const bool root = ::geteuid() == 0;
    control_.set_elevation_probe([root] { return root; });
  }
  // A program on PATH ahead of everything else that records its arguments, one a line, then
  // runs `tail` (a stand-in for pkexec or sudo).
  void fake_tool(const std::string& name, const std::string& tail) {
    namespace fs = std::filesystem;
    fs::path dir = tmp_ / "fakebin";
    fs::create_directories(dir);
    fs::path log = tmp_ / (name + ".args");
    zyv::testing::write_text(dir / name,
                             "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + "'\n" + tail);
    fs::permissions(dir / name, fs::perms::owner_all);
    env_.set("PATH", dir.string() + ":" + platform::env_var("PATH").value_or("/usr/bin:/bin"));
  }
  std::vector<std::string> fake_args(const std::string& name) {
    return lines_of(zyv::testing::read_text(tmp_ / (name + ".args")));
  }
  // A core in the slot over `data_`; `store_` is a copy of its store.
  std::shared_ptr<state::CoreHandle> start_core(state::CoreStateOptions options = {}) {
    auto s = store::Store::open(data_.string());
    EXPECT_TRUE(s) << (s ? "" : s.error().full());
    if (!s) return nullptr;
    store_ = s->clone();
    auto h = std::make_shared<state::CoreHandle>(
        state::core_state_new(std::move(*s), std::move(options)));
    state::core_slot_set(h);
    return h;
  }

  zyv::testing::TempDir tmp_;
  zyv::testing::ScopedEnv env_;
  std::filesystem::path prog_ = tmp_ / "prog";
  std::filesystem::path data_ = tmp_ / "data";
  store::Store store_;
  // Last: its end waits for a preparation still under way before the folders go.
  ControlContext control_{quick_service_waits()};
};

}  // namespace zyv::service::testing
