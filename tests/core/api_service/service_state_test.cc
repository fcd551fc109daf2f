// The service state report (whole texts, the closing rule, the change event), the manager gate
// and the install status, with and without a core in the process slot.
#include <unistd.h>

#include <chrono>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/core/service_state_api.h"

#include "core/service/machine_fixture.h"
#include "log/event_log.h"
#include "log/line_crypto.h"
#include "service_control/control.h"
#include "service_control/deploy.h"
#include "service_control/takeover.h"
#include "state/core_state.h"
#include "support/temp.h"
#include "zyv/platform/env.h"
#include "zyv/platform/process.h"
#include "zyv/platform/service_registry.h"

namespace zyv::api {
namespace {

using namespace std::chrono_literals;
using zyv::testing::read_text;
using zyv::testing::write_text;
namespace fs = std::filesystem;

// The "service_state" events the test's log holds.
int state_events(const fs::path& logs) {
  // Counts the event by text search in the decrypted lines, so the total covers every .jsonl file
  // in the folder, whichever program or day wrote it.
  int n = 0;
  std::error_code ec;
  // Without log.key there is nothing to decrypt. Returning 0 here also keeps the count from
  // reaching load_or_create_log_key, which a mere count should not call on a folder that has no
  // key yet.
  if (!fs::exists(logs / "log.key", ec)) return 0;
  auto key = log::load_or_create_log_key(logs);
  // The error code form ends the walk on a failure instead of throwing, and the count so far is
  // returned.
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".jsonl") continue;
    std::string plain = log::decrypt_log_lines(key, read_text(it->path()));
    // The pattern has no space after the colon, so it matches compact JSON only. Each search
    // starts one character past the last hit, so several events in one file are all counted.
    for (std::size_t p = plain.find("\"ev\":\"service_state\""); p != std::string::npos;
         p = plain.find("\"ev\":\"service_state\"", p + 1)) {
      ++n;
    }
  }
  return n;
}

// Fixture for the reports. The hooks begin without a process scan and without a pending update, so
// a test sees those facts only when it supplies its own hook or resets hooks_ to the defaults.
class ServiceStateTest : public service::testing::ServiceMachineTest {
 protected:
  void SetUp() override {
    ServiceMachineTest::SetUp();
    // This is the version the reports show as deployed. The trailing newline is part of the setup:
    // the expected texts have "1.0.37" without it.
    service::testing::carry_service_files(prog_, "1.0.37\n");
    // The whole-text rows must not see the desktop programs other tests run on this machine.
    hooks_.any_process_running = nullptr;
    hooks_.read_pending_update = nullptr;
    // Reports and tests share one control, so a status set with set_sync_status shows in the next
    // report, and what a report writes back can be read with sync_status().
    hooks_.control = &control_;
  }
  // What the reports are asked with.
  ServiceStateHooks hooks_;
  // An ASSERT in a helper returns from the helper only. After a failed install the calling test is
  // marked failed but still runs on.
  void install_real_service() {
    elevated();
    auto r = service::service_install(control_, data_, true);
    ASSERT_TRUE(r) << r.error().full();
  }
};

