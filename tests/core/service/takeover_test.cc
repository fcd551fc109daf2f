// Take-over, preparation, alignment and the start-up take-over, with a core in the process
// slot; the rows that need a running service install zyvnet for real (root only).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/service/machine_fixture.h"
#include "service_control/control.h"
#include "service_control/deploy.h"
#include "service_control/takeover.h"
#include "service_protocol/service_json.h"
#include "state/core_state.h"
#include "support.h"
#include "support/temp.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/service_registry.h"

namespace zyv::service {
namespace {

using namespace std::chrono_literals;
using zyv::testing::read_text;
using zyv::testing::write_text;
namespace fs = std::filesystem;
namespace scm = platform::scm;

class TakeoverTest : public testing::ServiceMachineTest {
 protected:
  void SetUp() override {
    ServiceMachineTest::SetUp();
    really_elevated();
    testing::carry_service_files(prog_, "1.0.37\n");
  }
  void record(const nlohmann::json& j) { write_text(machine() / "service.json", j.dump()); }
};

TEST_F(TakeoverTest, SyncStatusTimes) {
  control_.set_sync_status("running", "a");
  auto s = control_.sync_status();
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.detail, "a");
  EXPECT_GT(s.started_at, 0u);
  EXPECT_EQ(s.updated_at, s.started_at);
  control_.set_sync_status("ok", "");
  EXPECT_EQ(control_.sync_status().started_at, s.started_at);
}

TEST_F(TakeoverTest, TakeoverRows) {
  ZYV_SKIP_UNLESS_ROOT();
  fs::create_directories(data_);
  // Not installed: installs without looking at anything else.
  auto r = service_takeover_check(control_, data_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "已接管后台服务（本机还没有后台服务）");
  ASSERT_EQ(scm_query_service(), (ServiceQuery{true, true}));

  // The same folder in other letter case with a trailing slash is current.
  std::string shouted = data_.string();
  shouted[shouted.size() - 1] = 'A';
  r = service_takeover_check(control_, fs::path(shouted + "/"));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "后台服务已是本版");

  // Pointed elsewhere.
  fs::path other = tmp_ / "other";
  fs::create_directories(other);
  r = service_takeover_check(control_, other);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "已接管后台服务（后台服务是 1.0.37、指向 " + data_.string() +
                    "，本版要求 1.0.37、" + other.string() + "）");
  EXPECT_EQ(read_service_runtime_dir(), other.string());
  EXPECT_EQ(service_pipe_runtime(control_).value(), std::optional<std::string>(other.string()));

  // service.json rewritten to another root (as a data-root switch does) while the service
  // still runs on the root it opened at its start: it follows by a restart in the user's own
  // rights, without another elevated step.
  service::write_service_json(data_.string());
  const pid_t before = scm::query_service("ZyvNet").pid;
  const std::string log_before = zyv::testing::read_text(install_log_path());
  r = service_takeover_check(control_, data_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "后台服务已是本版");
  EXPECT_EQ(service_pipe_runtime(control_).value(), std::optional<std::string>(data_.string()));
  EXPECT_NE(scm::query_service("ZyvNet").pid, before);
  const std::string log_after =
      zyv::testing::read_text(install_log_path()).substr(log_before.size());
  EXPECT_EQ(log_after.find("提权安装开始"), std::string::npos) << log_after;
  service::write_service_json(other.string());
  ASSERT_TRUE(service_takeover_check(control_, other));

  // Another carried version.
  write_text(prog_ / "version.txt", "1.0.38");
  r = service_takeover_check(control_, other);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "已接管后台服务（后台服务是 1.0.37、指向 " + other.string() +
                    "，本版要求 1.0.38、" + other.string() + "）");

  // No version.txt: only the folder and the running state decide.
  fs::remove(prog_ / "version.txt");
  r = service_takeover_check(control_, other);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "后台服务已是本版");

  // Stopped.
  ASSERT_TRUE(scm::stop_service("ZyvNet"));
  r = service_takeover_check(control_, other);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "已接管后台服务（后台服务是 1.0.38、指向 " + other.string() + "，本版要求 、" +
                    other.string() + "）");
}

