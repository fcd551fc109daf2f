// The update cycle: pending.json, the staged-update ends, the catalogue's ends, and the
// installing passes against the mirror double through the real engine.
#include "service_host/cycle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "catalogue/reading.h"
#include "core/install_job/fixture.h"
#include "core/service/cycle_fixture.h"
#include "log/crash.h"
#include "selfupdate/manager_update.h"
#include "service_host/activity.h"
#include "service_protocol/activity_record.h"
#include "support/deep_json.h"
#include "util/json_io.h"
#include "util/program_dir.h"
#include "zyv/platform/fs.h"

namespace zyv::service {
namespace {

namespace fs = std::filesystem;
using zyv::testing::log_lines;
using zyv::testing::read_text;
using zyv::testing::write_text;

TEST_F(Cycle, PendingMarkerRows) {
  const std::string stage_path = (tmp_ / "stage").string();
  struct Row {
    std::string text;
    bool kept;
    std::string reason;  // manager.log, empty when none
  } rows[] = {
      {Json{{"version", "1.0.37"}, {"stage_dir", stage_path}}.dump(), false,
       "丢弃待装包：版本 1.0.37 不比当前 1.0.37 新"},
      {Json{{"version", "1.0.38"}}.dump(), false, "丢弃待装包：暂存目录里没有管理器 exe（）"},
      {Json{{"version", ""}}.dump(), false, "丢弃待装包：版本号是空的"},
      {"not json {", true, ""},
      {Json{{"version", "1.0.38"}, {"stage_dir", stage_path}}.dump(), true, ""},
  };
  for (const auto& r : rows) {
    fs::remove_all(store_.logs_dir / "manager.log");
    stage(r.text);
    auto p = read_pending_update(services_, store_);
    EXPECT_EQ(fs::exists(marker()), r.kept) << r.text;
    auto lines = log_lines(store_.logs_dir, "manager.log");
    if (r.reason.empty()) {
      EXPECT_TRUE(lines.empty()) << r.text;
    } else {
      ASSERT_EQ(lines.size(), 1u) << r.text;
      EXPECT_EQ(lines[0], r.reason);
    }
    EXPECT_EQ(p.has_value(), r.kept && r.text.front() == '{') << r.text;
  }
}

// The service's own records refuse nesting past 64 levels like any unreadable text: the
// staged update is not taken (its marker stays) and a failed record starts no back-off.
TEST_F(Cycle, RecordsNestedPastTheLimitAreUnreadable) {
  const std::string stage_path = (tmp_ / "stage").string();
  auto with_deep = [](Json record, int levels) {
    std::string text = record.dump();
    text.pop_back();  // the object's "}"; the object is one level
    return text + ",\"x\":" + zyv::testing::nested_arrays(levels - 1) + "}";
  };
  for (int levels : {64, 65, 100000}) {
    SCOPED_TRACE(levels);
    stage(with_deep(Json{{"version", "1.0.38"}, {"stage_dir", stage_path}}, levels));
    EXPECT_EQ(read_pending_update(services_, store_).has_value(), levels <= 64);
    EXPECT_TRUE(fs::exists(marker()));
    auto wait = choose_wait(
        with_deep(Json{{"at", "x"}, {"detail", "网络断了"}, {"phase", "failed"}}, levels), 0, 1000);
    EXPECT_EQ(wait.backoff_record.has_value(), levels <= 64);
  }
}

TEST_F(Cycle, StagedUpdateWaitsWhileProgramsRun) {
  const std::string valid =
      Json{{"version", "1.0.38"}, {"stage_dir", (tmp_ / "stage").string()}}.dump();
  stage(valid);
  running_ = {"bash", "ZYVDESK"};
  update_cycle(services_, store_);
  EXPECT_EQ(activity()["phase"], "waiting");
  EXPECT_EQ(activity()["detail"], "新版本 1.0.38 已下好，点界面顶上的「用新版本」就换过去");
  EXPECT_EQ(fetches_, 0);

  running_ = {"bash"};
  under_root_ = {"demo_app", "other"};
  update_cycle(services_, store_);
  EXPECT_EQ(
      activity()["detail"],
      "新版本 1.0.38 已下好，但 demo_app、other 正在运行；关掉它之后点界面顶上的「用新版本」");
  EXPECT_EQ(fetches_, 0);

  under_root_.clear();
  update_cycle(services_, store_);
  EXPECT_EQ(activity()["phase"], "waiting");
  EXPECT_TRUE(fs::exists(marker()));
  auto lines = log_lines(store_.logs_dir, "service.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "更新包 1.0.38 已就绪（" + (tmp_ / "stage").string() + "），等用户点「用新版本」");
  EXPECT_EQ(fetches_, 0);
}

TEST_F(Cycle, UnreachableCatalogueIsOffline) {
  update_cycle(services_, store_);
  EXPECT_EQ(activity()["phase"], "offline");
  EXPECT_EQ(activity()["detail"],
            "暂时连不上下载服务器（网络慢或被占用），45 秒后自动重试，不用你点");
  EXPECT_EQ(choose_wait(read_text(store_.state_dir / "service_activity.json"), 2, 0).seconds, 45u);
}

// A cycle that installs nothing still clears what a killed service left half-written: the
// temporary files of its atomic writes; those of a live process stay.
TEST_F(Cycle, EveryCycleRemovesTheTemporaryFilesOfADeadService) {
  platform::SpawnOptions o;
  o.program = "true";
  auto ended = platform::spawn(o);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->wait());
  const fs::path dead = store_.state_dir / fmt::format("service_activity.tmp{}", ended->pid());
  const fs::path own = store_.state_dir / fmt::format("layout.tmp{}", ::getpid());
  write_text(dead, "{");
  write_text(own, "1");
  update_cycle(services_, store_);
  EXPECT_EQ(activity()["phase"], "offline");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(own));
}

TEST_F(Cycle, LayoutRevTable) {
  struct Row {
    Json value;
    std::int64_t rev;
  } rows[] = {{2.5, 1}, {"3", 1}, {-4, -4}, {7, 7}, {Json(), 1}, {18446744073709551615ull, 1}};
  for (const auto& r : rows) {
    Json cat = Json::object();
    if (!r.value.is_null()) cat["layout_rev"] = r.value;
    EXPECT_EQ(catalogue::catalogue_layout_rev(catalogue::Catalogue(cat)), r.rev) << r.value.dump();
  }
  ASSERT_TRUE(write_layout_rev(store_, 7));
  EXPECT_EQ(read_text(store_.state_dir / "layout.txt"), "7");
}

TEST_F(Cycle, CorruptModelFailsAndKeepsFinishedOnes) {
  Published pub;
  pub.set = zyv::testing::CatalogueSet::build(tmp_ / "work", "1.0.0");
  pub.set.serve(pub.mirror);
  catalogue_ = pub.catalogue(3, true);
  update_cycle(services_, store_);
  EXPECT_EQ(activity()["phase"], "failed");
  EXPECT_TRUE(activity()["detail"].get<std::string>().starts_with("准备失败：")) << activity();
  EXPECT_FALSE(fs::exists(store_.state_dir / "layout.txt"));
  auto reopened = store::Store::open(store_.root.string());
  ASSERT_TRUE(reopened);
  int recorded = 0;
  for (int i = 0; i < 2; ++i)
    recorded += reopened->dep_recorded("model:mod" + std::to_string(i), "1.0", "") ? 1 : 0;
  EXPECT_EQ(recorded, 2);  // the two good ones stay recorded
}

TEST_F(Cycle, RunningApplicationIsSkipped) {
  Published pub;
  pub.set = zyv::testing::CatalogueSet::build(tmp_ / "work", "1.0.0");
  pub.set.serve(pub.mirror);
  catalogue_ = pub.catalogue(0);
  running_ = {"demo_app.exe"};
  write_service_activity(store_, "checking", "正在检查更新");
  auto ids = apps_pass(services_, store_, catalogue::Catalogue(*catalogue_));
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(activity()["phase"], "checking");  // no phase change
  auto lines = log_lines(store_.logs_dir, "service.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "自动装跳过 demo 1.0.0：demo_app.exe 正在运行，等它退出");
}

// The process table is read once for the entries of a pass, and again only after an install:
// not once per entry.
TEST_F(Cycle, ThePassReadsTheProcessTableOnceAndAfterEachInstall) {
  Published pub;
  pub.set = zyv::testing::CatalogueSet::build(tmp_ / "work", "1.0.0");
  pub.set.serve(pub.mirror);
  Json cat = pub.catalogue(0);
  const Json demo = cat["apps"][0];
  for (const char* id : {"busy1", "busy2", "busy3"}) {
    Json e = demo;
    e["id"] = id;
    e["install_dir"] = id;
    e["exe"] = "busy.exe";
    cat["apps"].push_back(e);
  }
  running_ = {"busy.exe"};
  int reads = 0;
  services_.process_table = [&] {
    ++reads;
    return std::vector{process("busy.exe", "busy.exe")};
  };
  Json busy_only = cat;
  busy_only["apps"].erase(0);
  EXPECT_TRUE(apps_pass(services_, store_, catalogue::Catalogue(busy_only)).empty());
  EXPECT_EQ(reads, 1);

  reads = 0;
  EXPECT_EQ(apps_pass(services_, store_, catalogue::Catalogue(cat)),
            std::vector<std::string>{"demo"});
  EXPECT_EQ(reads, 2);  // before the install of "demo", and once after it
  auto lines = log_lines(store_.logs_dir, "service.log");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("自动装跳过 busy"); }),
            6);
}

