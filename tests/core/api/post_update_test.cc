// The clean-up after a manager update and the tracker reset of a new device id, on stores of
// their own (no core handle in the slot) and the tracker double.
#include <gmock/gmock.h>
#include <unistd.h>

#include "api/core/post_update.h"
#include "core/api/api_fixture.h"
#include "doubles/tracker/fake_tracker.h"
#include "log/crash.h"
#include "support/deep_json.h"

namespace zyv::testing {
namespace {

using ::testing::HasSubstr;
using namespace zyv::api;

constexpr std::size_t kMiB = 1024 * 1024;

// Opens stores on a private root. open() points the tracker at loopback port 9, where the tests
// expect no one to answer, so a stray reset stays on this machine.
class PostUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { isolate(env_, tmp_.path()); }
  // A store on a root whose settings are `settings` (written before the first opening, so
  // the device id is new).
  store::Store open_fresh(const Json& settings) {
    write_text(root() / "config" / "zyv_config.json", settings.dump());
    auto s = store::Store::open(root().string());
    EXPECT_TRUE(s) << s.error().full();
    return std::move(*s);
  }
  store::Store open() { return open_fresh(Json{{"udp.tracker", "http://127.0.0.1:9"}}); }
  fs::path root() const { return tmp_ / "data"; }
  TempDir tmp_;
  ScopedEnv env_;
};

// Without a marker, or with a blank one, there is no clean-up, no summary and no log. A blank
// marker is still deleted, so that it is not looked at again on later starts.
TEST_F(PostUpdateTest, MarkerCases) {
  store::Store s = open();
  write_text(s.downloads_dir / "keep.bin", "x");
  EXPECT_EQ(post_update_check(s, nullptr), std::nullopt) << "no marker";
  EXPECT_TRUE(fs::exists(s.downloads_dir / "keep.bin"));
  for (const char* blank : {"", "  \n\t "}) {
    write_text(s.state_dir / kPostUpdateMarker, blank);
    EXPECT_EQ(post_update_check(s, nullptr), std::nullopt);
    EXPECT_FALSE(fs::exists(s.state_dir / kPostUpdateMarker));
    EXPECT_TRUE(fs::exists(s.downloads_dir / "keep.bin"));
  }
  EXPECT_FALSE(fs::exists(s.state_dir / kPostUpdateLog));
}

TEST_F(PostUpdateTest, CleansDownloadsAndReportsWhatItFreed) {
  store::Store s = open();
  // The folder is emptied first so that exactly the three files below make up the reported size.
  fs::remove_all(s.downloads_dir);
  for (int i = 0; i < 3; ++i)
    write_text(s.downloads_dir / ("f" + std::to_string(i)), std::string(kMiB, 'a'));
  // The space and the line end around the version must be trimmed; otherwise they would turn up in
  // the summary.
  write_text(s.state_dir / kPostUpdateMarker, " 1.0.38\n");
  // The three files lie in one removed folder, which the summary counts as 1, while the size adds
  // up their content: 3 × 1 MiB = 3.0 MB.
  const std::string want =
      "更新到 1.0.38 后已强制清理：1 个文件 / 3.0 MB；已装记录已重置，部分配置（key "
      "等）可能需要重新设置";
  EXPECT_EQ(post_update_check(s, nullptr), std::optional<std::string>(want));
  EXPECT_FALSE(fs::exists(s.state_dir / kPostUpdateMarker));
  EXPECT_FALSE(fs::exists(s.downloads_dir));
  EXPECT_EQ(read_text(s.state_dir / kPostUpdateLog), want + "\n");
  // The line goes through the log redaction, which masks what follows the word "key".
  auto udp = log_lines(s.logs_dir, "udp.log");
  ASSERT_EQ(udp.size(), 1u);
  // rfind with position 0 only matches at the start, so this is a prefix test, and the expected
  // text is cut just before "key", where the masking sets in.
  EXPECT_EQ(udp[0].rfind("post_update_clean v1.0.38: " + want.substr(0, want.find("key")), 0), 0u)
      << udp[0];
  EXPECT_EQ(post_update_check(s, nullptr), std::nullopt) << "the marker is consumed once";
}

TEST_F(PostUpdateTest, LeftoversAtTheTopOnlyAndSharedFilesFreeNothing) {
  store::Store s = open();
  write_text(root() / ".install_abc", std::string(1000, 'x'));
  write_text(root() / "part.zyvpart" / "inner", std::string(500, 'y'));
  // A leftover inside the temporary folder goes with that folder: its 200 bytes count once and it
  // gets no entry of its own in removed.
  write_text(root() / ".zyvtmp" / ".install_1" / "f", std::string(200, 'z'));
  write_text(root() / "apps" / ".install_deep", "stay");
  write_text(root() / "apps" / "x.zyvpart", "stay");
  write_text(s.downloads_dir / "pack" / "shared.bin", std::string(kMiB, 's'));
  write_text(s.downloads_dir / "own.bin", std::string(300, 'o'));
  fs::create_directories(s.group_root / ".share" / "u");
  // The hard link gives the same data a second name outside the downloads, so deleting the first
  // name releases no disk space.
  ASSERT_EQ(::link((s.downloads_dir / "pack" / "shared.bin").c_str(),
                   (s.group_root / ".share" / "u" / "shared.bin").c_str()),
            0);

  CleanTally t = clean_download_caches(root());
  EXPECT_EQ(t.kept,
            (std::vector<std::string>{"config", "state", "logs", "apps", "deps", "models"}));
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.blocked, 0u);
  // The sum is 300 for own.bin, 200 for .zyvtmp, 1000 for .install_abc and 500 for part.zyvpart,
  // 2000 in all. Counting the linked file would add another 1,048,576.
  EXPECT_EQ(t.freed, 300u + 200u + 1000u + 500u) << "the linked pack file frees nothing";
  EXPECT_THAT(t.removed, ::testing::UnorderedElementsAre(s.downloads_dir.string(),
                                                         (root() / ".zyvtmp").string(),
                                                         (root() / ".install_abc").string(),
                                                         (root() / "part.zyvpart").string()));
  // Both names match the patterns for leftovers but lie one level down. Only the top of the root
  // is searched, so content inside the kept folders is not touched.
  EXPECT_TRUE(fs::exists(root() / "apps" / ".install_deep"));
  EXPECT_TRUE(fs::exists(root() / "apps" / "x.zyvpart"));
  EXPECT_EQ(read_text(s.group_root / ".share" / "u" / "shared.bin").size(), kMiB);
}

