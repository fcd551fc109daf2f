// The main road in the real window: installing, inspect, done, moving, the main frame's header
// and banner, the home tabs, the Apps page and the Settings page, each drawn from a fixture
// world over the fake core and clicked by element id.
#include <gtest/gtest.h>

#include <QCursor>
#include <QQuickItem>
#include <QTest>

#include "app/views.h"
#include "desktop/fixture_world.h"
#include "desktop/window_support.h"

namespace zyv::desktop::testing {
namespace {

// A null item gives an empty string, so a missing id fails the text comparison in the test instead
// of crashing it.
QString text_of(QQuickItem* it) { return it ? it->property("text").toString() : QString(); }
// The expected texts are UTF-8 bytes in the source and have to be decoded before they can equal a
// QString property.
QString qs(const char* s) { return QString::fromUtf8(s); }

// Fixture for the tests below. show() sets a starting world, tests then change the fake core and
// call collect(), or change app fields and call bridge.refresh(), and read the drawn items by id.
// click() is the way in for user actions, and action_calls() tells which core calls the last click
// led to.
class ScreenTest : public WindowTest {
 protected:
  // Opens the window, loads the world and shows it on `screen`. The poll's first cycle runs
  // once; the next would come an hour later, so the test alone moves the screen.
  void show(const std::string& fixture, Screen screen) {
    // The world is loaded before the window opens, so the first poll cycle already reads this
    // fixture and not an empty core.
    load_fixture(core, clock, state_.path(), fixture);
    // A second show() in one test reuses the open window and only swaps the world and the screen.
    if (!win) {
      // The cycle length and the check result must be in place before open(), as run_ready() right
      // after it lets the first cycle run.
      timings.cycle = std::chrono::hours(1);
      core.udp_check = varo_result(true);
      open();
      exec.run_ready();
    }
    collect();
    // Set after the first cycle has run, so a screen chosen by that cycle is overwritten by the
    // one the test asked for.
    app->current_screen = screen;
    // Text left by the first cycle would otherwise show in the status strip, which some tests
    // expect to be hidden at the start.
    app->status_line.clear();
    bridge.refresh();
  }
  // A fresh snapshot of the fake core, as the poll would apply it (without the screen rules).
  void collect() {
    // The snapshot is const and replaced whole. A later change to the fake core is therefore not
    // drawn by refresh() alone; it needs another collect().
    app->snapshot = std::make_shared<const StatusSnapshot>(collect_snapshot(core, clock));
    bridge.refresh();
  }
  // Scrolls the page that holds the element until the element is in the window.
  void bring_into_view(QQuickItem* it) {
    // Climbs to the nearest scrolling ancestor and handles that one only. An element without such
    // an ancestor is left where it is.
    for (QQuickItem* p = it->parentItem(); p; p = p->parentItem()) {
      if (!p->inherits("QQuickFlickable")) continue;
      // Measured against the flickable itself, so the current scroll offset is already taken off
      // and 0 is the upper edge of the visible part.
      const double top = it->mapToItem(p, QPointF(0, 0)).y();
      // An element that is fully visible causes no scroll, which keeps offsets set by a test
      // intact.
      if (top >= 0 && top + it->height() <= p->height()) return;
      // Adding contentY turns the visible position into one within the content; taking off half
      // the height puts the element's top in the middle. With contentY 100, top 700 and height 600
      // the new offset is 500, and the element's top then sits at 300.
      const double y = p->property("contentY").toDouble() + top - p->height() / 2;
      // Negative when the content is shorter than the page. The max() below lifts it to 0, since
      // std::clamp needs an upper bound that is not under the lower one.
      const double most = p->property("contentHeight").toDouble() - p->height();
      p->setProperty("contentY", std::clamp(y, 0.0, std::max(0.0, most)));
      return;
    }
  }
  // False both for an id that has no item and for an item that is hidden, itself or through a
  // parent. An element scrolled out of the window still counts as shown.
  bool shown(const char* id) {
    QQuickItem* it = item(id);
    return it && it->isVisible();
  }
  // Clicks the element and lets the action chains run to their end.
  void click(const char* id) {
    QQuickItem* it = item(id);
    // A fatal assertion leaves this helper, not the calling test, so the id is printed to tell
    // which click failed.
    ASSERT_TRUE(it && it->isVisible()) << id;
    // The click is made at the element's place in the window, so the scroll has to come first.
    bring_into_view(it);
    // Cleared right before the click, so action_calls() afterwards holds the calls of this click
    // and not those of earlier ones or of show().
    core.clear_calls();
    click_centre(it);
    // Runs what is due now. Work posted with a delay stays queued until the test calls
    // exec.advance().
    exec.run_ready();
  }
  // Keeps the calls, in order, whose text starts with a listed prefix; arguments stay part of the
  // text, as in core_launch_app(voice). The prefix core_config also takes in core_config_save and
  // the setters. A call outside the list, such as an uninstall, does not appear, so an empty
  // result speaks for the listed calls only.
  std::vector<std::string> action_calls() const {
    std::vector<std::string> out;
    for (const auto& c : core.calls()) {
      // The poll's getters are not what a click asked for.
      if (c.starts_with("core_launch_app") || c.starts_with("core_set_api_keys") ||
          c.starts_with("core_config") || c.starts_with("core_svc_install") ||
          c.starts_with("core_service_sync") || c.starts_with("core_prepare_now") ||
          c.starts_with("core_clean_space") || c.starts_with("core_manager_update_apply") ||
          c.starts_with("open_path") || c.starts_with("core_pick_folder")) {
        out.push_back(c);
      }
    }
    return out;
  }
  QColor colour_of(QQuickItem* it) { return it->property("color").value<QColor>(); }
  // Grabs a newly rendered frame and reads one pixel of it. The scene position is used directly as
  // the pixel position, which holds at a device pixel ratio of 1.
  QColor at(QQuickItem* it, QPointF p) {
    return win->grabWindow().pixelColor(it->mapToScene(p).toPoint());
  }
  // The cursor the element's own mouse area sets.
  Qt::CursorShape cursor_of(QQuickItem* it) {
    // Looks at direct children only. The class name is compared as text because the mouse area's
    // C++ class is not part of Qt's public headers. Without a mouse area the answer is the plain
    // arrow.
    for (QQuickItem* c : it->childItems()) {
      if (QString::fromLatin1(c->metaObject()->className()).contains("MouseArea"))
        return c->cursor().shape();
    }
    return Qt::ArrowCursor;
  }