// Without root the install goes through sudo -n (no display here) with the wrapper.
TEST_F(TakeoverTest, TakeoverWithoutRootGoesThroughSudo) {
  ZYV_SKIP_UNLESS_ROOT();  // the fake sudo runs the install for real
  control_.set_elevation_probe([] { return false; });
  fake_tool("sudo", "[ \"$1\" = -n ] || exit 1\nshift\nexec \"$@\"\n");
  fs::create_directories(data_);
  auto r = service_takeover_check(control_, data_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "已接管后台服务（本机还没有后台服务）");
  EXPECT_EQ(fake_args("sudo"),
            (std::vector<std::string>{"-n", "/bin/sh", wrapper_script_path().string()}));
  EXPECT_EQ(scm_query_service(), (ServiceQuery{true, true}));

  // Refused (sudo wants a password): nothing changes and the refusal is the error.
  fake_tool("sudo", "echo 'sudo: a password is required' >&2\nexit 1\n");
  fs::path other = tmp_ / "other";
  r = service_takeover_check(control_, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "提权没有执行（多半是点了「否」）。日志 " + transcript_path().string());
  EXPECT_EQ(read_service_runtime_dir(), data_.string());
}

TEST_F(TakeoverTest, PrepareNowRefusals) {
  EXPECT_EQ(core_prepare_now(control_), "ZYV 核心尚未初始化");
  start_core();
  control_.set_sync_status("running", "x");
  EXPECT_EQ(core_prepare_now(control_),
            "正在换后台服务（会弹一次管理员确认），换完会自动继续，先别点");
  control_.set_sync_status("ok", "");

  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> writes{0};
  std::vector<std::string> phases;
  std::mutex mu;
  TakeoverHooks h;
  h.write_activity = [&, released](const store::Store&, std::string_view phase,
                                   std::string_view detail) {
    {
      std::lock_guard lock(mu);
      phases.push_back(std::string(phase) + "|" + std::string(detail));
    }
    if (writes++ == 0) released.wait();
  };
  control_.hooks = h;
  EXPECT_EQ(core_prepare_now(control_), "已开始准备");
  EXPECT_EQ(core_prepare_now(control_), "已经在准备了，进度看上面的步骤");
  release.set_value();
  ASSERT_TRUE(testing::eventually([this] { return !control_.preparing(); }, 60s));
  std::lock_guard lock(mu);
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases[0], "checking|正在接管后台服务（Windows 可能弹一次管理员确认，点「是」）");
  // Without any way to full rights the take-over fails; with one (root, sudo -n) it installs.
  if (testing::can_elevate()) {
    EXPECT_EQ(phases[1], "checking|已接管后台服务（本机还没有后台服务），正在连服务器…");
  } else {
    EXPECT_TRUE(phases[1].starts_with("failed|没能接管后台服务：")) << phases[1];
  }
}

// The context owns its preparation's thread: its end waits for a preparation under way, which
// therefore never works on a context that is gone.
TEST_F(TakeoverTest, AContextsEndWaitsForItsPreparation) {
  start_core();
  fs::remove(prog_ / "zyvnet");  // the take-over fails at once, before any elevated step
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> writes{0};
  std::thread releaser;
  {
    ControlContext control(testing::quick_service_waits());
    control.hooks.write_activity = [&writes, released](const store::Store&, std::string_view,
                                                       std::string_view) {
      if (writes++ == 0) released.wait();
    };
    ASSERT_EQ(core_prepare_now(control), "已开始准备");
    releaser = std::thread([&release] {
      std::this_thread::sleep_for(200ms);
      release.set_value();
    });
  }
  EXPECT_EQ(writes.load(), 2);
  releaser.join();
}

