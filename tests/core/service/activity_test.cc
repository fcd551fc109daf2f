// The service's activity record, the idle time, the wait table and version texts.
#include "service_host/activity.h"
#include "service_protocol/activity_record.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/install_job/fixture.h"
#include "support/temp.h"
#include "util/json_io.h"
#include "util/version.h"

namespace zyv::service {
namespace {

using zyv::testing::read_text;
using zyv::testing::write_text;
namespace fs = std::filesystem;
// The largest value is the answer when no usable time was recorded, so it lies above any idle
// limit it is compared with.
constexpr auto kNever = std::numeric_limits<std::uint64_t>::max();

// The text is a whole number of days: 2 gives 2 * 86400 = 172800 seconds. Zero, negative,
// fractional, overflowing or absent values fall back to seven days, 604800 seconds. Surrounding
// blanks and a plus sign are accepted.
TEST(SleepDays, Table) {
  struct Row {
    std::optional<std::string> text;
    std::uint64_t seconds;
  } rows[] = {{" 2 ", 172800},
              {"+3", 259200},
              {"0", 604800},
              {"-1", 604800},
              {"1.5", 604800},
              {"", 604800},
              {std::nullopt, 604800},
              {"\t7\n", 604800},
              {"1", 86400},
              {"2x", 604800},
              {"99999999999999999999999", 604800}};
  for (const auto& r : rows)
    EXPECT_EQ(parse_sleep_days(r.text), r.seconds) << r.text.value_or("<absent>");
}

TEST(IdleSeconds, LimitMissingGarbageFuture) {
  zyv::testing::TempDir tmp;
  // A fixed time is passed in, so the results do not depend on the real clock.
  const std::int64_t now = 1'800'000'000;
  EXPECT_EQ(ui_idle_seconds(tmp.path(), now), kNever);  // never seen
  write_text(tmp / "ui_last_seen", "garbage");
  EXPECT_EQ(ui_idle_seconds(tmp.path(), now), kNever);
  write_text(tmp / "ui_last_seen", "");
  EXPECT_EQ(ui_idle_seconds(tmp.path(), now), kNever);
  // A time 50 seconds ahead gives zero. A plain unsigned subtraction would wrap round to a huge
  // idle time.
  write_text(tmp / "ui_last_seen", std::to_string(now + 50));
  EXPECT_EQ(ui_idle_seconds(tmp.path(), now), 0u);
  // The blank, the plus sign and the line end are accepted here as well, as in the table of days.
  write_text(tmp / "ui_last_seen", " +" + std::to_string(now - 604800) + "\n");
  const std::uint64_t at_limit = ui_idle_seconds(tmp.path(), now);
  EXPECT_EQ(at_limit, 604800u);
  EXPECT_FALSE(at_limit > kDefaultIdleLimit);  // exactly the limit runs
  write_text(tmp / "ui_last_seen", std::to_string(now - 604801));
  EXPECT_TRUE(ui_idle_seconds(tmp.path(), now) > kDefaultIdleLimit);  // one more pauses
}

// Builds an activity record in the failed phase with the given detail, the text from which
// choose_wait picks the length of the wait.
std::string failed(std::string_view detail) {
  return Json{{"at", "x"}, {"detail", std::string(detail)}, {"phase", "failed"}}.dump();
}

TEST(Waits, FailureBackOffAndAttempts) {
  std::uint64_t counter = 0;
  // The wait doubles from 5 seconds and is capped at 60: the fifth failure would give 80 and gets
  // 60.
  const std::uint64_t want[] = {5, 10, 20, 40, 60, 60};
  for (std::uint64_t i = 0; i < 6; ++i) {
    auto c = choose_wait(failed("网络断了"), counter, 1000);
    // The count is handed back in on the next call, so the caller has to carry it from round to
    // round or the wait would start at 5 again.
    counter = c.counter;
    EXPECT_EQ(c.seconds, want[i]);
    ASSERT_TRUE(c.backoff_record);
    auto rec = util::parse_json_strict(*c.backoff_record);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["attempt"], i + 1);
    // The time of the next try is the given time plus the wait, so 1000 + 5 = 1005 on the first
    // round.
    EXPECT_EQ((*rec)["next_try"], 1000 + static_cast<std::int64_t>(want[i]));
    EXPECT_EQ((*rec)["detail"], "网络断了");  // other keys stay
  }
  // Each of these words in the detail brings the long wait of 1800 seconds, whatever the count.
  // The count still goes up by one each time.
  for (const char* word : {"sha256", "校验", "不一致", "404", "找不到", "清单"}) {
    auto c = choose_wait(failed(std::string("准备失败：") + word), counter, 0);
    EXPECT_EQ(c.seconds, 1800u) << word;
    EXPECT_EQ(c.counter, counter + 1) << word;  // still counting
    counter = c.counter;
  }
  // Being offline is not a failure: it waits 45 seconds, writes no back-off record and resets the
  // count, so the next failure starts at 5 again.
  auto off = choose_wait(R"({"phase":"offline"})", counter, 0);
  EXPECT_EQ(off.seconds, 45u);
  EXPECT_EQ(off.counter, 0u);
  EXPECT_FALSE(off.backoff_record);
  EXPECT_EQ(choose_wait(failed("x"), off.counter, 0).seconds, 5u);
}

TEST(Waits, PhaseTable) {
  struct Row {
    std::optional<std::string> text;
    std::uint64_t seconds;
  } rows[] = {{R"({"phase":"installing"})", 3},
              {R"({"phase":"downloading"})", 3},
              {R"({"phase":"applying"})", 3},
              {R"({"phase":"idle"})", 600},
              {R"({"phase":"waiting"})", 600},
              {R"({"phase":"checking"})", 600},
              {R"({"phase":7})", 600},
              {"not json", 600},
              {std::nullopt, 600},
              {R"(["failed"])", 600}};
  for (const auto& r : rows) {
    // Starts with a count of 3, so the zero that follows shows that these phases reset it.
    // Unreadable text, a phase that is not a string and a record that is not an object get the
    // same 600 seconds as idle.
    auto c = choose_wait(r.text, 3, 0);
    EXPECT_EQ(c.seconds, r.seconds) << r.text.value_or("<unreadable>");
    EXPECT_EQ(c.counter, 0u);
  }
  EXPECT_EQ(failure_wait(1, ""), 5u);
  // The word in the detail wins over the count, which alone would stop at the 60 second cap.
  EXPECT_EQ(failure_wait(100, "清单格式不对"), 1800u);
}

// The first run of numbers joined by dots counts. A lone number is passed over, so the 3 is
// skipped and 2.1 found, and trailing dots are cut, so 1.2.. gives 1.2.
TEST(VersionParts, Table) {
  struct Row {
    const char* text;
    std::optional<std::string> want;
  } rows[] = {{"新版本 1.0.38 已下好，点界面顶上的「用新版本」就换过去", "1.0.38"},
              {"先 3 然后 2.1 再说", "2.1"},
              {"只有 12", std::nullopt},
              {"版本 1.2.. 好了", "1.2"},
              {"1.", std::nullopt},
              {"", std::nullopt}};
  for (const auto& r : rows) {
    auto got = util::version_parts(r.text);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, r.want) << r.text;
  }
}

