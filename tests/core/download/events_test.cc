// The engine's "download"/"attempt" events and its "download_fail" record, read back from
// the event log of the download's owner.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "doubles/mirror/mirror.h"
#include "download/engine.h"
#include "fake_host.h"
#include "log/event_log.h"
#include "log/line_crypto.h"

using namespace zyv;

namespace {

// Runs two downloads against a local mirror and checks what they left in an encrypted event log.
// This helper reads the log's file for today, decrypts it with the log's own key and parses every
// non-empty line as JSON, in file order. The test then picks out the attempt and failure records,
// so its indexes depend on the two downloads running one after the other.
std::vector<Json> events(const log::EventLog& ev) {
  std::string raw = zyv::testing::read_text(ev.daily_file(std::chrono::system_clock::now()));
  std::istringstream lines(log::decrypt_log_lines(ev.key(), raw));
  std::vector<Json> out;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

}  // namespace

TEST(DownloadEvents, AttemptsAndGivingUp) {
  zyv::testing::TempDir dir;
  auto ev = std::make_shared<const log::EventLog>(dir.path() / "logs", "manager", "dev-test");

  doubles::MirrorServer srv;
  const std::string data = doubles::pattern_bytes(4000);
  srv.add_file("/f", data);
  // The fault answers one request with 503, so the first download fails once and succeeds on its
  // second attempt. With the single try at the unregistered path "/none", that makes the three
  // attempts expected below.
  srv.set_fault("/f", {.status = 503, .times = 1});
  test::FakeHost host(dir.path());
  host.event_log = ev;
  auto cfg = test::fast_config();
  ASSERT_TRUE(download::download_file(host, {.url = srv.url("/f"),
                                             .dest = dir.path() / "f",
                                             .size = data.size(),
                                             .label = "L",
                                             .file_index = 1,
                                             .file_count = 3,
                                             .config = &cfg}));
  auto dead = download::download_file(
      host, {.url = srv.url("/none"), .dest = dir.path() / "n", .label = "L", .config = &cfg});
  ASSERT_FALSE(dead.has_value());

  auto all = events(*ev);
  std::vector<Json> attempts;
  const Json* fail_record = nullptr;
  for (const auto& e : all) {
    if (e.value("cat", "") == "download" && e.value("ev", "") == "attempt") attempts.push_back(e);
    // The pointer refers into the parsed list, which therefore has to stay alive and unchanged
    // until the last check; the attempts are copied instead.
    if (e.value("ev", "") == "download_fail") fail_record = &e;
  }
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0]["ok"], false);
  EXPECT_EQ(attempts[0]["why"], "HTTP 503");
  EXPECT_EQ(attempts[0]["dead"], false);
  EXPECT_EQ(attempts[0]["kind"], "单连接");
  EXPECT_EQ(attempts[0]["src"], srv.url("/f"));
  EXPECT_EQ(attempts[0]["level"], "debug");
  EXPECT_TRUE(attempts[0].contains("part_bytes"));
  EXPECT_FALSE(attempts[0].contains("file"));
  EXPECT_EQ(attempts[1]["ok"], true);
  EXPECT_EQ(attempts[1]["attempt"], 2);
  // The file index counts from zero but is logged from one: index 1 of 3 reads "2/3".
  EXPECT_EQ(attempts[1]["file"], "2/3");
  EXPECT_EQ(attempts[1]["bytes"], 4000);
  EXPECT_TRUE(attempts[1]["kbps"].is_number());
  EXPECT_FALSE(attempts[1].contains("why"));
  EXPECT_EQ(attempts[2]["dead"], true);
  ASSERT_NE(fail_record, nullptr);
  EXPECT_EQ((*fail_record)["err"], dead.error().message);
}
