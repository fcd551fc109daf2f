// The self-check thread writes its report into the process-wide event log (set once per
// process, hence a program of its own).
#include <gtest/gtest.h>

#include "core/install_job/fixture.h"
#include "diag/selfcheck.h"
#include "log/crash.h"

namespace zyv::testing {
namespace {

TEST(SelfcheckThread, LogsTheReportWithItsLine) {
  TempDir tmp;
  ScopedEnv env;
  isolate(env, tmp.path());
  auto s = store::Store::open((tmp / "data").string());
  ASSERT_TRUE(s) << s.error().full();
  s->config["website"] = "http://127.0.0.1:1";
  s->config["log_endpoint"] = "127.0.0.1:1";
  log::set_global_event_log(
      std::make_shared<const log::EventLog>(s->logs_dir, "manager", s->device_id));

  diag::selfcheck_thread(s->clone(), "deps_end", std::nullopt);

  std::vector<Json> found;
  for (auto& e : events(s->logs_dir))
    if (e.value("cat", "") == "diag" && e.value("ev", "") == "selfcheck") found.push_back(e);
  ASSERT_EQ(found.size(), 1u);
  const Json& e = found[0];
  EXPECT_EQ(e["tag"], "deps_end");
  ASSERT_TRUE(e["report"].is_object());
  EXPECT_EQ(e["line"], e["report"]["checks_line"]);
  EXPECT_EQ(e["report"]["extra"]["tag"], "deps_end");
  EXPECT_EQ(e["report"]["checks"].size(), 18u);
  EXPECT_FALSE(e.contains("level"));
}

}  // namespace
}  // namespace zyv::testing