// The whole text is compared, so the order of the members and the lack of spaces are checked too.
// The recorded 1.0.36 is older than the deployed 1.0.37, yet needs_upgrade is false with no
// service installed; ClosingRule gets true from the same pair once there is one.
TEST_F(ServiceStateTest, NoServiceNoCore) {
  write_text(machine() / "service.json", R"({"version":"1.0.36"})");
  EXPECT_EQ(core_service_state_json(hooks_),
            "{\"installed\":false,\"running\":false,\"manager_running\":false,"
            "\"pending_version\":\"\",\"pending_stage\":\"\",\"version\":\"1.0.36\","
            "\"deployed_version\":\"1.0.37\",\"deploy_dir\":\"" +
                prog_.string() +
                "\",\"needs_upgrade\":false,\"manager_version\":\"1.0.37\",\"sync_state\":\"\","
                "\"sync_detail\":\"\",\"sync_started_at\":0,\"syncing\":false}");
  // The pending update is read only with a core.
  ServiceStateHooks h;
  h.read_pending_update = [](const store::Store&) {
    // The hook gives a full path, while the report is expected to show its last component only,
    // "stage-1.0.40".
    return std::optional<ServiceStateHooks::Pending>({"1.0.40", "/x/updates/stage-1.0.40"});
  };
  // Answers true only if the report asks for "zyvdesk.exe", so manager_running below also proves
  // that this name is in the list asked for.
  h.any_process_running = [](const std::vector<std::string>& names, std::chrono::milliseconds) {
    return std::find(names.begin(), names.end(), "zyvdesk.exe") != names.end();
  };
  h.control = &control_;
  hooks_ = h;
  auto j = nlohmann::json::parse(core_service_state_json(hooks_));
  EXPECT_EQ(j["pending_version"], "");
  EXPECT_EQ(j["manager_running"], true);
  start_core();
  j = nlohmann::json::parse(core_service_state_json(hooks_));
  EXPECT_EQ(j["pending_version"], "1.0.40");
  EXPECT_EQ(j["pending_stage"], "stage-1.0.40");
}

TEST_F(ServiceStateTest, DefaultHooksAreTheServiceModulesOwn) {
  // Drops the fixture's null hooks and its control as well, so this report scans the real process
  // table and reads the real pending.json.
  hooks_ = {};
  // The query sees the program started just before it.
  state::CoreStateOptions fresh;
  fresh.app_status.process_scan_reuse = std::chrono::milliseconds(0);
  start_core(fresh);
  // A staged update the service left: pending.json and a stage folder with the program.
  const fs::path stage = data_ / "updates" / "stage-1.0.40";
  write_text(stage / "zyvdesk", "#!/bin/sh\n");
  write_text(data_ / "updates" / "pending.json",
             nlohmann::json{{"version", "1.0.40"}, {"stage_dir", stage.string()}}.dump());
  // A program named like the manager runs.
  const fs::path fake = tmp_ / "bin" / "zyv_manager";
  fs::create_directories(fake.parent_path());
  // copy_file keeps the mode bits, so the copy can be executed, and Linux names a process after
  // its program file. The sleep therefore appears as "zyv_manager".
  fs::copy_file("/bin/sleep", fake);
  platform::SpawnOptions o;
  o.program = fake.string();
  o.args = {"30"};
  auto child = platform::spawn(o);
  ASSERT_TRUE(child);
  auto j = nlohmann::json::parse(core_service_state_json(hooks_));
  child->kill();
  EXPECT_EQ(j["manager_running"], true);
  EXPECT_EQ(j["pending_version"], "1.0.40");
  EXPECT_EQ(j["pending_stage"], "stage-1.0.40");
  // One that is not newer than this manager is dropped with its marker.
  write_text(data_ / "updates" / "pending.json",
             nlohmann::json{{"version", "1.0.37"}, {"stage_dir", stage.string()}}.dump());
  // 1.0.37 equals the manager's own version, so an equal version already counts as not newer. The
  // report itself removes the marker: asking for the state changes the disk here.
  j = nlohmann::json::parse(core_service_state_json(hooks_));
  EXPECT_EQ(j["pending_version"], "");
  EXPECT_FALSE(fs::exists(data_ / "updates" / "pending.json"));
}

