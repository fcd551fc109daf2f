// The self-check thread writes its report into the event log it was given (its core's).
#include <gtest/gtest.h>

#include "core/install_job/fixture.h"
#include "diag/selfcheck.h"
#include "log/event_log.h"

namespace zyv::testing {
namespace {

// Opens an isolated store, hands a copy of it and an event log to the self-check, then reads the
// log folder back. Both network addresses point at a loopback port that normally has no listener,
// so the run needs no server.
TEST(SelfcheckThread, LogsTheReportWithItsLine) {
  TempDir tmp;
  ScopedEnv env;
  isolate(env, tmp.path());
  auto s = store::Store::open((tmp / "data").string());
  ASSERT_TRUE(s) << s.error().full();
  s->config["website"] = "http://127.0.0.1:1";
  s->config["log_endpoint"] = "127.0.0.1:1";
  auto core_log = std::make_shared<const log::EventLog>(s->logs_dir, "manager", s->device_id);

  diag::selfcheck_thread(s->clone(), "deps_end", std::nullopt, core_log);

  std::vector<Json> found;
  for (auto& e : events(s->logs_dir))
    if (e.value("cat", "") == "diag" && e.value("ev", "") == "selfcheck") found.push_back(e);
  // The events are read right after the call, so the report has to be written before it returns,
  // and exactly once.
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