// With schema 1 in the settings file the clean-up drops the deps records from it; with schema 2
// the file must stay the same byte for byte.
TEST_F(PostUpdateTest, DependencyRecordsByTheFileSchema) {
  struct Case {
    int schema;
    bool cleared;
  };
  for (Case c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.schema);
    // Each case starts from an empty root, so the second store does not inherit files from the
    // first.
    fs::remove_all(root());
    store::Store s = open_fresh(Json{{"schema", c.schema},
                                     {"udp.tracker", "http://127.0.0.1:9"},
                                     {"deps", {{"ffmpeg", {{"version", "7.1"}}}}}});
    const std::string before = read_text(s.config_path);
    std::string summary = post_update_clean(s, "1.0.38", nullptr);
    EXPECT_THAT(summary, HasSubstr("已装记录已重置"));
    Json file = Json::parse(read_text(s.config_path));
    EXPECT_EQ(file.contains("deps"), !c.cleared);
    if (!c.cleared) {
      EXPECT_EQ(read_text(s.config_path), before);
    }
    EXPECT_TRUE(s.config.contains("deps")) << "the running settings are not changed";
    // Clearing the records must leave the other settings in the file alone, and the tracker
    // address stands in for those.
    EXPECT_EQ(file.value("udp.tracker", ""), "http://127.0.0.1:9");
  }
}

TEST_F(PostUpdateTest, TrackerResetRequestAndReplies) {
  test::FakeTracker tracker;
  tracker.set_reply("/reset", 200, R"({"ok":true,"dropped":3})");
  // The slashes at the end of the base are dropped before the path is added, so the request goes
  // to /reset and not to ///reset.
  auto r = tracker_reset(tracker.base() + "//", "dev-0123");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ((*r)["dropped"], 3);
  auto reqs = tracker.requests_to("/reset");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/reset?device=dev-0123");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].header("User-Agent"), "zyv-manager/1.0.0");
  EXPECT_FALSE(reqs[0].has_header("Content-Type")) << reqs[0].header("Content-Type");

  // The status code does not decide the result: a 500 with a JSON body is handed back like any
  // other reply.
  tracker.set_reply("/reset", 500, R"({"error":"later"})");
  auto e500 = tracker_reset(tracker.base(), "dev-0123");
  ASSERT_TRUE(e500);
  EXPECT_EQ((*e500)["error"], "later");

  // This one fails because the body is not JSON, again not because of its status.
  tracker.set_reply("/reset", 502, "<html><body>Bad gateway</body></html>");
  auto html = tracker_reset(tracker.base(), "dev-0123");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message, "tracker 返回不是 JSON");

  // An empty device id means there is nothing to reset: the call succeeds with null and sends no
  // request. The count stays at 3, from the 200, 500 and 502 replies above.
  auto none = tracker_reset(tracker.base(), "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  EXPECT_EQ(tracker.requests_to("/reset").size(), 3u);

  auto closed = tracker_reset("http://127.0.0.1:9/", "dev-1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "连不上 tracker http://127.0.0.1:9/reset?device=dev-1");
  EXPECT_FALSE(closed.error().causes.empty());
}

// The enclosing object is a level of its own, so 64 arrays inside it make 65 and are refused,
// while 63 make exactly 64 and still pass.
TEST_F(PostUpdateTest, TrackerResetRefusesRepliesNestedPastTheLimit) {
  test::FakeTracker tracker;
  tracker.set_reply("/reset", 200, R"({"ok":true,"x":)" + zyv::testing::nested_arrays(64) + "}");
  auto deep = tracker_reset(tracker.base(), "dev-0123");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().full(), "tracker 返回不是 JSON: 嵌套超过 64 层");
  tracker.set_reply("/reset", 200, R"({"ok":true,"x":)" + zyv::testing::nested_arrays(63) + "}");
  EXPECT_TRUE(tracker_reset(tracker.base(), "dev-0123"));
}