  // googletest builds a new fixture object per test, so files written here by one test are not
  // seen by the next.
  zyv::testing::TempDir state_;
};

// --- installing ----------------------------------------------------------------------------

TEST_F(ScreenTest, InstallingShowsTheWholeRoundWithTheFilesInFlight) {
  // The expected texts follow from the round's totals: 4.0 of 10.0 GB is 40%, and the missing 6.0
  // GB at 5.0 MB/s take 6144 / 5 = 1228.8 seconds, shown as 20 minutes 29 seconds.
  show("installing", Screen::installing);
  EXPECT_TRUE(shown("installing-title"));
  EXPECT_EQ(text_of(item("installing-title")), qs("正在安装"));
  EXPECT_EQ(text_of(item("installing-percent")), qs("40%"));
  EXPECT_EQ(text_of(item("installing-status")), qs("整轮还要约 20 分 29 秒"));
  EXPECT_EQ(text_of(item("installing-detail")),
            qs("整轮已下 4.0 GB / 10.0 GB（还缺 6.0 GB） · 5.0 MB/s · 正在下 qwen-7b.safetensors"));
  QQuickItem* bar = item("installing-bar");
  // The fill is compared with the bar's real width, with one pixel of tolerance for rounding.
  EXPECT_NEAR(item("installing-fill")->width(), bar->width() * 0.4, 1.0);
  EXPECT_EQ(text_of(item("installing-complete")), qs("已完成 1 个文件"));
  EXPECT_EQ(text_of(item("installing-row-name-0")), qs("qwen-7b.safetensors"));
  EXPECT_EQ(text_of(item("installing-row-status-0")), qs("25% · 5.0 MB/s"));
  // The finished file is counted in the line above and gets no row, so the file in flight is the
  // only row.
  EXPECT_EQ(item("installing-row-1"), nullptr);
  EXPECT_FALSE(shown("install-retry"));
  EXPECT_TRUE(shown("top-bar"));
  EXPECT_FALSE(shown("main-header"));
  save_shot(win, "installing.png");

  // Every file complete: what still waits, under the count of the files done.
  core.install_progress->files[0].received = 4294967296;
  // 4294967296 bytes are 4 × 1024³, which completes the file that stood at 25%. The count goes
  // from 1 to 2, and with nothing in flight the rows change over to the plan's entries.
  collect();
  EXPECT_EQ(text_of(item("installing-complete")), qs("已完成 2 个文件"));
  EXPECT_EQ(text_of(item("installing-row-name-0")), qs("torch"));
  EXPECT_EQ(text_of(item("installing-row-status-1")), qs("应用 · 待装"));
}

TEST_F(ScreenTest, FailedInstallWaitsForTheServiceOrOffersRetry) {
  show("install-failed", Screen::installing);
  EXPECT_EQ(text_of(item("installing-title")), qs("这次没成功"));
  EXPECT_EQ(colour_of(item("installing-title")), QColor(0xef4444));
  EXPECT_FALSE(shown("installing-percent"));
  EXPECT_FALSE(shown("installing-bar"));
  EXPECT_EQ(text_of(item("installing-detail")),
            qs("镜像连不上 · 约 30 秒后自动再试，不用点任何按钮"));
  // With an automatic try already planned there is nothing for the user to press.
  EXPECT_FALSE(shown("install-retry"));
  // The plan rows stand in for files.
  EXPECT_EQ(text_of(item("installing-row-name-0")), qs("torch"));
  EXPECT_EQ(text_of(item("installing-row-status-0")), qs("运行环境 · 待装"));
  save_shot(win, "installing-failed.png");

  // The wait is taken when drawn: later draws count down.
  clock.advance(std::chrono::seconds(25));
  // Only a redraw, without collect(): the snapshot is the same, and the 5 seconds come from the
  // clock alone, 30 - 25.
  bridge.refresh();
  EXPECT_EQ(text_of(item("installing-detail")),
            qs("镜像连不上 · 约 5 秒后自动再试，不用点任何按钮"));

  // No automatic try planned: the button, which prepares again at once.
  zyv::testing::write_text(state_.path() / "service_activity.json",
                           R"({"phase":"failed","detail":"镜像连不上"})");
  set_written(state_.path() / "service_activity.json", clock);
  // The rewritten file carries no time for a next try, so the new snapshot has nothing to count
  // down to and the text loses its seconds.
  collect();
  EXPECT_EQ(text_of(item("installing-detail")), qs("镜像连不上 · 正在自动重试，不用点任何按钮"));
  app->current_screen = Screen::done;  // drawn as installing while not ready
  bridge.refresh();
  click("install-retry");
  // The screen was set to done just before, so this shows that the click itself moved it to
  // installing.
  EXPECT_EQ(app->current_screen, Screen::installing);
  EXPECT_EQ(action_calls(), (std::vector<std::string>{"core_prepare_now"}));
}

// --- inspect -------------------------------------------------------------------------------

TEST_F(ScreenTest, InspectResumesTheInstallOrOnlyOffersAnotherDriveWhileChecking) {
  show("inspect", Screen::inspect);
  app->last_catalogue_fetch = core.fetch_catalogue;
  bridge.refresh();
  EXPECT_EQ(text_of(item("inspect-title")), qs("这台电脑上的现状"));
  QQuickItem* free_row = item("inspect-row-1");
  ASSERT_NE(free_row, nullptr);
  EXPECT_EQ(free_row->property("value").toString(), qs("50.0 GB"));  // /mnt/data, not /
  EXPECT_EQ(item("inspect-row-3")->property("value").toString(), qs("3.0 GB / 10.0 GB"));
  EXPECT_TRUE(shown("inspect-reuse"));
  save_shot(win, "inspect.png");

  // Set by hand to hold the state of a check under way. It lives in the app and not in the
  // snapshot, so a redraw is enough to show it.
  app->catalogue_refreshing = true;
  bridge.refresh();
  EXPECT_EQ(text_of(item("inspect-title")), qs("正在核对还差多少…"));
  EXPECT_FALSE(shown("inspect-resume"));
  EXPECT_FALSE(shown("inspect-open"));
  EXPECT_FALSE(shown("inspect-reuse"));
  EXPECT_TRUE(shown("inspect-change-disk"));
  app->catalogue_refreshing = false;
  bridge.refresh();

  click("inspect-resume");
  EXPECT_EQ(app->current_screen, Screen::installing);
  EXPECT_TRUE(shown("installing-title"));
  EXPECT_EQ(action_calls(), (std::vector<std::string>{"core_prepare_now"}));
}

TEST_F(ScreenTest, InspectChangeDiskGoesToThePickerAndRemembersInspect) {
  show("inspect", Screen::inspect);
  // An old message is planted so that the empty text at the end proves the click cleared it.
  app->pick_message = "old";
  click("inspect-change-disk");
  EXPECT_EQ(app->current_screen, Screen::pick_disk);
  // The picker is also reached from other screens, so the one it was opened from has to be
  // remembered.
  EXPECT_EQ(app->return_screen, Screen::inspect);
  EXPECT_EQ(app->pick_message, "");
}

// --- done and moving -----------------------------------------------------------------------

TEST_F(ScreenTest, DoneConfirmsInOkAndOpensHome) {
  show("ready", Screen::done);
  EXPECT_EQ(text_of(item("done-title")), qs("可以用了"));
  EXPECT_EQ(colour_of(item("done-title")), QColor(0x22c55e));
  EXPECT_EQ(text_of(item("done-footer")), qs("管理器 1.0.37 · 后台服务 1.0.37"));
  // The done screen already wears the main frame's header; the installing screen has the top bar
  // instead.
  EXPECT_TRUE(shown("main-header"));
  EXPECT_FALSE(shown("top-bar"));
  save_shot(win, "done.png");
  click("done-open");
  EXPECT_EQ(app->current_screen, Screen::home);
  EXPECT_TRUE(shown("apps-cards"));
}

TEST_F(ScreenTest, AMoveThatEndedWithoutOkLeadsBackToThePicker) {
  show("move-failed", Screen::moving);
  // 1.5 KB of 3.0 KB copied.
  EXPECT_EQ(text_of(item("moving-percent")), qs("50%"));
  EXPECT_EQ(text_of(item("moving-copied")), qs("正在搬到新位置：1.5 KB / 3.0 KB"));
  EXPECT_EQ(text_of(item("moving-file")), qs("正在核对文件…"));
  EXPECT_EQ(text_of(item("moving-warning")),
            qs("搬到一半停了：磁盘或权限出问题。原来的位置还能用，数据没坏"));
  save_shot(win, "moving-failed.png");
  click("moving-back");
  EXPECT_EQ(app->current_screen, Screen::pick_disk);
  EXPECT_EQ(app->pick_message, "这个位置现在搬不过去");
}

TEST_F(ScreenTest, AMoveInFlightHasNoWayBack) {
  show("move-failed", Screen::moving);
  // Running is now true, which takes away the way back and the warning. The 12.5 is drawn as 12%,
  // not 13%, and a total of 0 must not disturb the percent, which is given separately.
  core.migrate_json = R"({"running":true,"percent":12.5,"copied":0,"total":0})";
  collect();
  EXPECT_EQ(text_of(item("moving-percent")), qs("12%"));
  EXPECT_FALSE(shown("moving-back"));
  EXPECT_FALSE(shown("moving-warning"));
}

// --- the main frame ------------------------------------------------------------------------

TEST_F(ScreenTest, HeaderShowsAFailedSwapWithItsRetry) {
  show("ready", Screen::home);
  EXPECT_EQ(text_of(item("header-title")), qs("ZYV"));
  EXPECT_EQ(text_of(item("header-version")), qs("管理器 1.0.37"));
  EXPECT_EQ(text_of(item("header-service")), qs("后台服务 1.0.37"));
  EXPECT_FALSE(shown("svc-sync-now"));
  EXPECT_TRUE(shown("open-settings"));

  // The versions differ and the last sync failed. The detail has a space on either side, and the
  // header is expected to show it trimmed.
  core.service_state_json =
      R"({"installed":true,"running":true,"version":"1.0.36","manager_version":"1.0.37","sync_state":"failed","sync_detail":" 超时 "})";
  collect();
  EXPECT_EQ(text_of(item("header-service")), qs("后台服务 1.0.36 没换成 1.0.37 · 超时"));
  EXPECT_EQ(colour_of(item("header-service")), QColor(0xf59e0b));
  save_shot(win, "header-failed.png");
  click("svc-sync-retry");
  EXPECT_EQ(action_calls(), (std::vector<std::string>{"core_service_sync"}));

  // The same difference in versions without a sync state: a plain mismatch, with the sync button
  // in place of the retry.
  core.service_state_json =
      R"({"installed":true,"running":true,"version":"1.0.36","manager_version":"1.0.37"})";
  collect();
  EXPECT_EQ(text_of(item("header-service")), qs("后台服务 1.0.36 ≠ 管理器 1.0.37"));
  click("svc-sync-now");
  EXPECT_EQ(action_calls(), (std::vector<std::string>{"core_service_sync"}));

  // Syncing wins over failed and has no button.
  core.service_state_json =
      R"({"installed":true,"version":"1.0.36","manager_version":"1.0.37","syncing":true,"sync_started_at":1699999990,"sync_state":"failed"})";
  // The fake clock stands at 1700000000, so a sync started at 1699999990 has waited 10 seconds.
  collect();
  EXPECT_EQ(text_of(item("header-service")),
            qs("正在换后台服务 → 1.0.37（已等 10 秒，最多 3 分钟）"));
  EXPECT_FALSE(shown("svc-sync-retry"));
  EXPECT_FALSE(shown("svc-sync-now"));
}

TEST_F(ScreenTest, NewVersionBannerEndsTheWindowAfter300msOrSaysWhyNot) {
  show("ready", Screen::home);
  EXPECT_FALSE(shown("new-version-banner"));
  core.service_state_json =
      R"({"installed":true,"running":true,"version":"1.0.37","manager_version":"1.0.37","pending_version":"1.0.38","pending_stage":"已校验"})";
  collect();
  EXPECT_TRUE(shown("new-version-banner"));
  EXPECT_EQ(text_of(item("banner-text")), qs("新版本 1.0.38 已下好（已校验）"));
  save_shot(win, "banner.png");

  // The fake core refuses the update until update_apply_ok is set, so this first click takes the
  // failing path: the call is made, the reason is shown and the window stays open.
  click("use-new-version");
  EXPECT_EQ(action_calls(), (std::vector<std::string>{"core_manager_update_apply"}));
  EXPECT_EQ(app->status_line, "换版本没成功（应用可能在运行，或待装包已失效）");
  EXPECT_FALSE(exit_code);

  core.update_apply_ok = true;
  click("use-new-version");
  // Stops one millisecond short of the delay, and the next step reaches it exactly; together they
  // pin the exit to 300 ms and not earlier.
  exec.advance(std::chrono::milliseconds(299));
  EXPECT_FALSE(exit_code);
  exec.advance(std::chrono::milliseconds(1));
  // exit_code is empty until the window ends, so equality with 0 also proves that an exit took
  // place.
  EXPECT_EQ(exit_code, 0);
}

// --- home and the Apps page ----------------------------------------------------------------

TEST_F(ScreenTest, SettingsTabOpensTheOverlayAndBackReturnsToTheSamePage) {
  show("ready", Screen::home);
  EXPECT_TRUE(item("tab-应用")->property("color").value<QColor>() == QColor(0x212734));
  click("tab-设置");
  EXPECT_TRUE(app->settings_open);
  // Settings lies over the home page and is not a tab of its own: home_tab keeps its value, which
  // is how back finds the same page again.
  EXPECT_EQ(app->home_tab, Page::apps);
  EXPECT_TRUE(shown("settings-scroll"));
  EXPECT_TRUE(shown("back"));
  EXPECT_FALSE(shown("open-settings"));
  click("back");
  EXPECT_FALSE(app->settings_open);
  EXPECT_TRUE(shown("apps-cards"));
  EXPECT_TRUE(shown("tab-应用"));
}

TEST_F(ScreenTest, AppCardsLaunchOnlyWhatIsNotRunning) {
  show("ready", Screen::home);
  EXPECT_EQ(text_of(item("apps-ready-line")), qs("现在就能用：点下面的卡片打开应用"));
  EXPECT_FALSE(shown("apps-steps"));
  // The pointers are kept for the whole test, so that the later redraw can be checked for keeping
  // the very same items.
  QQuickItem* running = item("app-card-cut");
  QQuickItem* stopped = item("app-card-voice");
  ASSERT_TRUE(running && stopped && item("app-card-tr"));
  EXPECT_EQ(text_of(item("app-card-cut-status")), qs("正在运行"));
  EXPECT_EQ(text_of(item("app-card-cut-corner")), qs("已在运行"));
  EXPECT_EQ(text_of(item("app-card-voice-status")), qs("可用，点卡片打开"));
  EXPECT_EQ(cursor_of(running), Qt::ArrowCursor);
  EXPECT_EQ(cursor_of(stopped), Qt::PointingHandCursor);

  // Hovering a running card changes nothing; a stopped one takes the accent border.
  QTest::mouseMove(win, running->mapToScene({150, 66}).toPoint());
  // Nothing is expected to change, so there is no condition to wait for; a short fixed wait gives
  // a wrong hover the time to appear.
  QTest::qWait(20);
  EXPECT_FALSE(running->property("hovered").toBool());
  // The point with x = 0 lies on the card's left edge, where the border is drawn.
  EXPECT_EQ(at(running, {0, 66}), QColor(0x2d3442));
  QTest::mouseMove(win, stopped->mapToScene({150, 66}).toPoint());
  // Here a change is expected, so the check is repeated until the hover has arrived.
  QTRY_VERIFY(stopped->property("hovered").toBool());
  EXPECT_EQ(at(stopped, {0, 66}), QColor(0x3b82f6));
  save_shot(win, "apps-hover.png");

  // A redraw with the same cards keeps the card items (and with them the hover).
  bridge.refresh();
  EXPECT_EQ(item("app-card-voice"), stopped);
  EXPECT_TRUE(stopped->property("hovered").toBool());

  // The click lands on the running card but must not reach the core.
  click("app-card-cut");
  EXPECT_EQ(action_calls(), std::vector<std::string>{});
  click("app-card-voice");
  EXPECT_EQ(action_calls(), (std::vector<std::string>{"core_launch_app(voice)"}));
  EXPECT_EQ(app->status_line, "已启动");
  EXPECT_EQ(text_of(item("status-line")), qs("已启动"));
}

TEST_F(ScreenTest, AFailedLaunchSaysWhyUnderTheHeaderUntilTheNextText) {
  show("ready", Screen::home);
  EXPECT_FALSE(shown("status-strip"));  // no text yet
  core.launch_error = "找不到 voice.exe";
  click("app-card-voice");
  ASSERT_TRUE(shown("status-line"));
  EXPECT_EQ(text_of(item("status-line")), qs("启动失败：找不到 voice.exe"));
  EXPECT_EQ(colour_of(item("status-line")), QColor(0xef4444));
  // One line between the header row and the page's tabs (placed by the next polish).
  win->grabWindow();
  QQuickItem* line = item("status-line");
  const double top = line->mapToScene({0, 0}).y();
  // Together with the next check this places the line below the header's lower edge and above the
  // tabs, so it covers neither.
  EXPECT_GE(top, item("main-header")->mapToScene({0, item("main-header")->height()}).y());
  EXPECT_LT(top + line->height(), item("tab-应用")->mapToScene({0, 0}).y());
  save_shot(win, "apps-launch-failed.png");

  // The poll's own text replaces it, in the plain colour.
  app->udp_check_result(true, true);
  // The result was handed to the app directly, without a poll cycle. The colour must go back too,
  // or an ordinary message would still look like an error.
  EXPECT_EQ(text_of(item("status-line")), qs("清单已更新"));
  EXPECT_EQ(colour_of(item("status-line")), QColor(0xa3adbb));
}

TEST_F(ScreenTest, AStoppedServiceIsTheOneStepLeft) {
  show("ready", Screen::home);
  core.service_state_json =
      R"({"installed":true,"running":false,"version":"1.0.37","manager_version":"1.0.37"})";
  collect();
  EXPECT_TRUE(shown("apps-warning"));
  EXPECT_EQ(text_of(item("apps-warn-title")), qs("还不能用，还差 1 步"));
  // The service is the only thing missing, so the block for preparing files must stay away.
  EXPECT_FALSE(shown("apps-prepare-block"));
  save_shot(win, "apps-service-stopped.png");
  click("step-svc");
  EXPECT_EQ(action_calls(), (std::vector<std::string>{"core_svc_install"}));
}

TEST_F(ScreenTest, APreparationInFlightShowsItsProgressAndNoButton) {
  show("apps-revoked", Screen::home);
  EXPECT_EQ(text_of(item("apps-warn-title")), qs("还不能用，还差 1 步"));
  EXPECT_TRUE(shown("app-card-old"));
  EXPECT_EQ(text_of(item("apps-progress-line")), qs("cut-2.0.zip · 75%"));
  // The bar is 420 wide, so 75% is 315.
  EXPECT_NEAR(item("apps-progress-fill")->width(), 420 * 0.75, 0.5);
  EXPECT_EQ(text_of(item("apps-stall")),
            qs("已经 1 分钟没有新进度了：网络偏慢，还在重试，不用你点"));
  EXPECT_TRUE(shown("apps-waiting"));
  EXPECT_FALSE(shown("step-prepare"));
  save_shot(win, "apps-preparing.png");

  // Only the running preparation ends; the step itself is still open, so its button comes back.
  core.preparing = false;
  collect();
  EXPECT_FALSE(shown("apps-waiting"));
  click("step-prepare");
  EXPECT_EQ(action_calls(), (std::vector<std::string>{"core_prepare_now"}));
}

// --- the Settings page ---------------------------------------------------------------------

class SettingsTest : public ScreenTest {
 protected:
  // The overlay is switched on after show(), which draws the home screen first and does not touch
  // settings_open itself.
  void SetUp() override {
    ScreenTest::SetUp();
    show("ready", Screen::home);
    app->settings_open = true;
    bridge.refresh();
  }
  void type_into(const char* id, const QString& s) {
    QQuickItem* field = item(id);
    ASSERT_NE(field, nullptr) << id;
    bring_into_view(field);
    click_centre(field);
    // Key events go to the window and from there to the item with the focus, so typing before the
    // focus has arrived would lose characters.
    QTRY_VERIFY(field->hasActiveFocus());
    // Each character is sent as text with no real key code, so Chinese characters can be typed
    // like Latin ones.
    for (QChar ch : s) QTest::sendKeyEvent(QTest::Click, win, Qt::Key_unknown, QString(ch), {});
  }
};

TEST_F(SettingsTest, KeysAreMaskedSavedWithoutBlanksAndClearedAfterwards) {
  EXPECT_EQ(item("set-sf-key-pill")->property("label").toString(), qs("已保存"));
  EXPECT_EQ(item("set-tc-key-pill")->property("label").toString(), qs("未填"));
  type_into("set-sf-key", qs("sk-test"));
  type_into("set-tc-key", qs(" tc-1 "));
  type_into("set-zs-key", qs("   "));
  QQuickItem* sf = item("set-sf-key");
  EXPECT_EQ(sf->property("text").toString(), qs("sk-test"));
  bridge.refresh();  // a redraw keeps the field, its text and the focus of the one typed last
  EXPECT_EQ(item("set-sf-key"), sf);
  EXPECT_TRUE(item("set-zs-key")->hasActiveFocus());
  const QString shown_text = sf->property("displayText").toString();
  // One mask character for each of the 7 characters of sk-test.
  EXPECT_EQ(shown_text.size(), 7);
  EXPECT_FALSE(shown_text.contains(qs("s")));
  const QChar mask = sf->property("passwordCharacter").toString().at(0);
  for (QChar c : shown_text) EXPECT_EQ(c, mask);
  save_shot(win, "settings-keys.png");

  click("set-save");
  // A field with nothing but blanks leads to no call. Blanks around a key are still passed on: the
  // typed text has 1 + 4 + 1 = 6 characters, hence len=6. The single save comes after both keys.
  EXPECT_EQ(action_calls(),
            (std::vector<std::string>{"core_set_api_keys(siliconflow,len=7)",
                                      "core_set_api_keys(telecom,len=6)", "core_config_save"}));
  EXPECT_EQ(app->status_line, "设置已保存");
  // The typed keys must not stay in the fields once they are saved.
  EXPECT_EQ(sf->property("text").toString(), QString());
  EXPECT_EQ(item("set-tc-key")->property("text").toString(), QString());
}

TEST_F(SettingsTest, AFailedSaveAndAFailedCleanUpShowTheirText) {
  core.config_save_ok = false;
  click("set-save");
  EXPECT_EQ(text_of(item("status-line")), qs("设置保存失败，请重试"));
  EXPECT_EQ(colour_of(item("status-line")), QColor(0xef4444));
  save_shot(win, "settings-save-failed.png");
  core.clean_space_report = R"({"ok":false,"error":"磁盘忙"})";
  click("set-clean");
  EXPECT_EQ(text_of(item("status-line")), qs("清理失败：磁盘忙"));
  EXPECT_EQ(colour_of(item("status-line")), QColor(0xef4444));
  core.svc_install = std::unexpected(Error("后台服务没换成功：装不上"));
  click("set-svc-install");
  EXPECT_EQ(text_of(item("status-line")), qs("后台服务没换成功：装不上"));
  EXPECT_EQ(colour_of(item("status-line")), QColor(0xef4444));
  click("set-svc-uninstall");
  EXPECT_EQ(text_of(item("status-line")), qs("已卸载"));
  // A success after three failures: the colour follows the latest text and does not stay red.
  EXPECT_EQ(colour_of(item("status-line")), QColor(0xa3adbb));
}

TEST_F(SettingsTest, PrecisionCleanAndServiceButtons) {
  // The border is a grouped QML property, so it is read as an object first and its colour from
  // that.
  EXPECT_EQ(
      item("pref-auto")->property("border").value<QObject*>()->property("color").value<QColor>(),
      QColor(0x3b82f6));
  click("pref-fast");
  EXPECT_EQ(action_calls(),
            (std::vector<std::string>{"core_config_set_model_precision(on)", "core_config_save"}));
  EXPECT_EQ(app->status_line, "已切到「快速」");

  // 1536 bytes are 1.5 × 1024, shown as 1.5 KB; blocked is the number of skipped files in the
  // brackets.
  core.clean_space_report = R"({"ok":true,"freed":1536,"blocked":2})";
  click("set-clean");
  EXPECT_EQ(action_calls(), (std::vector<std::string>{"core_clean_space"}));
  EXPECT_EQ(app->status_line, "已清理，释放 1.5 KB（2 个文件正被使用，已跳过）");

  EXPECT_EQ(item("set-svc-install")->property("label").toString(), qs("重装（修复）"));
  EXPECT_TRUE(shown("set-svc-uninstall"));
  core.service_state_json =
      R"({"installed":true,"running":true,"version":"1.0.37","manager_version":"1.0.37","syncing":true})";
  collect();
  // While a sync is running the button still takes the click, but the answer is a text and no call
  // to the core.
  click("set-svc-install");
  EXPECT_EQ(action_calls(), std::vector<std::string>{});
  EXPECT_EQ(app->status_line, "正在换后台服务，等它结束（最多 3 分钟）再操作");

  click("set-site");
  EXPECT_EQ(action_calls(),
            (std::vector<std::string>{std::string("open_path(") + desktop::kDefaultWebsite + ")"}));
}

TEST_F(SettingsTest, TheScrollOffsetOutlivesTheOverlay) {
  auto* scroll = item("settings-scroll");
  ASSERT_NE(scroll, nullptr);
  // The largest offset the page can have: the content's height less the visible height.
  const double bottom = scroll->property("contentHeight").toDouble() - scroll->height();
  // If the page fitted without scrolling, the offset would be 0 before and after and the test
  // would prove nothing.
  ASSERT_GT(bottom, 0);
  scroll->setProperty("contentY", bottom);
  QQuickItem* footer = item("set-footer");
  EXPECT_EQ(text_of(footer), qs("管理器 1.0.37 · 数据目录 /mnt/data/qormel_ZYV"));
  EXPECT_LT(footer->mapToScene({0, footer->height()}).y(), win->height() + 1);
  EXPECT_GT(footer->mapToScene({0, 0}).y(), 0);
  // The offset is kept in the app and not only in the page's item, which is what lets it survive
  // the closing of the overlay.
  EXPECT_DOUBLE_EQ(app->settings_scroll, bottom);
  save_shot(win, "settings-footer.png");

  click("back");
  EXPECT_FALSE(shown("settings-scroll"));
  click("tab-设置");
  ASSERT_TRUE(shown("settings-scroll"));
  // The item is looked up again, because the pointer from before need not be valid once the
  // overlay has been closed.
  EXPECT_DOUBLE_EQ(item("settings-scroll")->property("contentY").toDouble(), bottom);
  EXPECT_TRUE(shown("set-footer"));
}

TEST_F(SettingsTest, DraftFolderPickSavesThePickedFolder) {
  type_into("set-jy", qs("/home/u/草稿"));
  core.pick_folder = "/home/u/剪映";
  click("set-jy-pick");
  // The text in the field, though not saved, is handed to the folder dialog. The picked folder is
  // set first and saved after it; the other way round the save would miss it.
  EXPECT_EQ(action_calls(), (std::vector<std::string>{"core_pick_folder(/home/u/草稿)",
                                                      "core_config_set_jianying(/home/u/剪映)",
                                                      "core_config_save"}));
  EXPECT_EQ(app->status_line, "剪映草稿目录已保存");
  EXPECT_EQ(text_of(item("status-line")), qs("剪映草稿目录已保存"));
  EXPECT_EQ(item("set-jy")->property("text").toString(), qs("/home/u/草稿"));  // kept as typed
  // An empty answer from the dialog means no folder was picked. The planted x shows that the
  // status text is left alone, and neither the setter nor the save is called.
  core.pick_folder = "";
  app->status_line = "x";
  click("set-jy-pick");
  EXPECT_EQ(action_calls(), (std::vector<std::string>{"core_pick_folder(/home/u/草稿)"}));
  EXPECT_EQ(app->status_line, "x");
}

}  // namespace
}  // namespace zyv::desktop::testing