TEST_F(TakeoverTest, TakeoverDeletesPendingAndRegistersTheManager) {
  EXPECT_TRUE(core_takeover(control_).starts_with("已切到 1.0.37（"));  // without a core
  start_core();
  fs::create_directories(data_ / "updates");
  write_text(data_ / "updates" / "pending.json", R"({"version":"1.0.40"})");
  std::string msg = core_takeover(control_);
  EXPECT_FALSE(fs::exists(data_ / "updates" / "pending.json"));
  auto dir = platform::exe_dir().value().string();
  EXPECT_EQ(msg, "已切到 1.0.37（" + dir + "）");  // nothing registered: no start-up swap
  auto text = read_text(local_app_data() / "ZYV" / "manager.json");
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "dir", "exe", "at"}));
  EXPECT_EQ(j["version"], "1.0.37");
  EXPECT_EQ(j["dir"], dir);
  EXPECT_TRUE(j["at"].is_number_integer());
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_FALSE(core_takeover(control_).empty());  // pending.json already gone: no error

  // Without LOCALAPPDATA the file goes under ./ZYV.
  env_.unset("LOCALAPPDATA");
  fs::path old = fs::current_path();
  fs::current_path(tmp_.path());
  (void)register_manager_version();
  EXPECT_TRUE(fs::exists(tmp_ / "ZYV" / "manager.json"));
  EXPECT_EQ(manager_json_path(), fs::path(".") / "ZYV" / "manager.json");
  fs::current_path(old);
}

TEST_F(TakeoverTest, ServiceSyncMarkerAndCurrentService) {
  EXPECT_EQ(core_service_sync(control_), "");  // no core
  start_core();
  record({{"exe", deployed_service_program().string()}, {"version", "1.0.37"}});
  write_text(store_.state_dir / "service_sync.txt", "1.0.37\r\n");
  EXPECT_EQ(core_service_sync(control_), "");
  EXPECT_EQ(read_text(store_.state_dir / "service_sync.txt"), "1.0.37\r\n");  // untouched

  // No marker yet, service current: the marker is written and the status says so.
  fs::remove(store_.state_dir / "service_sync.txt");
  EXPECT_EQ(core_service_sync(control_), "");
  EXPECT_EQ(read_text(store_.state_dir / "service_sync.txt"), "1.0.37");
  EXPECT_EQ(control_.sync_status().state, "ok");
  EXPECT_EQ(control_.sync_status().detail, "后台服务已是 1.0.37");
}

TEST_F(TakeoverTest, ServiceSyncAfterUninstallReplacesAndSharesOneRun) {
  ZYV_SKIP_UNLESS_ROOT();
  start_core();
  ASSERT_TRUE(service_install(control_, store_.root, true));
  write_text(store_.state_dir / "service_sync.txt", "1.0.37");
  ASSERT_TRUE(service_uninstall(control_));
  // The marker alone no longer counts: the service record lost its program.
  record({{"version", "1.0.36"}});
  std::string before = read_text(install_log_path());
  std::future<std::string> a =
      std::async(std::launch::async, [this] { return core_service_sync(control_); });
  std::this_thread::sleep_for(50ms);
  std::future<std::string> b =
      std::async(std::launch::async, [this] { return core_service_sync(control_); });
  std::string ta = a.get();
  std::string tb = b.get();
  EXPECT_EQ(ta, "后台服务已从 1.0.36 换成 1.0.37");
  EXPECT_EQ(tb, ta);
  std::string after = read_text(install_log_path()).substr(before.size());
  std::size_t runs = 0;
  for (std::size_t p = after.find("提权安装开始"); p != std::string::npos;
       p = after.find("提权安装开始", p + 1)) {
    ++runs;
  }
  EXPECT_EQ(runs, 1u);
  EXPECT_EQ(control_.sync_status().state, "ok");
  EXPECT_EQ(scm_query_service(), (ServiceQuery{true, true}));
}

TEST_F(TakeoverTest, SvcInstallRefusalsAndMarker) {
  auto r = core_svc_install(control_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "核心未初始化");
  start_core();
  control_.set_sync_status("running", "");
  r = core_svc_install(control_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "正在换后台服务，等这一轮结束（最多 3 分钟）再点");
  control_.set_sync_status("failed", "");
  std::vector<std::string> tags;
  TakeoverHooks h;
  h.start_selfcheck = [&](std::string_view tag) { tags.emplace_back(tag); };
  control_.hooks = h;
  fs::remove(prog_ / "zyvnet");
  r = core_svc_install(control_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("后台服务没换成功：分发包里没有 zyvnet.exe"));
  EXPECT_EQ(control_.sync_status().state, "failed");
  EXPECT_EQ(tags, (std::vector<std::string>{"svc_install"}));
}

}  // namespace
}  // namespace zyv::service
