#include <gtest/gtest.h>

#include "app/manager_app.h"
#include "desktop/fake_core.h"
#include "desktop/manual_runtime.h"
#include "log/crash.h"
#include "support/temp.h"

namespace zyv::desktop::testing {
namespace {

// Neither this process nor the window's core has an event log: the window runs the same and
// logs nothing.
TEST(NoEventLog, ActionsAndThePollLoopRunWithoutEvents) {
  zyv::testing::TempDir dir;
  zyv::testing::ScopedEnv env;
  env.set("ZYV_CRASH_DIR", (dir.path() / "crash").string());
  FakeCore core;
  ASSERT_EQ(core.event_log(), nullptr);
  ASSERT_EQ(log::global_event_log(), nullptr);
  ManualClock clock;
  ManualExecutor exec(clock);
  std::optional<int> code;
  ExitPath exit([&](int c) { code = c; });
  auto app = ManagerApp::create(AppDeps{core, clock, exec, exit}, CoreInitView{}, "/d", 0, false);
  core.refresh_manifest_ok = true;
  core.udp_check = varo_result(true);
  core.service_sync = "同步好了";
  exec.run_ready();
  EXPECT_EQ(app->current_screen, Screen::take_over);
  EXPECT_EQ(app->status_line, "同步好了");  // the alignment's result was applied
  core.storage_json = "bad";
  for (int i = 0; i < 30; ++i) exec.advance(std::chrono::milliseconds(1200));
  EXPECT_EQ(parse_core_json("storage", "bad", core.event_log()), Json());
  core.throw_in = "core_launch_app";
  app->launch_app("a");
  exec.run_ready();
  EXPECT_TRUE(app->status_line.starts_with("内部错误（已记入日志）：manager_app.cc:"));
  // The panic is still in panic.log.
  EXPECT_NE(zyv::testing::read_text(dir.path() / "crash" / "panic.log")
                .find("fake core: core_launch_app failed"),
            std::string::npos);
  EXPECT_EQ(log::global_event_log(), nullptr);
}

}  // namespace
}  // namespace zyv::desktop::testing