// An application whose mirror sends its headers and then nothing: the attempt ends after the
// stall limit, and while it waits both the progress file and the activity record are written
// again, so neither the window nor another process takes the install for a dead one.
TEST_F(Cycle, StalledDownloadKeepsProgressAndActivityFresh) {
  Published pub;
  pub.set = zyv::testing::CatalogueSet::build(tmp_ / "work", "1.0.0");
  pub.set.serve(pub.mirror);
  catalogue_ = pub.catalogue(0);
  pub.mirror.set_fault("/apps/demo-1.0.0.zip", {.stall_after = 0, .stall_ms = 8000});
  CycleTimings& t = services_.timings;
  t.engine.stall_limit = std::chrono::seconds(3);
  t.engine.attempt_limit = 1;
  t.progress.keep_fresh = std::chrono::milliseconds(100);
  t.activity_refresh = std::chrono::milliseconds(100);

  const fs::path files[] = {store_.state_dir / "install_progress.json",
                            store_.state_dir / "service_activity.json"};
  std::atomic<bool> done{false};
  std::atomic<int> writes[2] = {0, 0};
  std::thread watch([&] {
    std::optional<std::uint64_t> seen[2];
    while (!done) {
      // Every write replaces the file: a new one is a new write.
      for (int i = 0; i < 2; ++i) {
        if (auto st = platform::link_status(files[i]); st && st->ino != seen[i]) {
          seen[i] = st->ino;
          ++writes[i];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto ids = apps_pass(services_, store_, catalogue::Catalogue(*catalogue_));
  const auto waited = std::chrono::steady_clock::now() - t0;
  done = true;
  watch.join();

  EXPECT_TRUE(ids.empty());
  EXPECT_GE(waited, std::chrono::seconds(3));
  EXPECT_LT(waited, std::chrono::seconds(7));
  // About once a second while it waited (curl looks in that often while nothing arrives).
  EXPECT_GE(writes[0].load(), 3);
  EXPECT_GE(writes[1].load(), 3);
  EXPECT_EQ(activity()["phase"], "installing");
  EXPECT_EQ(activity()["detail"], "正在准备 演示 1.0.0");
}

// A record of another phase, or another writer's, is never written over by the refresh.
TEST_F(Cycle, ActivityRefreshKeepsToBusyPhases) {
  struct Case {
    const char* phase;
    bool refreshed;
  };
  for (const Case& c : {Case{"installing", true}, Case{"downloading", true}, Case{"failed", false},
                        Case{"idle", false}}) {
    SCOPED_TRACE(c.phase);
    const fs::path file = store_.state_dir / "service_activity.json";
    write_text(file, util::dump_compact(Json{{"at", "old"}, {"detail", "细节"}, {"phase", c.phase}},
                                        JsonOrder::sorted));
    refresh_service_activity(store_);
    EXPECT_EQ(activity()["at"] != "old", c.refreshed);
    EXPECT_EQ(activity()["phase"], c.phase);
    EXPECT_EQ(activity()["detail"], "细节");
  }
}

// An id with control characters is refused by the install and written escaped: it cannot
// split its line of the log or forge another.
TEST_F(Cycle, ControlCharactersInIdsStayInTheirLine) {
  Published pub;
  pub.set = zyv::testing::CatalogueSet::build(tmp_ / "work", "1.0.0");
  pub.set.serve(pub.mirror);
  Json cat = pub.catalogue(0);
  cat["apps"][0]["id"] = "demo\n自动装 forged 9.9.9 → ok=true done\r";
  auto ids = apps_pass(services_, store_, catalogue::Catalogue(cat));
  EXPECT_TRUE(ids.empty());
  auto lines = log_lines(store_.logs_dir, "service.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "自动装 demo\\x0a自动装 forged 9.9.9 → ok=true done\\x0d 1.0.0 → ok=false 清单条目 id "))
      << lines[0];
}

TEST_F(Cycle, RunningCheckNamesTheWholeProgram) {
  struct Row {
    platform::ProcEntry running;
    std::string exe;
    bool found;
  };
  const std::vector<Row> rows = {
      {process("data.exe", "data.exe"), "a.exe", false},
      {process("a.exe", "a.exe"), "A.EXE", true},
      {process("a", "a"), "a.exe", true},
      {process("ba", "ba"), "a.exe", false},
      // A "#!" script: the program is the shell, the short name the script's.
      {process("dash", "demo_app.exe"), "demo_app.exe", true},
      {process("dash", "a_long_program_"), "a_long_program_name.exe", true},
      {process("", "zyvdesk"), "zyvdesk.exe", true},
      {process("zyvdesk", "zyvdesk"), "", false},
      {process("x.exe", "x.exe"), ".exe", false},
  };
  for (const auto& r : rows) {
    services_.process_table = [&] { return std::vector{r.running}; };
    EXPECT_EQ(is_process_running(services_, r.exe), r.found)
        << r.exe << " / " << r.running.exe_name;
  }
}

// The real process list: a "#!" application runs as its shell, under its own short name.
TEST_F(Cycle, RunningScriptApplicationIsSkipped) {
  Published pub;
  pub.set = zyv::testing::CatalogueSet::build(tmp_ / "work", "1.0.0");
  pub.set.serve(pub.mirror);
  catalogue_ = pub.catalogue(0);
  services_.process_table = saved_.process_table;
  const fs::path script = tmp_ / "bin" / "demo_app.exe";
  fs::create_directories(script.parent_path());
  write_text(script, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  fs::permissions(script, fs::perms::owner_all);
  platform::SpawnOptions o;
  o.program = script.string();
  o.new_session = true;
  auto child = platform::spawn(o);
  ASSERT_TRUE(child) << child.error().full();
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {
    for (const auto& e : platform::process_table()) seen = seen || e.comm == "demo_app.exe";
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen);
  auto ids = apps_pass(services_, store_, catalogue::Catalogue(*catalogue_));
  child->kill();
  child->wait(std::chrono::seconds(5));
  EXPECT_TRUE(ids.empty());
  auto lines = log_lines(store_.logs_dir, "service.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "自动装跳过 demo 1.0.0：demo_app.exe 正在运行，等它退出");
}

// A catalogue naming a newer manager: the package staged, the marker written, and nothing
// but the first applications pass in that cycle; a package that cannot be fetched fails.
TEST_F(Cycle, NewerManagerIsStagedAndEndsTheCycle) {
  services_.manifest_manager_version = saved_.manifest_manager_version;
  services_.manager_update_download = saved_.manager_update_download;
  const fs::path program_dir = tmp_ / "apps" / "zyvprog";
  fs::create_directories(program_dir);
  util::set_program_dir(program_dir);

  Published pub;
  pub.set = zyv::testing::CatalogueSet::build(tmp_ / "work", "1.0.0");
  pub.set.serve(pub.mirror);
  const std::string zip = zyv::testing::make_zip(tmp_ / "mz", {{"zyvdesk", "#!/bin/sh\n"}});
  pub.mirror.add_file("/mgr.zip", zip);
  Json cat = pub.catalogue(2);
  cat["manager"] = {{"version", "1.0.38"},
                    {"url", pub.mirror.url("/mgr.zip")},
                    {"sha256", util::sha256_hex(zip)},
                    {"size", zip.size()}};
  write_text(tmp_ / "catalogue.json", cat.dump());
  store_.config["website"] = (tmp_ / "catalogue.json").string();
  ASSERT_TRUE(store_.save_config());
  catalogue_ = cat;

  update_cycle(services_, store_);
  EXPECT_EQ(activity()["phase"], "waiting") << activity().dump();
  EXPECT_EQ(activity()["detail"], "新版本 1.0.38 已下好，点界面顶上的「用新版本」就换过去");
  auto marker_json = util::parse_json_strict(read_text(marker()));
  ASSERT_TRUE(marker_json);
  EXPECT_EQ((*marker_json)["version"], "1.0.38");
  EXPECT_TRUE(fs::exists(fs::path((*marker_json)["stage_dir"].get<std::string>()) / "zyvdesk"));
  EXPECT_TRUE((*marker_json)["at"].is_string());
  EXPECT_EQ(marker_json->size(), 3u);
  // The application came in the first pass; no model was touched.
  EXPECT_TRUE(store::Store::open(store_.root.string())->app_version("demo"));
  EXPECT_TRUE(pub.mirror.requests_for("/m0.bin").empty());

  // A failing package, once the marker is gone.
  fs::remove(marker());
  cat["manager"]["url"] = pub.mirror.url("/missing.zip");
  cat["manager"]["version"] = "1.0.39";
  write_text(tmp_ / "catalogue.json", cat.dump());
  catalogue_ = cat;
  update_cycle(services_, store_);
  EXPECT_EQ(activity()["phase"], "failed");
  const std::string detail = activity()["detail"];
  EXPECT_TRUE(detail.starts_with("更新包没下成：")) << detail;
  EXPECT_TRUE(detail.ends_with("（稍后自动重试，不用点按钮）")) << detail;
  EXPECT_FALSE(fs::exists(marker()));
  util::set_program_dir({});
}

// The real process list: a copy of /bin/sleep named zyvdesk holds a staged update back.
TEST_F(Cycle, RunningDesktopCopyIsFoundByName) {
  services_.process_table = saved_.process_table;
  fs::create_directories(tmp_ / "bin");
  fs::copy_file("/bin/sleep", tmp_ / "bin" / "zyvdesk");
  platform::SpawnOptions o;
  o.program = (tmp_ / "bin" / "zyvdesk").string();
  o.args = {"30"};
  auto child = platform::spawn(o);
  ASSERT_TRUE(child);
  EXPECT_TRUE(is_process_running(services_, "ZyvDesk.exe"));
  EXPECT_TRUE(is_process_running(services_, "zyvdesk"));
  EXPECT_FALSE(is_process_running(services_, "zyv_manager"));
  stage(Json{{"version", "1.0.38"}, {"stage_dir", (tmp_ / "stage").string()}}.dump());
  update_cycle(services_, store_);
  EXPECT_EQ(activity()["detail"], "新版本 1.0.38 已下好，点界面顶上的「用新版本」就换过去");
  EXPECT_EQ(fetches_, 0);
  child->kill();
  child->wait(std::chrono::seconds(5));
}

}  // namespace
}  // namespace zyv::service

namespace zyv::service {
namespace {

// The host's stop in the middle of a download of the cycle: the cycle ends at once, the
// activity says the service stopped in the phase a finished cycle leaves, the progress file
// stays as the download left it, and nothing is reported as failed.
TEST_F(Cycle, AStopEndsTheCycleIdleWithTheProgressAsItWas) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    int models;
    const char* stalled;
  } cases[] = {
      {"the models pass", 2, "/m0.bin"},
      {"the applications pass", 0, "/apps/demo-1.0.0.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Published pub;
    pub.set = zyv::testing::CatalogueSet::build(tmp_ / "work", "1.0.0");
    pub.set.serve(pub.mirror);
    Json cat = pub.catalogue(c.models);
    if (c.models > 0) cat["apps"] = Json::array();
    catalogue_ = cat;
    pub.mirror.set_fault(c.stalled, {.stall_after = 100, .stall_ms = 30000});
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread cycle([&] { update_cycle(services_, store_, stop); });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (pub.mirror.requests_for(c.stalled).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(pub.mirror.requests_for(c.stalled).empty());
    // Until the other model is in and the record rests: only the stalled download is left.
    std::string progress = read_text(store_.state_dir / "install_progress.json");
    for (auto rest = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - rest < 500ms &&
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      std::string now = read_text(store_.state_dir / "install_progress.json");
      if (now != progress) rest = std::chrono::steady_clock::now();
      progress = std::move(now);
    }
    const auto stopped_at = std::chrono::steady_clock::now();
    stop->store(true);
    cycle.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3s);
    EXPECT_EQ(activity()["phase"], "idle") << activity().dump();
    EXPECT_EQ(activity()["detail"], kStoppedDetail);
    EXPECT_EQ(read_text(store_.state_dir / "install_progress.json"), progress);
    for (const auto& e : zyv::testing::events(store_.logs_dir))
      EXPECT_NE(e.value("ev", ""), "install_fail") << e.dump();
    EXPECT_FALSE(store::Store::open(store_.root.string())->app_version("demo"));
    EXPECT_FALSE(fs::exists(store_.state_dir / "layout.txt"));
  }
}

}  // namespace
}  // namespace zyv::service