TEST_F(ServiceStateTest, OneEventPerChangeOfTheMainFacts) {
  // The events go to the core's log.
  auto core = start_core();
  ASSERT_TRUE(core);
  const fs::path logs = core->with([](state::CoreState& s) { return s.event_log->logs_dir(); });
  // The first report only sets a known starting point. Whether it logs an event depends on what
  // was reported before it, so nothing is checked until after it.
  write_text(machine() / "service.json", R"({"version":"7.7.0"})");
  (void)core_service_state_json(hooks_);
  write_text(machine() / "service.json", R"({"version":"7.7.1"})");
  // Counted after the first report, so only the change to 7.7.1 can add to it. With n events here
  // the expected counts are n+1, n+1 again for the repeat and the sync change, and n+2 after
  // 7.7.2.
  int before = state_events(logs);
  (void)core_service_state_json(hooks_);
  int first = state_events(logs);
  EXPECT_EQ(first, before + 1);
  (void)core_service_state_json(hooks_);
  EXPECT_EQ(state_events(logs), first);
  control_.set_sync_status("failed", "x");  // sync members alone write nothing
  (void)core_service_state_json(hooks_);
  EXPECT_EQ(state_events(logs), first);
  write_text(machine() / "service.json", R"({"version":"7.7.2"})");
  (void)core_service_state_json(hooks_);
  EXPECT_EQ(state_events(logs), first + 1);
}

TEST_F(ServiceStateTest, ClosingRule) {
  // Skips before anything is installed, as the real install below needs root.
  ZYV_SKIP_UNLESS_ROOT();
  start_core();
  install_real_service();
  // A failure is recorded although the installed service is healthy. The report settles it: state
  // "ok", empty detail, and the version written to service_sync.txt.
  control_.set_sync_status("failed", "后台服务没换成功：x");
  auto j = nlohmann::ordered_json::parse(core_service_state_json(hooks_));
  EXPECT_EQ(j["installed"], true);
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["sync_state"], "ok");
  EXPECT_EQ(j["sync_detail"], "");
  EXPECT_EQ(j["syncing"], false);
  EXPECT_EQ(read_text(store_.state_dir / "service_sync.txt"), "1.0.37");
  // The settled state is stored in the control, not merely printed in the report.
  EXPECT_EQ(control_.sync_status().state, "ok");

  // The report that settles a running sync still says syncing, because that member shows the state
  // found before the settling. Only the next report turns it to false.
  control_.set_sync_status("running", "正在换");
  j = nlohmann::ordered_json::parse(core_service_state_json(hooks_));
  EXPECT_EQ(j["sync_state"], "ok");
  EXPECT_EQ(j["syncing"], true);
  j = nlohmann::ordered_json::parse(core_service_state_json(hooks_));
  EXPECT_EQ(j["syncing"], false);

  // An older recorded version is not healthy and is left alone.
  auto rec = nlohmann::json::parse(read_text(machine() / "service.json"));
  // Only the version is changed and the rest of the installed record stays. With 1.0.36 recorded
  // against 1.0.37 shipped, the report asks for an upgrade and keeps the failure.
  rec["version"] = "1.0.36";
  write_text(machine() / "service.json", rec.dump());
  control_.set_sync_status("failed", "y");
  j = nlohmann::ordered_json::parse(core_service_state_json(hooks_));
  EXPECT_EQ(j["sync_state"], "failed");
  EXPECT_EQ(j["needs_upgrade"], true);
}

// An empty text means the gate is open. A minimum equal to the manager's 1.0.37 passes, so only a
// version below the minimum is stopped.
TEST_F(ServiceStateTest, ManagerGate) {
  EXPECT_EQ(core_manager_gate(), "");  // no core
  auto core = start_core();
  EXPECT_EQ(core_manager_gate(), "");  // no catalogue
  core->with([](state::CoreState& s) {
    s.catalogue = catalogue::Catalogue(Json{{"min_manager_version", "1.0.37"}});
  });
  EXPECT_EQ(core_manager_gate(), "");
  core->with([](state::CoreState& s) {
    s.catalogue = catalogue::Catalogue(Json{{"min_manager_version", "9.0.0"}});
  });
  EXPECT_EQ(core_manager_gate(),
            "当前管理器 1.0.37 低于服务器要求的最低版本 "
            "9.0.0，已禁止使用：点「检查并更新」升级后才能继续");
  // The catalogue asking for 9.0.0 is still in place, so only the advice at the end of the message
  // changes. What follows the website wording is left out of the comparison.
  core->with([](state::CoreState& s) { s.manager_update.state = "failed"; });
  std::string website = core_manager_gate();
  EXPECT_TRUE(website.starts_with(
      "当前管理器 1.0.37 低于服务器要求的最低版本 9.0.0，已禁止使用；自动更新失败，请到官网 "))
      << website;
}