// Opens a real store under a temporary root, so the tests read back the record and the log from
// disk.
class ActivityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is isolated before the store opens, so that opening it already runs under
    // the test's settings.
    zyv::testing::isolate(env_, tmp_.path());
    auto s = store::Store::open((tmp_ / "root").string());
    ASSERT_TRUE(s) << s.error().full();
    store_ = std::move(*s);
  }
  fs::path file() const { return store_.state_dir / "service_activity.json"; }
  zyv::testing::ScopedEnv env_;
  zyv::testing::TempDir tmp_;
  store::Store store_;
};

TEST_F(ActivityFile, WritesSortedRecordAndGuardsStaleNotice) {
  write_service_activity(store_, "checking", "正在检查更新");
  auto rec = util::parse_json_strict(read_text(file()));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["phase"], "checking");
  EXPECT_EQ((*rec)["detail"], "正在检查更新");
  const std::string at = (*rec)["at"];
  EXPECT_EQ(at.size(), 25u) << at;  // 2026-01-02T03:04:05+08:00
  EXPECT_EQ(at[10], 'T');
  // Checks the raw text, because a parsed record would not show the order in which the keys were
  // written.
  EXPECT_TRUE(read_text(file()).starts_with("{\"at\":"));

  const std::string notice = "新版本 {} 已下好，点界面顶上的「用新版本」就换过去";
  auto with = [&](const std::string& v) {
    std::string d = notice;
    d.replace(d.find("{}"), 2, v);
    return d;
  };
  // The running version is 1.0.37, so a notice that 1.0.37 is ready to switch to would be out of
  // date. The earlier record stays in the file, and the refused text goes to the service log with
  // the running version.
  write_service_activity(store_, "waiting", with("1.0.37"));
  EXPECT_EQ((*util::parse_json_strict(read_text(file())))["phase"], "checking");
  auto lines = zyv::testing::log_lines(store_.logs_dir, "service.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "不写假状态：" + with("1.0.37") + "（本版 1.0.37）");

  // A version above the running one makes the same notice true, so it is written.
  write_service_activity(store_, "waiting", with("1.0.38"));
  EXPECT_EQ((*util::parse_json_strict(read_text(file())))["detail"], with("1.0.38"));
  write_service_activity(store_, "waiting", "新版本已下好");  // no version text: written
  EXPECT_EQ((*util::parse_json_strict(read_text(file())))["detail"], "新版本已下好");
}

}  // namespace
}  // namespace zyv::service
