/*
 * Runs collect_snapshot against a fake core whose answers are plain fields, a clock moved by hand
 * and a real activity file in a temporary folder, then checks the snapshot that comes out. The
 * file's last-write time is set relative to the fake clock, so ages are exact and no test has to
 * wait. The log belongs to the whole process, so it is marked before each test and the log checks
 * look at what came after. Two tests pass one SnapshotReaders through all their collections,
 * because what it remembers between them is the thing under test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "app/snapshot.h"
#include "desktop/desktop_support.h"
#include "support/deep_json.h"

namespace zyv::desktop::testing {
namespace {

namespace fs = std::filesystem;

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plog.set_mark();
    // The empty argument leaves no throttle clock from another test in force, which could
    // otherwise change what gets logged here.
    set_log_throttle_clock({});
    core.events = plog.log();
    core.paths.root = dir.path().string();
    core.paths.state = (dir.path() / "state").string();
    fs::create_directories(dir.path() / "state");
    // Empty objects parse, so a test that leaves these parts alone gets their defaults and no
    // parse failure in the log.
    core.service_state_json = core.storage_json = core.migrate_json = "{}";
  }
  fs::path activity_file() const { return dir.path() / "state" / "service_activity.json"; }
  // Writes the activity file with its last write `age` before the fake clock's now.
  template <class D>
  void write_activity(const std::string& json, D age) {
    // The write has to come first: it sets the file's time to the real now, which the lines below
    // replace with one measured from the fake clock. A negative age puts the file in the future.
    zyv::testing::write_text(activity_file(), json);
    const auto when = clock.wall - std::chrono::duration_cast<Clock::Wall::duration>(age);
    // The file clock may count from another epoch than the system clock, so the time is converted,
    // not copied.
    fs::last_write_time(activity_file(), std::chrono::file_clock::from_sys(when));
  }
  StatusSnapshot collect() { return collect_snapshot(core, clock); }

  ProcessLog& plog = ProcessLog::get();
  zyv::testing::TempDir dir;
  FakeCore core;
  ManualClock clock;
};

TEST_F(SnapshotTest, AsksTheGettersInTheirFixedOrder) {
  core.apps.resize(2);
  core.apps[0].id = "a";
  core.apps[1].id = "b";
  // Only the calls matter here, so the snapshot itself is dropped. The two ids must reach
  // core_app_statuses in one call, in the order of the apps.
  collect();
  const std::vector<std::string> want = {
      "core_paths",
      "core_config_get",
      "core_apps",
      "core_app_statuses(a,b)",
      "core_install_progress",
      "core_installing",
      "core_catalogue",
      "core_service_state",
      "core_consent_accepted",
      "core_deps",
      "core_manual_model_info",
      "core_manifest_value",
      "core_preparing",
      "core_install_outcome",
      "core_pending_logs",
      "core_manager_update_status",
      "list_volumes",
      "core_storage(false)",
      "core_migrate",
      "core_varo_status",
      "core_manager_gate",
      "core_ban_status",
      "core_key_statuses",
      "core_precision",
  };
  // Comparing the whole list also catches a getter that is asked twice or one that was added.
  EXPECT_EQ(core.calls(), want);
  // Without apps the statuses are not asked for.
  core.apps.clear();
  // Without this the call recorded by the first collection would still be counted below.
  core.clear_calls();
  collect();
  EXPECT_EQ(core.count("core_app_statuses"), 0u);
}

// A file is taken only with a non-empty text as detail and an age from 0 to 1800 whole seconds:
// 1800.9 s is cut to 1800 and passes, 1801 s does not. A notice that a version is ready is dropped
// unless that version is newer than the running 1.0.37. Versions compare by number, since as text
// 1.0.9 would sort after 1.0.37. A ready notice without a version, or a version without the
// notice, is kept.
TEST_F(SnapshotTest, ActivityFileRules) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Row {
    const char* name;
    std::string json;
    milliseconds age;
    bool taken;
    std::uint64_t age_secs = 0;
  } rows[] = {
      {"no detail", R"({"phase":"idle"})", seconds(5), false},
      {"empty detail", R"({"phase":"idle","detail":""})", seconds(5), false},
      {"detail not a text", R"({"phase":"idle","detail":3})", seconds(5), false},
      {"not an object", R"(["detail"])", seconds(5), false},
      {"not json", R"(detail)", seconds(5), false},
      {"1800.9 s", R"({"phase":"p","detail":"d"})", milliseconds(1'800'900), true, 1800},
      {"1801 s", R"({"phase":"p","detail":"d"})", seconds(1801), false},
      {"future", R"({"phase":"p","detail":"d"})", seconds(-10), false},
      {"own version ready", R"({"phase":"p","detail":"新版本 1.0.37 已下好"})", seconds(1), false},
      {"older ready", R"({"phase":"p","detail":"新版本 1.0.9 已下好"})", seconds(1), false},
      {"newer ready",
       R"({"phase":"p","detail":"新版本 1.0.38 已下好，点界面顶上的「用新版本」就换过去"})",
       seconds(1), true, 1},
      {"ready without version", R"({"phase":"p","detail":"新版本已下好"})", seconds(1), true, 1},
      {"version without ready", R"({"phase":"p","detail":"在装 1.0.1"})", seconds(1), true, 1},
  };
  for (const auto& r : rows) {
    write_activity(r.json, r.age);
    const StatusSnapshot s = collect();
    if (r.taken) {
      EXPECT_EQ(s.activity_age_secs, r.age_secs) << r.name;
      EXPECT_EQ(s.activity_phase, "p") << r.name;
      EXPECT_FALSE(s.activity_detail.empty()) << r.name;
    } else {
      // A refused file leaves nothing behind: its phase is dropped along with the detail, even
      // where the phase itself was readable.
      EXPECT_FALSE(s.activity_age_secs.has_value()) << r.name;
      EXPECT_EQ(s.activity_phase, "") << r.name;
      EXPECT_EQ(s.activity_detail, "") << r.name;
      EXPECT_FALSE(s.activity_next_try.has_value()) << r.name;
    }
  }
  EXPECT_TRUE(plog.events().empty());  // the activity file is read without logging
}

// Each member is judged by itself, so a bad attempt does not cost a good next_try. The attempt
// must be a whole number from 0 that fits 32 bits: 2.5 gives 0, not 2, and 4294967296 is one too
// many. next_try is signed, so -7 is kept, while a fraction or a text leaves it unset.
TEST_F(SnapshotTest, ActivityAttemptAndNextTry) {
  struct Row {
    const char* members;
    std::uint32_t attempt;
    std::optional<std::int64_t> next_try;
  } rows[] = {
      {R"("attempt":3,"next_try":1700000000)", 3, 1700000000},
      {R"("attempt":-1,"next_try":1.5)", 0, std::nullopt},
      {R"("attempt":2.5,"next_try":"1700000000")", 0, std::nullopt},
      {R"("attempt":"3","next_try":-7)", 0, -7},
      {R"("attempt":4294967296)", 0, std::nullopt},
  };
  for (const auto& r : rows) {
    // The doubled braces are how fmt writes literal ones; the single pair takes the row's members.
    write_activity(fmt::format(R"({{"phase":"wait","detail":"d",{}}})", r.members),
                   std::chrono::seconds(1));
    const StatusSnapshot s = collect();
    EXPECT_EQ(s.activity_attempt, r.attempt) << r.members;
    EXPECT_EQ(s.activity_next_try, r.next_try) << r.members;
  }
}

// The service state says neither installed nor running in all the rows, so a true can come only
// from the file. A last write less than an hour old raises both flags: 3599 s does, 3600 s does
// not, and neither does a time ahead of the clock. This hour is separate from the 1800 s limit on
// showing the detail.
TEST_F(SnapshotTest, RecentActivityMeansTheServiceRuns) {
  using std::chrono::minutes;
  core.service_state_json = R"({"installed":false,"running":false,"version":"1.0.37"})";
  struct Row {
    const char* name;
    std::chrono::seconds age;
    bool running;
  } rows[] = {
      {"10 min", minutes(10), true},
      {"59:59", std::chrono::seconds(3599), true},
      {"1 h", std::chrono::seconds(3600), false},
      {"2 h", minutes(120), false},
      {"future", std::chrono::seconds(-30), false},
  };
  for (const auto& r : rows) {
    write_activity(R"({"phase":"p"})", r.age);  // no detail: the rule looks only at the time
    const StatusSnapshot s = collect();
    EXPECT_EQ(s.service.running, r.running) << r.name;
    EXPECT_EQ(s.service.installed, r.running) << r.name;
  }
  // With no file there is no recent write, and the service state stands as reported.
  fs::remove(activity_file());
  EXPECT_FALSE(collect().service.running);
  // A running service keeps what the service state says about being installed.
  core.service_state_json = R"({"installed":false,"running":true})";
  write_activity(R"({"phase":"p"})", minutes(1));
  EXPECT_FALSE(collect().service.installed);
}

// The poll keeps its readers from one collection to the next: the activity file is read
// again only when its identity, size or last-write time changed, however it was changed.
TEST_F(SnapshotTest, TheActivityFileIsReadAgainOnlyWhenItsStampChanged) {
  SnapshotReaders readers;
  const auto written = clock.wall - std::chrono::seconds(5);
  // Gives a file the same last-write time as the first version, so that the time cannot be what
  // reveals the change.
  const auto stamp_time = [&](const fs::path& f) {
    fs::last_write_time(f, std::chrono::file_clock::from_sys(written));
  };
  // Each way of changing the file, with the detail the next collection must show.
  struct Change {
    const char* how;
    std::function<void()> change;
    const char* detail;
  } changes[] = {
      {"replaced by rename, same size and time",
       [&] {
         // Writing beside the file and renaming over it gives a new identity. BBBB is as long as
         // AAAA and the time is set before the rename, which keeps it, so identity is the only
         // difference left.
         const fs::path next = activity_file().string() + ".new";
         zyv::testing::write_text(next, R"({"detail":"BBBB"})");
         stamp_time(next);
         fs::rename(next, activity_file());
       },
       "BBBB"},
      {"rewritten in place, same size, new time",
       [&] {
         zyv::testing::write_text(activity_file(), R"({"detail":"CCCC"})");
         fs::last_write_time(activity_file(),
                             std::chrono::file_clock::from_sys(written + std::chrono::seconds(1)));
       },
       "CCCC"},
      {"rewritten in place, new size, same time",
       [&] {
         zyv::testing::write_text(activity_file(), R"({"detail":"DDDDD"})");
         // Writing moved the time to the real now. Putting it back to the previous step's value
         // leaves the size, one byte more, as the only difference.
         fs::last_write_time(activity_file(),
                             std::chrono::file_clock::from_sys(written + std::chrono::seconds(1)));
       },
       "DDDDD"},
      // Nothing a replacing writer would do: the stamp stays, so the bytes are not read.
      {"rewritten in place, same size and time",
       [&] {
         zyv::testing::write_text(activity_file(), R"({"detail":"EEEEE"})");
         fs::last_write_time(activity_file(),
                             std::chrono::file_clock::from_sys(written + std::chrono::seconds(1)));
       },
       "DDDDD"},
  };
  zyv::testing::write_text(activity_file(), R"({"detail":"AAAA"})");
  stamp_time(activity_file());
  EXPECT_EQ(collect_snapshot(core, clock, readers).activity_detail, "AAAA");
  // The order matters: each change starts from the stamp the one before it left, so the rows
  // cannot be moved or run alone.
  for (const auto& c : changes) {
    c.change();
    EXPECT_EQ(collect_snapshot(core, clock, readers).activity_detail, c.detail) << c.how;
  }
  // Gone, then back with the old stamp: read again.
  fs::remove(activity_file());
  EXPECT_EQ(collect_snapshot(core, clock, readers).activity_detail, "");
  // FFFFF has the size and time of the last stamp, and the file system may even hand out the old
  // identity again. Had the reader kept its memory across the removal, it could answer DDDDD here.
  zyv::testing::write_text(activity_file(), R"({"detail":"FFFFF"})");
  fs::last_write_time(activity_file(),
                      std::chrono::file_clock::from_sys(written + std::chrono::seconds(1)));
  EXPECT_EQ(collect_snapshot(core, clock, readers).activity_detail, "FFFFF");
}

// What depends on the clock follows it while the file stays as it is.
TEST_F(SnapshotTest, TheActivitysAgeFollowsTheClockWhileTheFileStays) {
  SnapshotReaders readers;
  core.service_state_json = R"({"installed":false,"running":false})";
  write_activity(R"({"phase":"p","detail":"d"})", std::chrono::seconds(10));
  // Kept to show at the end that the file did not change, so every difference between the steps
  // comes from the clock.
  const auto stamp = file_stamp(activity_file());
  struct Step {
    std::chrono::seconds later;  // since the last step
    std::optional<std::uint64_t> age;
    bool running;
  } steps[] = {
      {std::chrono::seconds(0), 10, true},
      {std::chrono::seconds(5), 15, true},
      {std::chrono::seconds(1785), 1800, true},
      {std::chrono::seconds(1), std::nullopt, true},  // 1801 s: no longer taken
      {std::chrono::seconds(1798), std::nullopt, true},
      {std::chrono::seconds(1), std::nullopt, false},  // an hour: the service state holds
  };
  // The steps add up, starting from a file 10 s old: 10, 15, 1800, 1801, 3599 and 3600 s. The
  // detail goes at 1801 s and the running flag at 3600 s, so between them the service counts as
  // running with no activity shown.
  for (const auto& st : steps) {
    clock.advance(st.later);
    const StatusSnapshot s = collect_snapshot(core, clock, readers);
    EXPECT_EQ(s.activity_age_secs, st.age) << st.later.count();
    EXPECT_EQ(s.activity_detail, st.age ? "d" : "") << st.later.count();
    EXPECT_EQ(s.service.running, st.running) << st.later.count();
  }
  EXPECT_EQ(file_stamp(activity_file()), stamp);
}

// The service's activity file refuses nesting past 64 levels like any unreadable text, and a
// catalogue that deep is one the core does not hold; up to the limit they read.
TEST_F(SnapshotTest, ReadersRefuseNestingPastTheLimit) {
  // 64 is the last depth accepted and 65 the first refused. 100000 would exhaust the stack of a
  // parser that recursed without a limit.
  for (int levels : {64, 65, 100000}) {
    SCOPED_TRACE(levels);
    const std::string deep = zyv::testing::nested_arrays(levels - 1);  // inside one object
    // The deep part sits in a member that nothing else here uses, yet the whole text is refused
    // and the phase goes with it.
    write_activity(R"({"phase":"p","detail":"d","x":)" + deep + "}", std::chrono::seconds(1));
    core.manifest_value = R"({"models":[{"id":"m"}],"x":)" + deep + "}";
    const StatusSnapshot s = collect();
    EXPECT_EQ(s.activity_phase, levels <= 64 ? "p" : "");
    EXPECT_EQ(s.models.size(), levels <= 64 ? 1u : 0u);
  }
}

TEST_F(SnapshotTest, NoStateFolderMeansNoActivity) {
  // This clears the root as well as the state folder, which is why data_root is empty too.
  core.paths = {};
  const StatusSnapshot s = collect();
  EXPECT_FALSE(s.activity_age_secs.has_value());
  EXPECT_EQ(s.data_root, "");
}

TEST_F(SnapshotTest, ModelRows) {
  // The true in an entry is what sets the first flag of a row: both b rows have it, while x is
  // listed with false and stays unset.
  core.config.deps = {install::DepEntry{"model:b", "", true, ""},
                      install::DepEntry{"model:x", "", false, ""}};
  // A text id is used even when empty, and an empty one drops the row, so "named" is missing from
  // the result. An absent id or one that is a number falls back to the name, giving x and z. A
  // missing version becomes 1.0 but an empty one stays empty. A size of 0 is replaced by the sum
  // of the files, 10 + 5 = 15, while a keeps its own 7. Files given as an object are counted by
  // member.
  core.manifest_value = R"({"models":[
      {"id":"", "name":"named"},
      {"name":"x"},
      {"id":"only"},
      {"id":"b","size":0,"files":[{"size":10},{"size":5}],"version":"","download_url":"u"},
      {"id":"a","size":7,"files":{"f1":{"size":10}},"url":null},
      {"id":"b","url":"http://m/b","download_url":""},
      {"id":5,"name":"z"},
      "not an object"
  ]})";
  const StatusSnapshot s = collect();
  // Rows come out ordered by id, and both rows named b are kept, in catalogue order. The last flag
  // is set on the rows that give neither files nor a link.
  const std::vector<ModelRow> want = {
      {"a", "1.0", "", 7, 1, false, false}, {"b", "", "u", 15, 2, true, false},
      {"b", "1.0", "", 0, 0, true, false},  {"only", "1.0", "", 0, 0, false, true},
      {"x", "1.0", "", 0, 0, false, true},  {"z", "1.0", "", 0, 0, false, true},
  };
  EXPECT_EQ(s.models, want);
  // A text that is empty, broken or of the wrong shape gives no rows.
  for (const char* text : {"", "nope", "[]", R"({"models":{}})"}) {
    core.manifest_value = text;
    EXPECT_TRUE(collect().models.empty()) << text;
  }
  EXPECT_TRUE(plog.events().empty());  // the catalogue text is parsed without logging
}

// The bytes already here are total minus pending, held between 0 and the total: 100 and 30 give
// 70, while 250 pending gives 0 instead of wrapping round, and the 250 is still shown. A negative
// pending count is read as 0. The ready flag is passed on as it came.
TEST_F(SnapshotTest, DownloadSummary) {
  struct Row {
    CatalogueSummary in;
    std::uint64_t total, have, pending;
    bool ready;
  } rows[] = {
      {{100, 30, false}, 100, 70, 30, false},  {{100, 0, true}, 100, 100, 0, true},
      {{100, 250, false}, 100, 0, 250, false}, {{100, -5, true}, 100, 100, 0, true},
      {{0, 0, false}, 0, 0, 0, false},
  };
  for (const auto& r : rows) {
    core.catalogue = r.in;
    const StatusSnapshot s = collect();
    EXPECT_EQ(s.plan_total_bytes, r.total);
    EXPECT_EQ(s.plan_have_bytes, r.have) << r.in.pending_bytes;
    EXPECT_EQ(s.plan_pending_bytes, r.pending);
    EXPECT_EQ(s.plan_ready, r.ready);
  }
}

// The service state handed over as a value reads as its text did, bytes that are not UTF-8
// included.
TEST(ServiceViewOfAValue, ReadsAsItsText) {
  const Json report = {{"deploy_dir", std::string("/opt/\xff\xfezyv")},
                       {"version", "1.0.37"},
                       {"installed", true},
                       {"sync_started_at", 17}};
  // The default dump throws on bytes that are not UTF-8; the replace handler writes U+FFFD for
  // them instead.
  const std::string text = report.dump(-1, ' ', false, Json::error_handler_t::replace);
  EXPECT_EQ(service_view(report), service_view(Json::parse(text)));
  // Each of the two bad bytes becomes its own replacement character, three bytes long in UTF-8.
  EXPECT_EQ(service_view(report).deploy_dir, "/opt/\xEF\xBF\xBD\xEF\xBF\xBDzyv");
  EXPECT_TRUE(service_view(report).installed);
  EXPECT_EQ(service_view(report).sync_started_at, 17);
}

TEST_F(SnapshotTest, LabelledPartsAreReadLeniently) {
  // A member of the wrong type falls back to its default alone: syncing as a text reads as false
  // and pending_version as a number reads as empty, while the members around them keep their
  // values.
  core.service_state_json =
      R"({"installed":true,"running":true,"version":"1.0.37","manager_version":"1.0.37",)"
      R"("sync_state":"failed","sync_started_at":17,"syncing":"yes","pending_version":5})";
  core.storage_json =
      R"({"ok":true,"drive":"/","free_bytes":10,"usage":[{"name":"apps","bytes":4,"exists":true},7],"error":"慢"})";
  core.migrate_json = "搬家失败";
  core.varo_status = varo_result(true, "PASS");
  core.manager_gate = "禁止使用";
  core.keys_json = "{raw";
  core.precision_json = R"({"mode":"auto"})";
  const StatusSnapshot s = collect();
  EXPECT_TRUE(s.service.installed);
  EXPECT_EQ(s.service.sync_state, "failed");
  EXPECT_EQ(s.service.sync_started_at, 17);
  EXPECT_FALSE(s.service.syncing);
  EXPECT_EQ(s.service.pending_version, "");
  EXPECT_TRUE(s.storage.ok);
  EXPECT_EQ(s.storage.free_bytes, 10);
  // The 7 in the list is not an object, yet it keeps its place as an empty entry.
  EXPECT_EQ(s.storage.usage,
            (std::vector<UsageEntry>{{"apps", "", 4, 0, true}, {"", "", 0, 0, false}}));
  EXPECT_EQ(s.migrate, MigrateView{});
  EXPECT_TRUE(s.varo.present && s.varo.ok);
  EXPECT_EQ(s.manager_gate, "禁止使用");
  EXPECT_EQ(s.keys, KeyStatuses{});  // not JSON: no key counts as set
  EXPECT_EQ(s.precision, (PrecisionView{"auto", ""}));
  EXPECT_EQ(s.manager_version, "1.0.37");
  auto bad = plog.events("bad_json");
  // The count must stop the test, since the lines below index into the list. The order is that of
  // the collection, which asks for the migration before the keys.
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_TRUE(bad[0]["err"].get<std::string>().starts_with("migrate 解析失败："));
  EXPECT_TRUE(bad[1]["err"].get<std::string>().starts_with("keys_json 解析失败："));
  auto core_error = plog.events("core_error");
  // The storage part is ok and still carries an error text; the text alone is enough to be logged.
  ASSERT_EQ(core_error.size(), 1u);
  EXPECT_EQ(core_error[0]["what"], "storage");
}

}  // namespace
}  // namespace zyv::desktop::testing