TEST_F(ServiceStateTest, InstallStatusRows) {
  EXPECT_EQ(core_install_status(), "{\"ok\":false}");
  EXPECT_EQ(core_install_state().dump(), "{\"ok\":false}");
  auto core = start_core();
  const std::string root = data_.string();
  // An empty layout means no layout.txt at all. An empty catalogue means none in the state, which
  // differs from a catalogue that has no layout_rev.
  struct Row {
    std::optional<std::string> layout;
    std::optional<Json> catalogue;
    std::string want;
  };
  // With a layout file, ok means have >= want: 2 against 3 fails, 1 against 1 passes. No file
  // gives have 0 and is still ok. A layout_rev that is absent or a text counts as 1, and a policy
  // that is empty or not a text counts as "full". Without a catalogue want equals have, as in 5
  // and 5.
  const Row rows[] = {
      {std::nullopt, Json{{"layout_rev", 3}},
       "{\"ok\":true,\"have\":0,\"want\":3,\"policy\":\"full\",\"root\":\"" + root + "\"}"},
      {"2", Json{{"layout_rev", 3}, {"install_policy", "lite"}},
       "{\"ok\":false,\"have\":2,\"want\":3,\"policy\":\"lite\",\"root\":\"" + root + "\"}"},
      {" 1\n", Json{{"install_policy", ""}},
       "{\"ok\":true,\"have\":1,\"want\":1,\"policy\":\"full\",\"root\":\"" + root + "\"}"},
      {"2", Json{{"layout_rev", "3"}, {"install_policy", 5}},
       "{\"ok\":false,\"have\":2,\"want\":1,\"policy\":\"full\",\"root\":\"" + root + "\"}"},
      {"5", std::nullopt,
       "{\"ok\":true,\"have\":5,\"want\":5,\"policy\":\"full\",\"root\":\"" + root + "\"}"},
      // Past the signed 64-bit range: read as 1, never as a wrapped negative number.
      {"1", Json{{"layout_rev", std::uint64_t{1} << 63}},
       "{\"ok\":true,\"have\":1,\"want\":1,\"policy\":\"full\",\"root\":\"" + root + "\"}"},
      {"1", Json{{"layout_rev", std::numeric_limits<std::uint64_t>::max()}},
       "{\"ok\":true,\"have\":1,\"want\":1,\"policy\":\"full\",\"root\":\"" + root + "\"}"},
      {"2", Json{{"layout_rev", std::numeric_limits<std::int64_t>::max()}},
       "{\"ok\":false,\"have\":2,\"want\":9223372036854775807,\"policy\":\"full\","
       "\"root\":\"" +
           root + "\"}"},
  };
  for (const auto& r : rows) {
    std::error_code ec;
    // Clears the file of the row before, so that a row without a layout really finds none.
    fs::remove(store_.state_dir / "layout.txt", ec);
    if (r.layout) write_text(store_.state_dir / "layout.txt", *r.layout);
    core->with([&](state::CoreState& s) {
      // Reset first, or a row without a catalogue would be judged by the one before it.
      s.catalogue.reset();
      if (r.catalogue) s.catalogue = catalogue::Catalogue(*r.catalogue);
    });
    EXPECT_EQ(core_install_status(), r.want);
    EXPECT_EQ(core_install_state().dump(), r.want);  // the value the text is written from
  }
}

}  // namespace
}  // namespace zyv::api
