/*
 * Runs the window's actions against a fake core and an executor stepped by hand, and checks the
 * status line, the log and the core calls. An action that goes through a chain logs act_start on
 * the UI side, calls the core in the background, then returns to the UI side to log act_end or
 * act_panic and show the result. Tests set the fake core's replies first, start the action, look
 * at the immediate state, and then let exec run the queued work. run_ui stops before the
 * background body, which lets a test act in between; run_ready carries the chain through.
 */
#include <gtest/gtest.h>

#include "desktop/desktop_support.h"

namespace zyv::desktop::testing {
namespace {

using std::chrono::milliseconds;

// Gives each test a window that has already done its first poll, with the core calls and log
// records of that poll put aside, so counts in the tests start from zero.
class ActionTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    make();
    exec.run_ready();  // the first poll cycle
    core.clear_calls();
    // events() reports from this mark on, so records written during start-up do not count.
    plog.set_mark();
  }
};

// A throw inside the core call must end in one act_panic record, a failed status line and a
// detailed panic record, without stopping later actions.
TEST_F(ActionTest, APanickingBodyIsRecordedAndTheWindowGoesOn) {
  core.throw_in = "core_prepare_now";
  // Moves the clock by 1234.9 ms just before the throw. The log must say 1234 ms, so the time is
  // cut and not rounded.
  core.before_throw = [this] { clock.advance(std::chrono::microseconds(1'234'900)); };
  app->prepare_now();
  // This text is set by the call itself, before any queued work has run.
  EXPECT_EQ(app->status_line, "已开始准备，进度会显示在上面的步骤里");
  exec.run_ready();
  auto starts = plog.events("act_start");
  ASSERT_EQ(starts.size(), 1u);
  const std::string label = starts[0]["at"];
  ASSERT_TRUE(label.starts_with("manager_app.cc:")) << label;
  // 15 is the length of "manager_app.cc:", so what follows must be the line number and, by the
  // next check, nothing but digits.
  EXPECT_GT(std::stoi(label.substr(15)), 0) << label;
  EXPECT_EQ(label.find_first_not_of("0123456789", 15), std::string::npos) << label;
  EXPECT_EQ(starts[0]["cat"], "ui");
  EXPECT_EQ(starts[0]["level"], "debug");
  auto panics = plog.events("act_panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["err"], label + " 执行 panic（1234 ms），现场在 panic.log");
  // A panicking action has act_panic in place of act_end; a start is not followed by both.
  EXPECT_EQ(plog.events("act_end").size(), 0u);
  EXPECT_EQ(app->status_line, "内部错误（已记入日志）：" + label);
  EXPECT_TRUE(app->status_failed);
  // Besides act_panic there is a general panic record, and panic.log holds the text of the
  // exception itself.
  EXPECT_EQ(plog.events("panic").size(), 1u);
  EXPECT_NE(plog.panic_log().find("fake core: core_prepare_now failed"), std::string::npos);
  // The window keeps working: the next action runs as usual.
  core.throw_in.clear();
  core.prepare_now_text = "已开始准备";
  app->prepare_now();
  exec.run_ready();
  EXPECT_EQ(app->status_line, "已开始准备");
  EXPECT_FALSE(app->status_failed);
  auto ends = plog.events("act_end");
  ASSERT_EQ(ends.size(), 1u);
  // The label names the place in the code, so the failed run and this one share it.
  EXPECT_EQ(ends[0]["at"], label);
  EXPECT_TRUE(ends[0]["ms"].is_number_unsigned());
}

// The hook moves the clock during the core call, between start and end. 2,999,999 microseconds
// must be logged as 2999, again without rounding up.
TEST_F(ActionTest, ElapsedTimeIsWholeMilliseconds) {
  core.on_call = [this](const std::string& c) {
    if (c == "core_service_sync") clock.advance(std::chrono::microseconds(2'999'999));
  };
  app->start_service_sync();
  exec.run_ready();
  auto ends = plog.events("act_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["ms"], 2999);
}

// A chain outlives its window: the core call already queued still runs and its end is logged, but
// there is no status line left to write to.
TEST_F(ActionTest, AResultAfterTheWindowIsGoneOnlyLogsTheEnd) {
  core.service_sync = "x";
  app->start_service_sync();
  exec.run_ui();  // act_start; the body waits
  std::weak_ptr<ManagerApp> weak = app;
  app.reset();
  // Proves that the waiting chain holds no owning reference to the window; otherwise reset() would
  // not destroy it.
  EXPECT_TRUE(weak.expired());
  exec.run_ready();
  EXPECT_EQ(plog.events("act_start").size(), 1u);
  EXPECT_EQ(plog.events("act_end").size(), 1u);
  EXPECT_EQ(core.count("core_service_sync"), 1u);
  // A panic after the window is gone: only the panic record.
  make();
  // The same sequence with a body that throws: the failure has to be logged although no window can
  // show it.
  core.throw_in = "core_service_sync";
  app->start_service_sync();
  exec.run_ui();
  app.reset();
  exec.run_ready();
  EXPECT_EQ(plog.events("act_panic").size(), 1u);
}

// Starts are not merged or refused while one is running. Both chains run in full with the same
// label, and the later result overwrites the earlier one.
TEST_F(ActionTest, TwoStartsRunTwoChainsAndTheLastResultWins) {
  int n = 0;
  // Changes the reply inside the call, so each run gets its own number and the final text shows
  // which came last.
  core.on_call = [&](const std::string& c) {
    if (c == "core_service_sync") core.service_sync = fmt::format("第 {} 次", ++n);
  };
  app->start_service_sync();
  app->start_service_sync();
  exec.run_ready();
  auto starts = plog.events("act_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["at"], starts[1]["at"]);
  EXPECT_EQ(core.count("core_service_sync"), 2u);
  EXPECT_EQ(plog.events("act_end").size(), 2u);
  EXPECT_EQ(app->status_line, "第 2 次");
}

// Labels come from source lines, so two actions sharing one starting point would be
// indistinguishable in the log.
TEST_F(ActionTest, EveryActionHasItsOwnFixedLabel) {
  std::vector<std::string> labels;
  // Moves the mark so that just this action's records are seen. An action that logs no start
  // yields an empty label, and two of those would show up as duplicates.
  auto label_of = [&](auto start) {
    plog.set_mark();
    start();
    exec.run_ready();
    auto s = plog.events("act_start");
    return s.empty() ? std::string() : s[0]["at"].get<std::string>();
  };
  labels.push_back(label_of([&] { app->start_service_sync(); }));
  labels.push_back(label_of([&] { app->prepare_now(); }));
  labels.push_back(label_of([&] { app->clean_space(); }));
  labels.push_back(label_of([&] { app->launch_app("a"); }));
  labels.push_back(label_of([&] { app->start_refresh_catalogue(); }));
  // unique() finds neighbouring duplicates, hence the sort.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(std::unique(labels.begin(), labels.end()), labels.end());
  // Started from two places in this test, yet the label is the same: it is the position inside the
  // action and not that of its caller.
  EXPECT_EQ(label_of([&] { app->start_service_sync(); }),
            label_of([&] { app->start_service_sync(); }));
}

// A default argument is evaluated at the call, so l holds the line of Loc::here() below.
// action_label must keep the bare file name and drop the folders.
TEST(ActionLabel, FileNameAndLine) {
  struct Loc {
    static std::source_location here(std::source_location l = std::source_location::current()) {
      return l;
    }
  };
  const auto l = Loc::here();
  EXPECT_EQ(action_label(l), fmt::format("actions_test.cc:{}", l.line()));
}

// --- results of the actions -------------------------------------------------------------------

TEST_F(ActionTest, CleanSpaceResults) {
  // The report is JSON text from the core. A missing blocked count is 0, negative numbers are
  // shown as 0, and ok must be a real true: the string "true" is a failure. Text that is not a
  // JSON object fails with an empty reason.
  struct Row {
    const char* report;
    const char* want;
    bool failed;
  } rows[] = {
      {R"({"ok":true,"freed":1536,"blocked":0})", "已清理，释放 1.5 KB", false},
      {R"({"ok":true,"freed":1536,"blocked":2})", "已清理，释放 1.5 KB（2 个文件正被使用，已跳过）",
       false},
      {R"({"ok":true,"freed":512})", "已清理，释放 512 B", false},
      {R"({"ok":true,"freed":-4,"blocked":-1})", "已清理，释放 0 B", false},
      {R"({"ok":true,"freed":5497558138880})", "已清理，释放 5.0 TB", false},
      {R"({"ok":false,"error":"x"})", "清理失败：x", true},
      {R"({"ok":"true","error":"y"})", "清理失败：y", true},
      {"not json", "清理失败：", true},
      {R"(["ok"])", "清理失败：", true},
  };
  for (const auto& r : rows) {
    core.clean_space_report = r.report;
    app->clean_space();
    EXPECT_EQ(app->status_line, "正在清理缓存与临时文件…");
    // Rows after a failed one check here that starting again clears the failure mark at once,
    // before the result is known.
    EXPECT_FALSE(app->status_failed);
    exec.run_ready();
    EXPECT_EQ(app->status_line, r.want) << r.report;
    EXPECT_EQ(app->status_failed, r.failed) << r.report;
  }
  // As in the status text, TB is the largest unit, so the number grows past 1024.
  EXPECT_EQ(size_text(1024ull * 1024 * 1024 * 1024 * 2048), "2048.0 TB");
}

// Fields holding nothing but white space are skipped. The rest are handed to the core and then
// saved once.
TEST_F(ActionTest, SaveSettingsSkipsBlankFields) {
  // Eight characters with its blanks, and len=8 below: blanks decide whether a field is skipped
  // but are not trimmed from the value.
  app->siliconflow_key_input = " sk-abc ";
  app->telecom_key_input = "   ";
  app->zhisheng_key_input = "";
  app->draft_folder_input = "\t";
  app->save_settings();
  exec.run_ready();
  EXPECT_EQ(core.calls(),
            (std::vector<std::string>{"core_set_api_keys(siliconflow,len=8)", "core_config_save"}));
  EXPECT_EQ(app->status_line, "设置已保存");
  EXPECT_FALSE(app->status_failed);
  // A saved key does not stay readable in its field; the draft folder is not a secret.
  EXPECT_EQ(app->siliconflow_key_input, "");
  // The skipped blank key field is emptied too, although nothing was stored from it.
  EXPECT_EQ(app->telecom_key_input, "");
  EXPECT_EQ(app->draft_folder_input, "\t");
  core.clear_calls();
  app->telecom_key_input = "t";
  app->zhisheng_key_input = "zz";
  app->draft_folder_input = "/drafts";
  core.config_save_ok = false;
  app->save_settings();
  exec.run_ready();
  // The values reach the core before the save, in this order, even when the save then fails.
  EXPECT_EQ(core.calls(),
            (std::vector<std::string>{"core_set_api_keys(telecom,len=1)",
                                      "core_set_api_keys(zhisheng,len=2)",
                                      "core_config_set_jianying(/drafts)", "core_config_save"}));
  EXPECT_EQ(app->status_line, "设置保存失败，请重试");
  EXPECT_TRUE(app->status_failed);
  // The fields are cleared after a successful save and not before, so the user can try again
  // without typing the keys anew.
  EXPECT_EQ(app->telecom_key_input, "t");  // a failed save keeps what was typed
  EXPECT_EQ(app->zhisheng_key_input, "zz");
}

// The interface wording differs from the stored values: "on" is shown as fast and "off" as stable.
// An unknown mode is passed to the core as it is, while the text falls back to the one for "auto".
TEST_F(ActionTest, PrecisionModes) {
  struct Row {
    const char* mode;
    bool saved;
    const char* want;
  } rows[] = {{"auto", true, "已切回「自动」"},
              {"on", true, "已切到「快速」"},
              {"off", true, "已切到「稳定」"},
              {"odd", true, "已切回「自动」"},
              {"off", false, "保存失败，请重试"}};
  for (const auto& r : rows) {
    core.config_save_ok = r.saved;
    core.clear_calls();
    app->set_precision_mode(r.mode);
    exec.run_ready();
    EXPECT_EQ(app->status_line, r.want) << r.mode;
    // A failed save replaces the mode text by the failure text, whichever mode was chosen.
    EXPECT_EQ(app->status_failed, !r.saved) << r.mode;
    EXPECT_EQ(core.calls(),
              (std::vector<std::string>{fmt::format("core_config_set_model_precision({})", r.mode),
                                        "core_config_save"}));
  }
}

// An empty reply from the folder dialog means it was cancelled: nothing is saved and the earlier
// status line stays.
TEST_F(ActionTest, DraftFolderPick) {
  app->status_line = "before";
  app->draft_folder_input = "/start";
  core.pick_folder = "";
  app->pick_draft_folder();
  exec.run_ready();
  EXPECT_EQ(app->status_line, "before");  // cancelled
  // The dialog opens at the folder now in the input field, and no save follows a cancel.
  EXPECT_EQ(core.calls(), (std::vector<std::string>{"core_pick_folder(/start)"}));
  core.pick_folder = "/chosen";
  app->pick_draft_folder();
  exec.run_ready();
  EXPECT_EQ(app->status_line, "剪映草稿目录已保存");
  EXPECT_EQ(core.count("core_config_set_jianying(/chosen)"), 1u);
  // The chosen folder goes to the core's settings; the input field itself is not changed by the
  // action.
  EXPECT_EQ(app->draft_folder_input, "/start");
  EXPECT_FALSE(app->status_failed);
  core.config_save_ok = false;
  app->pick_draft_folder();
  exec.run_ready();
  EXPECT_EQ(app->status_line, "保存失败，请重试");
  EXPECT_TRUE(app->status_failed);
  EXPECT_EQ(app->draft_folder_input, "/start");
}

TEST_F(ActionTest, ServiceActions) {
  // A reply with nothing but white space counts as empty and gets the default text. Any other
  // reply is shown as it came, blanks included.
  core.service_sync = "  \n";
  app->start_service_sync();
  EXPECT_EQ(app->status_line, "正在把后台服务换成这一版，可能会弹一次管理员确认…");
  exec.run_ready();
  EXPECT_EQ(app->status_line, "后台服务已和这一版一致");
  core.service_sync = " 换好了 ";
  app->start_service_sync();
  exec.run_ready();
  EXPECT_EQ(app->status_line, " 换好了 ");

  core.svc_install = "服务已装好";
  app->install_service();
  EXPECT_EQ(app->status_line, "已请求管理员权限，请在 Windows 确认框里点「是」…");
  exec.run_ready();
  EXPECT_EQ(app->status_line, "服务已装好");
  EXPECT_FALSE(app->status_failed);
  // The error carries a message and a list of causes. The status line joins them with ": ",
  // outermost first.
  core.svc_install = std::unexpected(Error("后台服务没换成功：装不上", {"权限不够"}));
  app->install_service();
  exec.run_ready();
  EXPECT_EQ(app->status_line, "后台服务没换成功：装不上: 权限不够");
  EXPECT_TRUE(app->status_failed);
  // While the service is being swapped only the status line changes.
  auto s = std::make_shared<StatusSnapshot>(*app->snapshot);
  // Edits a copy and then swaps it in, so the snapshot the window already holds is not altered
  // under it.
  s->service.syncing = true;
  app->snapshot = s;
  core.clear_calls();
  plog.set_mark();
  app->install_service();
  exec.run_ready();
  EXPECT_EQ(app->status_line, "正在换后台服务，等它结束（最多 3 分钟）再操作");
  EXPECT_TRUE(core.calls().empty());
  // The refusal comes before a chain is started: neither a core call nor an act_start is seen.
  EXPECT_TRUE(plog.events("act_start").empty());

  app->uninstall_service();
  EXPECT_EQ(app->status_line, "已请求管理员权限卸载服务…");
  exec.run_ready();
  EXPECT_EQ(app->status_line, "已卸载");
  EXPECT_FALSE(app->status_failed);
  core.uninstall = std::unexpected(Error("卸载失败", {"sc 拒绝", "权限不够"}));
  app->uninstall_service();
  exec.run_ready();
  EXPECT_EQ(app->status_line, "卸载失败: sc 拒绝: 权限不够");
  EXPECT_TRUE(app->status_failed);
}

// An unset launch_error means the launch worked; a set one becomes the reason after the failure
// text.
TEST_F(ActionTest, LaunchApp) {
  app->launch_app("a");
  exec.run_ready();
  EXPECT_EQ(app->status_line, "已启动");
  EXPECT_FALSE(app->status_failed);
  core.launch_error = kCoreNotInitialised;
  app->launch_app("b");
  exec.run_ready();
  EXPECT_EQ(app->status_line, "启动失败：ZYV 核心尚未初始化");
  EXPECT_TRUE(app->status_failed);
  EXPECT_EQ(core.count("core_launch_app(b)"), 1u);
  // The next text replaces a failure whole, colour included.
  core.launch_error.reset();
  app->launch_app("b");
  exec.run_ready();
  EXPECT_FALSE(app->status_failed);
}

// The process ends only if the core reports that the new version was started. A refusal leaves the
// window open with the failure shown.
TEST_F(ActionTest, NewVersionEndsTheProcessOnlyWhenStarted) {
  const int before = redraws;
  app->use_new_version();
  EXPECT_EQ(app->status_line, "正在换到新版本，这个窗口会关掉");
  // Setting the first text asks for exactly one redraw, before any queued work runs.
  EXPECT_EQ(redraws, before + 1);
  exec.run_ready();
  EXPECT_EQ(app->status_line, "换版本没成功（应用可能在运行，或待装包已失效）");
  EXPECT_TRUE(app->status_failed);
  EXPECT_FALSE(exit_code);
  core.update_apply_ok = true;
  app->use_new_version();
  exec.run_ready();
  // Success does not end the process at once: the exit waits on a timer.
  EXPECT_FALSE(exit_code);
  // 299 ms is still too early; one more makes 300 and the process ends with code 0.
  exec.advance(milliseconds(299));
  EXPECT_FALSE(exit_code);
  exec.advance(milliseconds(1));
  EXPECT_EQ(exit_code, 0);
}

// The window switches to the moving screen at once and goes back to the disk choice if the reply
// is not ok. An empty msg is kept empty, while a missing or non-text one gets the fallback
// sentence.
TEST_F(ActionTest, MoveResults) {
  struct Row {
    const char* reply;
    Screen screen;
    const char* message;
  } rows[] = {
      {R"({"ok":true})", Screen::moving, ""},
      {R"({"ok":false,"msg":""})", Screen::pick_disk, ""},
      {R"({"ok":false,"msg":"盘满了"})", Screen::pick_disk, "盘满了"},
      {R"({"msg":5})", Screen::pick_disk, "这个位置现在搬不过去"},
      {"not json", Screen::pick_disk, "这个位置现在搬不过去"},
  };
  for (const auto& r : rows) {
    // Each pass starts without an offer, because the click of the pass before used it up.
    app->click("move-start");  // without an offer: nothing happens
    EXPECT_EQ(core.count("core_set_data_root"), 0u);
    app->move_offer = "/mnt/b/qormel_ZYV";
    app->pick_message = "old";
    core.set_data_root_reply = r.reply;
    EXPECT_TRUE(app->click("move-start"));
    EXPECT_EQ(app->current_screen, Screen::moving);
    // The offer is taken by the click, so a second click cannot start another move.
    EXPECT_FALSE(app->move_offer);
    EXPECT_EQ(app->pick_message, "");
    exec.run_ready();
    EXPECT_EQ(core.count("core_set_data_root(/mnt/b/qormel_ZYV,true)"), 1u);
    EXPECT_EQ(app->current_screen, r.screen) << r.reply;
    EXPECT_EQ(app->pick_message, r.message) << r.reply;
    // Empties the record so that the zero count at the top of the next pass holds.
    core.clear_calls();
  }
}

// Opening an address happens inside the click itself: the core call is there before any queued
// work runs, no redraw is asked for and no act_start is logged.
TEST_F(ActionTest, OpenPathHasNoChain) {
  const int before = redraws;
  EXPECT_TRUE(app->click("set-site", Json("http://site.example/")));
  EXPECT_EQ(app->status_line, "已打开 http://site.example/");
  EXPECT_EQ(core.calls(), (std::vector<std::string>{"open_path(http://site.example/)"}));
  EXPECT_EQ(redraws, before);
  exec.run_ready();
  EXPECT_TRUE(plog.events("act_start").empty());
}

// --- the click table ----------------------------------------------------------------------------

struct ClickRow {
  // The element's id. Some ids carry their value after a prefix, as qa-item12 does.
  const char* id;
  // The value stored with the element, null for most rows. Large topic ids come as text because
  // 9007199254740993 is 2^53 + 1, which a double would turn into 9007199254740992.
  Json captured;
  // Prepares the window after its first poll; may be null.
  std::function<void(ManagerApp&)> setup;
  // Looks at the window after the chains have run; may be null when the calls say enough.
  std::function<void(const ManagerApp&)> check;
  std::vector<std::string> calls;  // the core calls the click leads to, in order
};

// One row per click, each with a fresh window. Setups fill in state that the click must clear, so
// that a check for an empty value cannot pass just because nothing was ever there.
TEST_F(ActionTest, ClickTable) {
  // The screen is captured by value because the returned check runs long after this call has
  // ended.
  auto screen_is = [](Screen s) {
    return [s](const ManagerApp& a) { EXPECT_EQ(a.current_screen, s); };
  };
  const ClickRow rows[] = {
      {"install-retry", {}, nullptr, screen_is(Screen::installing), {"core_prepare_now"}},
      {"inspect-resume", {}, nullptr, screen_is(Screen::installing), {"core_prepare_now"}},
      {"inspect-open", {}, nullptr, screen_is(Screen::home), {}},
      {"done-open", {}, nullptr, screen_is(Screen::home), {}},
      {"inspect-change-disk",
       {},
       [](ManagerApp& a) {
         // A leftover message and offer from an earlier visit must not appear when the disk choice
         // opens again.
         a.pick_message = "m";
         a.move_offer = "x";
       },
       [](const ManagerApp& a) {
         EXPECT_EQ(a.current_screen, Screen::pick_disk);
         EXPECT_EQ(a.return_screen, Screen::inspect);
         EXPECT_EQ(a.pick_message, "");
         EXPECT_FALSE(a.move_offer);
       },
       {}},
      {"set-change-disk",
       {},
       [](ManagerApp& a) { a.settings_open = true; },
       [](const ManagerApp& a) {
         EXPECT_EQ(a.current_screen, Screen::pick_disk);
         EXPECT_EQ(a.return_screen, Screen::home);
         EXPECT_FALSE(a.settings_open);
       },
       {}},
      {"disk-/mnt/d",
       Json("/mnt/d"),
       [](ManagerApp& a) {
         // An offer belongs to the disk it was made for, so picking another disk drops it.
         a.move_offer = "x";
         a.pick_message = "m";
       },
       [](const ManagerApp& a) {
         EXPECT_EQ(a.picked_disk, "/mnt/d");
         EXPECT_FALSE(a.move_offer);
         EXPECT_EQ(a.pick_message, "");
       },
       {}},
      {"pick-cancel",
       {},
       [](ManagerApp& a) {
         // Cancel goes back to the remembered screen and forgets it. The next row remembers none
         // and lands on home.
         a.current_screen = Screen::pick_disk;
         a.return_screen = Screen::inspect;
         a.move_offer = "x";
       },
       [](const ManagerApp& a) {
         EXPECT_EQ(a.current_screen, Screen::inspect);
         EXPECT_FALSE(a.return_screen);
         EXPECT_FALSE(a.move_offer);
       },
       {}},
      {"pick-cancel",
       {},
       [](ManagerApp& a) { a.current_screen = Screen::pick_disk; },
       screen_is(Screen::home),
       {}},
      {"move-cancel",
       {},
       [](ManagerApp& a) { a.move_offer = "x"; },
       [](const ManagerApp& a) { EXPECT_FALSE(a.move_offer); },
       {}},
      {"takeover-retry",
       {},
       [](ManagerApp& a) { a.current_screen = Screen::take_over_failed; },
       [](const ManagerApp& a) {
         // Trying again returns to the take-over screen and records a start time for the new
         // attempt.
         EXPECT_EQ(a.current_screen, Screen::take_over);
         EXPECT_FALSE(a.takeover_started);
         EXPECT_TRUE(a.takeover_started_at);
       },
       {"core_service_sync"}},
      {"svc-sync-now", {}, nullptr, nullptr, {"core_service_sync"}},
      {"svc-sync-retry", {}, nullptr, nullptr, {"core_service_sync"}},
      {"use-new-version", {}, nullptr, nullptr, {"core_manager_update_apply"}},
      {"open-settings", {}, nullptr, [](const ManagerApp& a) { EXPECT_TRUE(a.settings_open); }, {}},
      {"back",
       {},
       [](ManagerApp& a) { a.settings_open = true; },
       [](const ManagerApp& a) { EXPECT_FALSE(a.settings_open); },
       {}},
      {"tab-应用",
       {},
       [](ManagerApp& a) { a.home_tab = Page::help; },
       [](const ManagerApp& a) {
         EXPECT_EQ(a.home_tab, Page::apps);
         EXPECT_FALSE(a.settings_open);
       },
       {}},
      {"tab-设置",
       {},
       nullptr,
       [](const ManagerApp& a) {
         // Settings is not a page of its own: its tab opens the settings and leaves home_tab where
         // it was.
         EXPECT_TRUE(a.settings_open);
         EXPECT_EQ(a.home_tab, Page::apps);
       },
       {}},
      {"tab-帮助", {}, nullptr, [](const ManagerApp& a) { EXPECT_EQ(a.home_tab, Page::help); }, {}},
      {"step-prepare", {}, nullptr, nullptr, {"core_prepare_now"}},
      {"app-card-a", Json(true), nullptr, nullptr, {"core_launch_app(a)"}},
      {"app-card-a", Json(false), nullptr, nullptr, {}},
      {"step-svc", {}, nullptr, nullptr, {"core_svc_install"}},
      {"set-svc-install", {}, nullptr, nullptr, {"core_svc_install"}},
      {"set-svc-uninstall", {}, nullptr, nullptr, {"service_uninstall"}},
      {"set-clean", {}, nullptr, nullptr, {"core_clean_space"}},
      {"set-save", {}, nullptr, nullptr, {"core_config_save"}},
      {"set-jy-pick",
       {},
       [](ManagerApp& a) { a.draft_folder_input = "/d"; },
       nullptr,
       {"core_pick_folder(/d)"}},
      {"pref-auto",
       {},
       nullptr,
       nullptr,
       {"core_config_set_model_precision(auto)", "core_config_save"}},
      {"pref-fast",
       {},
       nullptr,
       nullptr,
       {"core_config_set_model_precision(on)", "core_config_save"}},
      {"pref-stable",
       {},
       nullptr,
       nullptr,
       {"core_config_set_model_precision(off)", "core_config_save"}},
      {"set-site",
       Json("http://site.example"),
       nullptr,
       [](const ManagerApp& a) { EXPECT_EQ(a.status_line, "已打开 http://site.example"); },
       {"open_path(http://site.example)"}},
      {"qa-img-3",
       Json("http://board.example/img/a.png"),
       nullptr,
       nullptr,
       {"open_path(http://board.example/img/a.png)"}},
      {"qa-tab-ask",
       {},
       [](ManagerApp& a) {
         // Changing the help tab also removes the message left by the board.
         a.help_tab = 1;
         a.board_message = "m";
       },
       [](const ManagerApp& a) {
         EXPECT_EQ(a.help_tab, 0);
         EXPECT_EQ(a.board_message, "");
       },
       {}},
      {"qa-new",
       {},
       [](ManagerApp& a) {
         // An open topic, its detail, a waiting image and a title are set so that the new form is
         // shown to start empty.
         a.open_topic = 4;
         a.topic_detail = Json::object();
         a.images_to_attach = {"i"};
         a.title_input = "t";
       },
       [](const ManagerApp& a) {
         EXPECT_TRUE(a.new_topic_form_open);
         EXPECT_FALSE(a.open_topic);
         EXPECT_FALSE(a.topic_detail);
         EXPECT_TRUE(a.images_to_attach.empty());
         EXPECT_EQ(a.title_input, "");
       },
       {}},
      // A topic id above 2^53 arrives as text and is read exactly.
      {"qa-item9007199254740993",
       Json("9007199254740993"),
       nullptr,
       [](const ManagerApp& a) { EXPECT_EQ(a.open_topic, 9007199254740993); },
       {}},
      {"qa-item12", {}, nullptr, [](const ManagerApp& a) { EXPECT_EQ(a.open_topic, 12); }, {}},
      {"qa-cancel",
       {},
       [](ManagerApp& a) {
         // Cancelling closes the form and discards what was typed in it.
         a.new_topic_form_open = true;
         a.description_input = "d";
       },
       [](const ManagerApp& a) {
         EXPECT_FALSE(a.new_topic_form_open);
         EXPECT_EQ(a.description_input, "");
       },
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.id) + " " + r.captured.dump());
    // A new window for each row keeps the state of one click from leaking into the next.
    make();
    exec.run_ready();  // the first poll cycle
    if (r.setup) r.setup(*app);
    const int before = redraws;
    // The core is shared by all rows, so calls from earlier rows, the first poll and the setup are
    // dropped here.
    core.clear_calls();
    EXPECT_TRUE(app->click(r.id, r.captured));
    exec.run_ui();  // chains start; their bodies run below
    while (exec.run_one_background()) exec.run_ui();
    if (r.check) r.check(*app);
    auto calls = core.calls();
    // This call can come on top of those a row lists, so it is left out of the comparison.
    std::erase_if(calls, [](const std::string& c) { return c == "core_reuse_roots"; });
    EXPECT_EQ(calls, r.calls);
    // These ids may finish without a redraw: the first two just open an address, and app-card-a
    // does nothing when its captured value is false.
    if (std::string_view(r.id) != "set-site" && std::string_view(r.id) != "qa-img-3" &&
        std::string_view(r.id) != "app-card-a") {
      EXPECT_GT(redraws, before);
    }
  }
  // False means the click was not handled. That covers an unknown id, a tab name that does not
  // exist, a topic id with trailing letters and a captured id that is not a whole number.
  EXPECT_FALSE(app->click("no-such-element"));
  EXPECT_FALSE(app->click("tab-9"));
  EXPECT_FALSE(app->click("qa-item7x"));
  EXPECT_FALSE(app->click("qa-item1", Json("1.5")));
}

}  // namespace
}  // namespace zyv::desktop::testing