// Takes the store by value, so a test that passes its own store as it is keeps a copy to read
// paths and the device id from. The handle goes to the caller and is not installed as the global
// one.
state::CoreHandlePtr handle_for(store::Store s) {
  return std::make_shared<state::CoreHandle>(state::core_state_new(std::move(s)));
}

// Covers both jobs of the thread function in one call: the clean-up asked for by the marker, and
// the reset for a new device id. They are logged in that order.
TEST_F(PostUpdateTest, ThreadCleansThenResetsTheNewDevice) {
  test::FakeTracker tracker;
  tracker.set_reply("/reset", 500, R"({"reset":true})");
  store::Store s = open_fresh(Json{{"udp.tracker", tracker.base()}});
  // The reset depends on this flag, which is set when the opening created the device id; the
  // reopened store at the end has it false and sends nothing.
  ASSERT_TRUE(s.fresh);
  write_text(s.state_dir / kPostUpdateMarker, "1.0.38");
  auto core = handle_for(s);
  post_update_thread(core);
  auto evs = events(s.logs_dir);
  std::vector<Json> mine;
  // Events of other categories are left out, so the two entries can be checked by position.
  for (auto& e : evs)
    if (e.value("cat", "") == "download") mine.push_back(e);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["ev"], "post_update_clean");
  EXPECT_THAT(mine[0].value("msg", ""), HasSubstr("更新到 1.0.38 后已强制清理"));
  EXPECT_EQ(mine[1]["ev"], "data_root_reset");
  EXPECT_EQ(mine[1]["tracker"], tracker.base());
  EXPECT_EQ(mine[1]["reply"], Json({{"reset", true}}));
  ASSERT_EQ(tracker.requests_to("/reset").size(), 1u);
  EXPECT_EQ(tracker.requests_to("/reset")[0].target, "/reset?device=" + s.device_id);
  // The running flag must be down again once the function returns, or the core would go on
  // reporting a clean-up that has ended.
  EXPECT_FALSE(core->with([](state::CoreState& st) { return st.post_update_running; }));

  // The same root opened again keeps its device id: no second reset.
  auto again = store::Store::open(root().string());
  ASSERT_TRUE(again && !again->fresh);
  post_update_thread(handle_for(std::move(*again)));
  EXPECT_EQ(tracker.requests_to("/reset").size(), 1u);
}

// A reset that fails is not allowed to stop anything or to enter the event log: it leaves one line
// on standard error with the cause in it.
TEST_F(PostUpdateTest, FailedResetsGoToStandardErrorOnly) {
  test::FakeTracker tracker;
  tracker.set_reply("/reset", 200, "<html>hi</html>");
  struct Case {
    std::string base;
    std::string says;
  };
  for (const Case& c :
       {Case{tracker.base(), "tracker 返回不是 JSON"},
        Case{"http://127.0.0.1:9", "连不上 tracker http://127.0.0.1:9/reset?device="}}) {
    SCOPED_TRACE(c.base);
    // Removing the root gives each case a new device id. On a root kept from the case before, no
    // reset would be tried and nothing would be printed.
    fs::remove_all(root());
    store::Store s = open_fresh(Json{{"udp.tracker", c.base}});
    ::testing::internal::CaptureStderr();
    post_update_thread(handle_for(s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("上报重置失败（不影响使用）: ", 0), 0u) << err;
    EXPECT_THAT(err, HasSubstr(c.says));
    EXPECT_EQ(err.back(), '\n');
    for (auto& e : events(s.logs_dir)) EXPECT_NE(e.value("ev", ""), "data_root_reset");
  }
}

// A running install may still need the downloads, so the clean-up steps back and leaves both them
// and the marker. The marker is what lets the later call, made once the flag is down, do the work
// after all.
TEST_F(PostUpdateTest, SkippedWhileAnInstallRunsAndTheMarkerStays) {
  store::Store s = open();
  write_text(s.state_dir / kPostUpdateMarker, "1.0.38");
  write_text(s.downloads_dir / "f", "x");
  auto core = handle_for(s);
  core->with([](state::CoreState& st) { st.installing = true; });
  post_update_thread(core);
  EXPECT_TRUE(fs::exists(s.state_dir / kPostUpdateMarker));
  EXPECT_TRUE(fs::exists(s.downloads_dir / "f"));
  core->with([](state::CoreState& st) { st.installing = false; });
  post_update_thread(core);
  EXPECT_FALSE(fs::exists(s.state_dir / kPostUpdateMarker));
  EXPECT_FALSE(fs::exists(s.downloads_dir / "f"));
}

}  // namespace
}  // namespace zyv::testing
