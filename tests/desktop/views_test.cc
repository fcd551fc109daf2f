/*
 * Checks the wording, colour slots and buttons of the desktop screens without opening a window.
 * Where a screen depends on state, a test fills a StatusSnapshot by hand, renders it into a plain
 * view struct and compares exact strings; it then often changes a field or two and renders again,
 * so later expectations rest on the earlier changes. The click tests towards the end drive the app
 * over a fake core: a click may queue work, exec.run_ready() runs it, and the recorded core calls
 * and the status line are compared. One test runs the production core against a small script
 * placed first on PATH.
 */
#include "app/views.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "desktop/desktop_support.h"
#include "support/temp.h"

namespace zyv::desktop::testing {
namespace {

// A fixed clock reading in seconds, handed to the renderers as the current time, so waits and
// countdowns come out the same on each run.
constexpr std::int64_t kNow = 1'800'000'000;

// Builds one file entry for the progress list. A missing total stands for a size not known yet,
// and a speed of 0 leaves the speed out of the row's status.
install::DownloadFileProgress file(std::string name, std::uint64_t received,
                                   std::optional<std::uint64_t> total, double speed = 0.0,
                                   std::string stage = "downloading") {
  install::DownloadFileProgress f;
  f.name = std::move(name);
  f.received = received;
  f.total = total;
  f.speed_bps = speed;
  f.stage = std::move(stage);
  return f;
}

// The title differs from the id on purpose, so a test can tell which of the two a row shows. The
// install_dir may carry a version after an '@'.
catalogue::AppInfo entry(std::string id, std::string install_dir, bool revoked = false) {
  catalogue::AppInfo a;
  a.id = id;
  a.title = "T-" + id;
  a.install_dir = std::move(install_dir);
  a.revoked = revoked;
  return a;
}

// --- installing --------------------------------------------------------------------------------

TEST(InstallingView, WholeRunKnown) {
  StatusSnapshot s;
  s.plan_total_bytes = 10 * kGiB;
  s.plan_have_bytes = 3 * kGiB;
  // The 3 GiB already there and the 1 GiB received add up to 4 of 10 GiB, hence 40%. The missing 6
  // GiB are 6144 MiB, which at 5 MiB/s take 1228.8 seconds, shown as 20 minutes 29 seconds.
  install::InstallProgress p;
  p.label = "qwen.bin";
  p.received = kGiB;
  p.speed_bps = 5.0 * 1024 * 1024;
  s.install_progress = p;
  auto v = render_installing(s, kNow);
  EXPECT_FALSE(v.failed);
  EXPECT_EQ(v.title, "正在安装");
  EXPECT_EQ(v.percent, "40%");
  EXPECT_EQ(v.status, "整轮还要约 20 分 29 秒");
  EXPECT_EQ(v.detail, "整轮已下 4.0 GB / 10.0 GB（还缺 6.0 GB） · 5.0 MB/s · 正在下 qwen.bin");

  // A speed shown but too slow to estimate from; an eta of 0 falls back to the speed.
  s.install_progress->speed_bps = 1000;
  s.install_progress->eta_seconds = 0;
  v = render_installing(s, kNow);
  // At 1000 B/s the missing 6 GiB would take about 6.4 million seconds, over 70 days, so the
  // status drops to the general line while the detail still prints the speed.
  EXPECT_EQ(v.status, "正在下载…");
  EXPECT_EQ(v.detail, "整轮已下 4.0 GB / 10.0 GB（还缺 6.0 GB） · 1000 B/s · 正在下 qwen.bin");

  // Nothing in flight.
  s.install_progress.reset();
  v = render_installing(s, kNow);
  EXPECT_EQ(v.status, "正在下载…");
  EXPECT_TRUE(v.detail.ends_with(" · 速度未知")) << v.detail;
}

TEST(InstallingView, PercentStopsAt99UntilNothingIsPending) {
  StatusSnapshot s;
  s.plan_total_bytes = 1000;
  // By bytes the run is complete, 1000 of 1000, but without plan_ready both the fraction and its
  // text are held at 99%. Setting plan_ready releases them to 100% and changes the status.
  s.plan_have_bytes = 1000;
  auto v = render_installing(s, kNow);
  EXPECT_EQ(v.percent, "99%");
  EXPECT_DOUBLE_EQ(v.fraction, 0.99);
  s.plan_ready = true;
  v = render_installing(s, kNow);
  EXPECT_EQ(v.percent, "100%");
  EXPECT_EQ(v.status, "全部到位，正在收尾");
}

TEST(InstallingView, NoWholeRunTotal) {
  StatusSnapshot s;
  install::InstallProgress p;
  // With no plan total the whole-run figures are missing, and a single file marked done does not
  // count as progress: the view stays at 0% and shows the bytes received instead.
  p.total_files = 1;
  p.done_files = 1;
  s.install_progress = p;
  auto v = render_installing(s, kNow);
  EXPECT_EQ(v.percent, "0%");
  EXPECT_EQ(v.status, "正在下载…");
  EXPECT_EQ(v.detail, "已下载 0 B · 速度未知");

  // Without any progress object the view is still connecting and shows a small fixed 2%, with no
  // rows. An activity_detail then takes the place of the connecting text, as checked next.
  s.install_progress.reset();
  v = render_installing(s, kNow);
  EXPECT_EQ(v.percent, "2%");
  EXPECT_EQ(v.status, "正在连服务器…");
  EXPECT_EQ(v.detail, "准备目录，通常几秒");
  EXPECT_EQ(v.rows.size(), 0u);
  s.activity_detail = "正在装运行环境";
  v = render_installing(s, kNow);
  EXPECT_EQ(v.status, "正在装运行环境");
  EXPECT_EQ(v.detail, "关掉窗口也会继续");
}

TEST(InstallingView, FailedWaitAndRetryButton) {
  struct Case {
    std::optional<std::int64_t> next_try;
    std::string retry;
    bool button;
  };
  // Waits are rounded up once they are shown in minutes: 60 seconds give 1 minute, 61 give 2. A
  // time already past reads as retrying now, with no button. The button appears when no next try
  // is known, since then nothing tells the user when the app will go on by itself.
  const Case cases[] = {
      {kNow + 30, "约 30 秒后自动再试，不用点任何按钮", false},
      {kNow + 60, "约 1 分钟后自动再试，不用点任何按钮", false},
      {kNow + 61, "约 2 分钟后自动再试，不用点任何按钮", false},
      {kNow - 5, "正在自动重试，不用点任何按钮", false},
      {std::nullopt, "正在自动重试，不用点任何按钮", true},
  };
  for (const auto& c : cases) {
    StatusSnapshot s;
    s.activity_phase = "failed";
    s.activity_detail = "下载出错";
    s.activity_next_try = c.next_try;
    auto v = render_installing(s, kNow);
    EXPECT_TRUE(v.failed);
    EXPECT_EQ(v.title, "这次没成功");
    EXPECT_EQ(v.title_slot, "danger");
    EXPECT_EQ(v.detail, "下载出错 · " + c.retry);
    EXPECT_EQ(v.retry.has_value(), c.button);
    if (c.button) {
      EXPECT_EQ(v.retry->id, "install-retry");
    }
  }
  // An empty activity_detail is not filled in or trimmed away: the line starts with the separator.
  StatusSnapshot s;
  s.activity_phase = "failed";
  EXPECT_EQ(render_installing(s, kNow).detail, " · 正在自动重试，不用点任何按钮");
}

TEST(InstallingView, FileRowsAndPlanRows) {
  StatusSnapshot s;
  install::InstallProgress p;
  // Fourteen files in total, f0 to f12 and done-late. The entries overwritten below cover a
  // running file with a speed, one without, a failed one and one past its total.
  for (int i = 0; i < 13; ++i) p.files.push_back(file(fmt::format("f{}", i), 0, std::nullopt));
  p.files.push_back(file("done-late", 10, 10));  // after the twelfth row: still counted
  p.files[1] = file("f1", 50, 100, 2048);
  p.files[2] = file("f2", 30, 100);
  p.files[3] = file("f3", 0, 100, 0, "failed");
  p.files[4] = file("f4", 200, 100);  // more than its total: complete
  s.install_progress = p;
  auto v = render_installing(s, kNow);
  // Complete files take no row, so f4 and done-late drop out and twelve are left: f0 to f3, then
  // f5 to f12. That is why the row at index 4 is f5. The count of complete files covers the whole
  // list, not just the rows shown.
  ASSERT_EQ(v.rows.size(), 12u);
  EXPECT_EQ(v.complete_files, 2);
  // With no total and nothing received the size is a dash and the file is shown as queued,
  // although its stage says downloading.
  EXPECT_EQ(v.rows[0], (InstallRow{"f0", "—", "排队中", "muted"}));
  EXPECT_EQ(v.rows[1], (InstallRow{"f1", "100 B", "50% · 2.0 KB/s", "muted"}));
  EXPECT_EQ(v.rows[2], (InstallRow{"f2", "100 B", "30%", "muted"}));
  EXPECT_EQ(v.rows[3], (InstallRow{"f3", "100 B", "没成功，会重试", "danger"}));
  EXPECT_EQ(v.rows[4].name, "f5");

  // Every file complete: the plan rows under the count.
  s.install_progress->files = {file("a", 5, 5), file("b", 7, 7)};
  for (int i = 0; i < 5; ++i) {
    install::DepEntry d;
    d.name = fmt::format("dep{}", i);
    // Just dep1 is installed, so the plan rows must skip it and keep the order of the others.
    d.installed = i == 1;
    s.deps.push_back(d);
  }
  s.apps = {entry("a1", "a1@1"), entry("a2", "a2")};
  // a1 has a recorded version equal to the one in its install_dir, so it needs no row. a2 has no
  // status entry and is listed, by its title.
  s.app_statuses = {{"a1", "1", false}};
  s.models.resize(3);
  s.models[0].id = "m1";
  s.models[0].size = 2048;
  s.models[1].id = "m2";
  s.models[1].installed = true;
  // m3 has no size set, which is shown as a dash rather than 0 B. m2 is installed and gets no row.
  s.models[2].id = "m3";
  v = render_installing(s, kNow);
  EXPECT_EQ(v.complete_files, 2);
  std::vector<std::string> names;
  for (const auto& r : v.rows) names.push_back(r.name);
  // The order is fixed: runtime parts first, then apps, then models, each group in its own list
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"dep0", "dep2", "dep3", "dep4", "T-a2", "m1", "m3"}));
  EXPECT_EQ(v.rows[0].status, "运行环境 · 待装");
  EXPECT_FALSE(v.rows[0].size);
  EXPECT_EQ(v.rows[4].status, "应用 · 待装");
  EXPECT_EQ(v.rows[5], (InstallRow{"m1", "2.0 KB", "模型 · 待装", "muted"}));
  EXPECT_EQ(v.rows[6].size, "—");
}

// --- moving ------------------------------------------------------------------------------------

TEST(MovingView, PercentAndLines) {
  // Halves go to the even neighbour: 12.5 becomes 12 and 50.5 becomes 50, while 99.6 becomes 100.
  // Values outside the range are held at 0% and 100%.
  const std::pair<double, const char*> cases[] = {{12.5, "12%"}, {50.5, "50%"}, {99.6, "100%"},
                                                  {0.4, "0%"},   {-5, "0%"},    {130, "100%"}};
  for (const auto& [pct, text] : cases) {
    StatusSnapshot s;
    s.migrate.percent = pct;
    EXPECT_EQ(render_moving(s).percent, text) << pct;
  }
  StatusSnapshot s;
  auto v = render_moving(s);
  EXPECT_EQ(v.copied_line, "正在搬到新位置：0 B / 0 B");
  EXPECT_EQ(v.file_line, "正在核对文件…");
  EXPECT_FALSE(v.warning);
  EXPECT_FALSE(v.back);
  s.migrate.error = "磁盘满了";
  EXPECT_FALSE(render_moving(s).warning);  // no failed file, no warning
  s.migrate.error.clear();
  // The failed count, not the error text, brings up the warning, whose wording is fixed.
  s.migrate.failed = 1;
  EXPECT_EQ(render_moving(s).warning, "搬到一半停了：磁盘或权限出问题。原来的位置还能用，数据没坏");
  // The way back needs a move that has ended without success. Here done is set while ok is still
  // false.
  s.migrate.done = true;
  v = render_moving(s);
  ASSERT_TRUE(v.back);
  EXPECT_EQ(v.back->id, "moving-back");
  EXPECT_EQ(v.back->label, "回去换个盘");
  // The error was cleared above, so the message falls back to a fixed sentence. With an error set,
  // that text is used, as the click test for this button shows.
  EXPECT_EQ(moving_back_message(s.migrate), "这个位置现在搬不过去");
  // Success removes the button even though the failed count is still 1.
  s.migrate.ok = true;
  EXPECT_FALSE(render_moving(s).back);
}

// --- done and the header -----------------------------------------------------------------------

TEST(DoneView, Footer) {
  StatusSnapshot s;
  // The spaces around the service version must not reach the footer. The manager version is left
  // at its default first and made blank below, and the footer reads 1.0.37 in both cases.
  s.service.version = " 1.0.37 ";
  EXPECT_EQ(render_done(s).footer, "管理器 1.0.37 · 后台服务 1.0.37");
  EXPECT_EQ(render_done(s).title, "可以用了");
  EXPECT_EQ(render_done(s).title_slot, "ok");
  EXPECT_EQ(render_done(s).open, (ButtonView{"done-open", "打开", true}));
  s.manager_version = "  ";
  EXPECT_EQ(render_done(s).footer, "管理器 1.0.37 · 后台服务 1.0.37");
}

TEST(MainFrameView, ServiceStatusRules) {
  struct Case {
    std::string version, manager, sync_state;
    bool syncing;
    std::optional<std::string> text;
    std::optional<std::string> button;
  };
  const Case cases[] = {
      {"1.0.36", "1.0.37", "failed", true, "正在换后台服务 → 1.0.37（已等 300 秒，最多 3 分钟）",
       std::nullopt},
      {"", "1.0.37", "failed", false, "后台服务 未装 没换成 1.0.37 · 权限", "svc-sync-retry"},
      {"1.0.36", "1.0.37", "Failed", false, "后台服务 1.0.36 ≠ 管理器 1.0.37", "svc-sync-now"},
      {"1.0.36", "1.0.37", " failed", false, "后台服务 1.0.36 ≠ 管理器 1.0.37", "svc-sync-now"},
      {"", "1.0.37", "", false, std::nullopt, std::nullopt},
      {" 1.0.37 ", "1.0.37", "", false, "后台服务 1.0.37", std::nullopt},
      {"1.0.37", "  ", "", false, "后台服务 1.0.37", std::nullopt},
      {"1.0.37.0", "1.0.37", "", false, "后台服务 1.0.37.0 ≠ 管理器 1.0.37", "svc-sync-now"},
  };
  for (const auto& c : cases) {
    StatusSnapshot s;
    s.service.version = c.version;
    s.service.manager_version = c.manager;
    s.service.sync_state = c.sync_state;
    // Padded on purpose: the failed row expects the detail without its spaces.
    s.service.sync_detail = " 权限 ";
    s.service.syncing = c.syncing;
    // Gives the 300 seconds in the first row. The wait is printed as it is, even past the 3
    // minutes named beside it.
    s.service.sync_started_at = kNow - 300;
    auto v = render_main_frame(s, false, kNow);
    EXPECT_EQ(v.service ? std::optional(v.service->text) : std::nullopt, c.text) << c.version;
    EXPECT_EQ(v.service_button ? std::optional(v.service_button->id) : std::nullopt, c.button)
        << c.version;
    EXPECT_EQ(v.right.id, "open-settings");
  }
  // A start time of 0 means none is known, and one in the future can come from a clock that was
  // set back. Both count as no wait, never as a huge or negative number.
  EXPECT_EQ(sync_waited_secs(0, kNow), 0);
  EXPECT_EQ(sync_waited_secs(kNow + 5, kNow), 0);
}

TEST(MainFrameView, VersionLabelBackAndBanner) {
  StatusSnapshot s;
  auto v = render_main_frame(s, true, kNow);
  EXPECT_EQ(v.version_label, "管理器 1.0.37");
  EXPECT_EQ(v.right, (ButtonView{"back", "返回", false}));
  EXPECT_FALSE(v.banner);
  // Unlike the footer of the done screen, this label goes empty for a blank manager version.
  s.manager_version = " ";
  s.service.pending_version = "1.0.38";
  // A blank stage must not leave empty brackets after the version. A blank pending version, tried
  // last, removes the banner altogether.
  s.service.pending_stage = " ";
  v = render_main_frame(s, false, kNow);
  EXPECT_EQ(v.version_label, "");
  EXPECT_EQ(v.banner, "新版本 1.0.38 已下好");
  EXPECT_EQ(v.banner_button, (ButtonView{"use-new-version", "用新版本", true}));
  s.service.pending_stage = "staged";
  EXPECT_EQ(render_main_frame(s, false, kNow).banner, "新版本 1.0.38 已下好（staged）");
  s.service.pending_version = "  ";
  EXPECT_FALSE(render_main_frame(s, false, kNow).banner);
}

TEST(MainFrameView, StatusLineInDangerOnlyForAFailure) {
  EXPECT_EQ(render_status_line("已启动", false), (TextLine{"已启动", "muted"}));
  EXPECT_EQ(render_status_line("启动失败：x", true), (TextLine{"启动失败：x", "danger"}));
  // Empty text gives no line at all, even when it is flagged as a failure.
  EXPECT_FALSE(render_status_line("", true));
}

TEST(HomeView, Tabs) {
  auto v = render_home(Page::help);
  ASSERT_EQ(v.tabs.size(), 3u);
  // The ids contain the visible label, and the click tests press the same strings, so renaming a
  // tab changes its id too.
  EXPECT_EQ(v.tabs[0], (TabView{"tab-应用", "应用", false}));
  EXPECT_EQ(v.tabs[1], (TabView{"tab-设置", "设置", false}));
  EXPECT_EQ(v.tabs[2], (TabView{"tab-帮助", "帮助", true}));
  EXPECT_TRUE(v.help_page);
  v = render_home(Page::settings);  // only through the start-up switch
  EXPECT_TRUE(v.tabs[1].selected);
  EXPECT_FALSE(v.help_page);
}

// --- inspect -----------------------------------------------------------------------------------

TEST(InspectView, FreeSpaceOfTheHoldingVolume) {
  StatusSnapshot s;
  store::VolumeInfo root;
  root.letter = root.root = "/";
  root.free_bytes = 1024;
  store::VolumeInfo data;
  data.letter = data.root = "/mnt/data";
  data.free_bytes = 2048;
  // Both volumes contain the data folder, since the root contains every absolute path. The more
  // specific mount must win, giving 2048 bytes and not 1024.
  s.volumes = {root, data};
  s.data_root = "/mnt/data/qormel_ZYV";
  auto v = render_inspect(s, {}, false);
  ASSERT_EQ(v.rows.size(), 5u);
  EXPECT_EQ(v.rows[0], (InfoRow{"主目录", "/mnt/data/qormel_ZYV", "text", "muted"}));
  EXPECT_EQ(v.rows[1].value, "2.0 KB");
  EXPECT_EQ(v.rows[2].value, "未装");
  EXPECT_EQ(v.rows[3].value, "0 B / 0 B");
  EXPECT_EQ(v.rows[4].value, "0 B");
  EXPECT_FALSE(v.reuse_note);
  EXPECT_EQ(v.main_button, (ButtonView{"inspect-resume", "接着装", true}));
  // The text "/mnt/data" is a prefix here but not a whole path component, so the folder belongs to
  // the root volume and 1.0 KB is shown.
  s.data_root = "/mnt/database/qormel_ZYV";  // not under /mnt/data
  EXPECT_EQ(render_inspect(s, {}, false).rows[1].value, "1.0 KB");
  // With the root volume gone, no listed volume holds the folder, and the value becomes a dash
  // instead of another volume's figure.
  s.volumes = {data};
  EXPECT_EQ(render_inspect(s, {}, false).rows[1].value, "—");
  s.data_root = "  ";
  v = render_inspect(s, {}, false);
  EXPECT_EQ(v.rows[0].value, "还没读到");
  EXPECT_EQ(v.rows[1].value, "—");
}

TEST(InspectView, CheckResultAndButtons) {
  StatusSnapshot s;
  // The check result takes precedence over this total: the row reads 1.0 KB from the fetch, not 10
  // B from the plan.
  s.plan_total_bytes = 10;
  auto v = render_inspect(s, CatalogueFetch{1024, 2048}, false);
  EXPECT_EQ(v.rows[3].value, "0 B / 1.0 KB");
  EXPECT_EQ(v.rows[4].value, "2.0 KB");
  EXPECT_EQ(v.reuse_note, "已经下过的文件就地复用，不会重下。");
  v = render_inspect(s, CatalogueFetch{1024, 2048}, true);
  EXPECT_EQ(v.title, "正在核对还差多少…");
  EXPECT_FALSE(v.reuse_note);
  EXPECT_FALSE(v.main_button);  // only the change-disk pill is clickable
  EXPECT_EQ(v.change_disk.id, "inspect-change-disk");
  // The helper takes the two slot names before the label and the value, the reverse of the
  // struct's own order. Both are strings, so a mix-up would compile.
  EXPECT_EQ(info_row("a", "b", "c", "d"), (InfoRow{"c", "d", "a", "b"}));
}

TEST(InspectView, ACoreThatFailedToStartSaysSoInPlaceOfItsTable) {
  StatusSnapshot s;
  auto v = render_inspect(s, {}, false, "初始化失败: 不是目录");
  EXPECT_TRUE(v.rows.empty());
  EXPECT_EQ(v.core_failed, (TextLine{"core 初始化异常：初始化失败: 不是目录", "danger"}));
  EXPECT_FALSE(v.main_button);  // nothing to go on with
  EXPECT_EQ(v.change_disk.id, "inspect-change-disk");
  // The same empty snapshot without the failure text yields the usual five rows, so that text
  // alone replaces the table.
  v = render_inspect(s, {}, false);
  EXPECT_FALSE(v.core_failed);
  EXPECT_EQ(v.rows.size(), 5u);
}

// --- apps page ---------------------------------------------------------------------------------

TEST(AppsPageView, InstallFolderVersionRules) {
  struct Case {
    std::string install_dir, recorded;
    bool clickable;
  };
  // The wanted version is what follows the last '@': for a@b@2 it is 2, not b@2. With no '@', or
  // nothing after it, any recorded version will do, but an empty record will not. The comparison
  // is exact text, so 1.2.0 and " 1.2" both fail against 1.2.
  const Case cases[] = {
      {"x@", "0.1", true},      {"x@1.2", "1.2.0", false}, {"x@1.2", "1.2", true},
      {"a@b@2", "2", true},     {"a@b@2", "b@2", false},   {"x", "9", true},
      {"x@1.2", " 1.2", false}, {"x@", "", false},
  };
  for (const auto& c : cases) {
    StatusSnapshot s;
    s.apps = {entry("x", c.install_dir)};
    s.app_statuses = {{"x", c.recorded, false}};
    // A card that cannot be clicked is still present. If it were missing, at(0) would throw and
    // fail the test.
    EXPECT_EQ(render_apps_page(s).cards.at(0).clickable, c.clickable)
        << c.install_dir << " / " << c.recorded;
  }
}

TEST(AppsPageView, StepsAndCards) {
  StatusSnapshot s;
  s.service.running = true;
  s.apps = {entry("a", "a@1"), entry("b", "b"), entry("c", "c")};
  // The third field marks an app as running. Such a card turns off its click, so the app is not
  // started a second time.
  s.app_statuses = {{"a", "1", true}, {"b", "2", false}, {"c", "3", false}};
  auto v = render_apps_page(s);
  EXPECT_EQ(v.steps_left, 0);
  EXPECT_EQ(v.ready_line, "现在就能用：点下面的卡片打开应用");
  EXPECT_TRUE(v.steps.empty());
  ASSERT_EQ(v.cards.size(), 3u);
  EXPECT_EQ(v.cards[0].id, "app-card-a");
  EXPECT_TRUE(v.cards[0].running);
  EXPECT_FALSE(v.cards[0].clickable);
  EXPECT_EQ(v.cards[0].status, "正在运行");
  EXPECT_EQ(v.cards[0].corner, "已在运行");
  EXPECT_TRUE(v.cards[1].clickable);
  EXPECT_EQ(v.cards[1].status, "可用，点卡片打开");
  EXPECT_EQ(v.cards[1].corner, "→");

  // Stopping the service opens step 1 alone. Step 2 stays in the list as a finished row, because
  // steps are shown together while any of them is open.
  s.service.running = false;
  v = render_apps_page(s);
  EXPECT_EQ(v.warn_title, "还不能用，还差 1 步");
  ASSERT_EQ(v.steps.size(), 2u);
  EXPECT_EQ(v.steps[0].title, "第 1 步：后台服务停了，需要重新开启");
  EXPECT_EQ(v.steps[0].button, (ButtonView{"step-svc", "重新开启", true}));
  EXPECT_EQ(v.steps[1], step_row(true, "应用已准备好", "", std::nullopt));

  // Every entry revoked: step 2 is open, yet each keeps its card.
  for (auto& a : s.apps) a.revoked = true;
  s.service.running = true;
  v = render_apps_page(s);
  EXPECT_EQ(v.steps_left, 1);
  EXPECT_EQ(v.steps[1].title, "第 2 步：准备应用");
  EXPECT_EQ(v.progress_line, "点下面的按钮开始准备。");
  EXPECT_EQ(v.prepare, (ButtonView{"step-prepare", "开始准备", true}));
  EXPECT_EQ(v.cards.size(), 3u);
  // While preparing, the button gives way to a waiting box, so the user has nothing to press
  // twice.
  s.preparing = true;
  v = render_apps_page(s);
  EXPECT_FALSE(v.prepare);
  EXPECT_EQ(v.waiting_box, "正在准备，请稍候…");
  EXPECT_EQ(v.action_hint, "不用再点，上面的进度会自己走，做完这一块会变绿");
}

TEST(AppsPageView, StallBands) {
  // The limits of 20, 90 and 300 seconds belong to the calmer band, so each is tested together
  // with the next second. Minutes are cut down, not rounded: 91 seconds read as 1 minute and 301
  // as 5.
  const std::tuple<std::uint64_t, const char*, const char*> cases[] = {
      {20, "正在进行中，没有卡住", "muted"},
      {21, "21 秒前进度刚更新过，仍在正常下载", "muted"},
      {90, "90 秒前进度刚更新过，仍在正常下载", "muted"},
      {91, "已经 1 分钟没有新进度了：网络偏慢，还在重试，不用你点", "warn"},
      {300, "已经 5 分钟没有新进度了：网络偏慢，还在重试，不用你点", "warn"},
      {301, "已经 5 分钟没有任何进展，像是卡住了；先别关窗口，等这一轮自己重试", "danger"},
  };
  for (const auto& [age, text, slot] : cases) {
    EXPECT_EQ(stall_line(age), (TextLine{text, slot})) << age;
  }
  StatusSnapshot s;
  s.apps = {entry("a", "a")};
  EXPECT_FALSE(render_apps_page(s).stall);  // no fresh activity file
  s.activity_age_secs = 91;
  EXPECT_EQ(render_apps_page(s).stall->slot, "warn");
}

TEST(AppsPageView, ProgressText) {
  install::InstallProgress p;
  p.total_files = 4;
  p.done_files = 3;
  EXPECT_EQ(apps_progress_text(p), "正在下载 · 75%");
  // With a single file the file count says nothing about progress, so the text falls to 0% even
  // though done_files is still 3.
  p.total_files = 1;
  EXPECT_EQ(apps_progress_text(p), "正在下载 · 0%");
  p.label = "m.bin";
  // From here the bytes of the labelled file count: 1536 of 3072 is 50%. The 61 seconds are split
  // into 1 minute and 1 second.
  p.received = 1536;
  p.total = 3072;
  p.speed_bps = 1024;
  p.eta_seconds = 61;
  p.retries = 2;
  EXPECT_EQ(apps_progress_text(p),
            "m.bin · 50% · 已下 1.5 KB / 3.0 KB · 1.0 KB/s · 还要等 1 分 1 秒 · 重试过 2 次");
  // More bytes than the total must not push the bar past its end: 9000 of 3072 is held at 1.0.
  p.received = 9000;
  EXPECT_DOUBLE_EQ(apps_progress_fraction(p), 1.0);
}

// --- settings ----------------------------------------------------------------------------------

TEST(SettingsPageView, PrecisionCards) {
  // The number is the index of the selected card, in the order auto, on, off. A missing mode or
  // unreadable JSON counts as auto, but an unknown mode selects no card, hence -1.
  const std::pair<const char*, int> cases[] = {
      {R"({"mode":"on"})", 1}, {R"({"mode":"off"})", 2},   {R"({"mode":"auto"})", 0},
      {R"({"note":"x"})", 0},  {R"({"mode":"fast"})", -1}, {"not json", 0},
  };
  for (const auto& [json, want] : cases) {
    StatusSnapshot s;
    s.precision = parse_precision(json, nullptr);
    auto v = render_settings_page(s);
    ASSERT_EQ(v.precision.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(v.precision[i].selected, i == want) << json << i;
  }
  StatusSnapshot s;
  s.precision = parse_precision(R"({"mode":"auto","note":"显卡太旧"})", nullptr);
  EXPECT_EQ(render_settings_page(s).precision_note, "显卡太旧");
  EXPECT_EQ(render_settings_page(s).precision[1].mode, "on");
}

TEST(SettingsPageView, KeysServiceSpaceAndFooter) {
  StatusSnapshot s;
  s.keys =
      parse_key_statuses(R"({"siliconflow":{"set":true,"mask":"****"},"telecom":"x"})", nullptr);
  s.data_root = "/data/qormel_ZYV";
  s.service.version = "  ";
  s.storage.used_bytes = 1536;
  // A negative free size is shown as 0 B. The space line also prints a dash for the folder
  // although data_root is set, so it does not take its path from there; the footer does.
  s.storage.free_bytes = -5;
  auto v = render_settings_page(s);
  EXPECT_EQ(v.keys[0].pill, "已保存");
  EXPECT_EQ(v.keys[0].pill_slot, "ok");
  EXPECT_EQ(v.keys[0].mask, "****");
  EXPECT_EQ(v.keys[0].input_hint, "输入新值可替换");
  EXPECT_EQ(v.keys[0].input_id, "set-sf-key");
  EXPECT_EQ(v.keys[1].pill, "未填");
  EXPECT_EQ(v.keys[2].input_hint, "粘贴 Key");
  EXPECT_EQ(v.versions_line, "管理器 1.0.37 · 系统服务 未安装");
  EXPECT_EQ(v.space_line, "数据放在 —，ZYV 已占 1.5 KB，这块盘还剩 0 B。");
  EXPECT_EQ(v.footer, "管理器 1.0.37 · 数据目录 /data/qormel_ZYV");
  EXPECT_EQ(v.website, kDefaultWebsite);
  EXPECT_FALSE(v.service_on);
  EXPECT_EQ(v.service_install, (ButtonView{"set-svc-install", "以管理员开启", true}));
  EXPECT_FALSE(v.service_uninstall);

  // Unreadable JSON must still leave the key rows in place, marked as not filled in, so a key can
  // be entered.
  s.keys = parse_key_statuses("{not json", nullptr);
  for (const auto& k : render_settings_page(s).keys) EXPECT_EQ(k.pill, "未填") << k.provider;
  // With the service in place the same button id stays but offers a repair, loses its primary
  // look, and the uninstall button joins it.
  s.service.installed = s.service.running = true;
  s.config.website = "https://own.example/";
  v = render_settings_page(s);
  EXPECT_EQ(v.service_pill, "已开启");
  EXPECT_EQ(v.service_install, (ButtonView{"set-svc-install", "重装（修复）", false}));
  EXPECT_EQ(v.service_uninstall, (ButtonView{"set-svc-uninstall", "卸载服务", false}));
  EXPECT_EQ(v.website, "https://own.example/");
}

// --- what the window's clicks do with these screens --------------------------------------------

class ScreenClickTest : public AppTest {
 protected:
  // The order matters: the app is built, the work queued by start-up is run, and then the recorded
  // calls are dropped. Tests that compare the whole call list would otherwise see start-up calls
  // in it.
  void SetUp() override {
    AppTest::SetUp();
    make();
    exec.run_ready();
    core.clear_calls();
  }
};

TEST_F(ScreenClickTest, MovingBackReturnsToThePickerWithTheError) {
  core.migrate_json = R"({"running":false,"done":true,"ok":false,"failed":2,"error":"盘满了"})";
  // The fake core's answer has to be set before the snapshot is collected. Collecting may call the
  // core, so the record is cleared afterwards; the test ends by checking that going back made no
  // call.
  auto snap = std::make_shared<StatusSnapshot>(collect_snapshot(core, clock));
  core.clear_calls();
  app->snapshot = snap;
  app->current_screen = Screen::moving;
  ASSERT_TRUE(render_moving(*snap).back);
  EXPECT_TRUE(app->click("moving-back"));
  EXPECT_EQ(app->current_screen, Screen::pick_disk);
  EXPECT_EQ(app->pick_message, "盘满了");
  auto empty = std::make_shared<StatusSnapshot>();
  empty->migrate.done = true;
  app->snapshot = empty;
  app->current_screen = Screen::moving;
  EXPECT_TRUE(app->click("moving-back"));
  EXPECT_EQ(app->pick_message, "这个位置现在搬不过去");
  EXPECT_TRUE(core.calls().empty());
}

TEST_F(ScreenClickTest, SettingsOverlayKeepsPageAndScroll) {
  app->home_tab = Page::help;
  app->settings_scroll = 812.0;
  // Opens the settings over the current page instead of switching tabs, so home_tab stays on help
  // and closing returns there.
  EXPECT_TRUE(app->click("tab-设置"));
  EXPECT_TRUE(app->settings_open);
  EXPECT_EQ(app->home_tab, Page::help);
  EXPECT_TRUE(app->click("back"));
  EXPECT_FALSE(app->settings_open);
  EXPECT_EQ(app->home_tab, Page::help);
  EXPECT_TRUE(app->click("tab-设置"));
  EXPECT_DOUBLE_EQ(app->settings_scroll, 812.0);
}

TEST_F(ScreenClickTest, OpenPathRefusesWhatIsNotAnAddressOrAnExistingPath) {
  zyv::testing::TempDir dir;
  const std::string existing = dir.path().string();
  const std::string accepted[] = {"https://x.example/a?b=1&c=2", "http://x.example", existing};
  for (const auto& t : accepted) {
    core.clear_calls();
    app->open_path(t);
    EXPECT_EQ(app->status_line, "已打开 " + t);
    EXPECT_EQ(core.calls(), (std::vector<std::string>{"open_path(" + t + ")"}));
  }
  // Refused are other schemes, paths that are relative or missing, an address with blanks in it or
  // with nothing after the scheme, and empty text. The existing folder with a newline added is a
  // different name, so it fails as well.
  const std::string refused[] = {"ftp://x.example/f",
                                 "javascript:alert(1)",
                                 "relative/path",
                                 existing + "/missing",
                                 "-x",
                                 "https://x.example/a b",
                                 "https://x.example/\tb",
                                 "https://x.example/\xE3\x80\x80",
                                 existing + "\n",
                                 "https://",
                                 ""};
  for (const auto& t : refused) {
    core.clear_calls();
    app->open_path(t);
    EXPECT_EQ(app->status_line, "不能打开：" + t);
    EXPECT_TRUE(core.calls().empty()) << t;
  }
}

// The production binding hands the target to xdg-open as one argument, with no shell.
TEST(ProductionOpenPath, OneArgumentToXdgOpen) {
  zyv::testing::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  // The file the script below writes its arguments to, one bracketed line for each.
  const auto out = dir.path() / "argv.txt";
  {
    std::ofstream script(bin / "xdg-open");
    // Writing to a .tmp name and moving it into place makes the result appear whole, so the
    // polling loop cannot read half of it.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" << out.string()
           << ".tmp\"\nmv \"" << out.string() << ".tmp\" \"" << out.string() << "\"\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* old = std::getenv("PATH");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = old ? old : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  auto core = make_production_core();
  core->open_path("https://x.example/a?b=1&c=2");
  core->open_path("javascript:alert(1)");  // refused here too: nothing starts
  ::setenv("PATH", saved.c_str(), 1);
  std::string got;
  // The opener runs as a separate process, so its output is polled for, up to 500 times 10 ms,
  // about five seconds.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    got.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The '&' is the point of this address: a shell would end the command there and the line would
  // stop at b's separator.
  EXPECT_EQ(got, "[https://x.example/a?b=1&c=2]\n");
}

// The road through the Settings page as the window drives it: what is typed, what the core
// sees, what the next frame shows.
TEST_F(ScreenClickTest, SettingsActionsThroughTheirElements) {
  app->siliconflow_key_input = "sk-test";
  // Blank input is skipped, so no telecom call is made. The key below is passed with its spaces,
  // hence the length of 4 for two letters, and the config is saved last.
  app->telecom_key_input = "  ";
  app->zhisheng_key_input = " zs ";
  EXPECT_TRUE(app->click("set-save"));
  exec.run_ready();
  EXPECT_EQ(core.calls(),
            (std::vector<std::string>{"core_set_api_keys(siliconflow,len=7)",
                                      "core_set_api_keys(zhisheng,len=4)", "core_config_save"}));
  EXPECT_EQ(app->status_line, "设置已保存");
  EXPECT_EQ(app->siliconflow_key_input, "");
  EXPECT_EQ(app->zhisheng_key_input, "");

  EXPECT_TRUE(app->click("pref-fast"));
  exec.run_ready();
  EXPECT_EQ(app->status_line, "已切到「快速」");

  core.clean_space_report = R"({"ok":true,"freed":1536,"blocked":2})";
  EXPECT_TRUE(app->click("set-clean"));
  exec.run_ready();
  EXPECT_EQ(app->status_line, "已清理，释放 1.5 KB（2 个文件正被使用，已跳过）");

  // While a sync is running, the service button must answer with a message alone and leave the
  // core untouched.
  auto syncing = std::make_shared<StatusSnapshot>();
  syncing->service.syncing = true;
  app->snapshot = syncing;
  core.clear_calls();
  EXPECT_TRUE(app->click("set-svc-install"));
  exec.run_ready();
  EXPECT_EQ(app->status_line, "正在换后台服务，等它结束（最多 3 分钟）再操作");
  EXPECT_TRUE(core.calls().empty());

  // The site button opens the built-in address when the settings name none.
  const auto page = render_settings_page(*syncing);
  core.clear_calls();
  // The button hands its address to the click as a value, here the one the rendered page carries.
  EXPECT_TRUE(app->click("set-site", Json(page.website)));
  EXPECT_EQ(core.calls(),
            (std::vector<std::string>{std::string("open_path(") + kDefaultWebsite + ")"}));
}

TEST_F(ScreenClickTest, AppsPageElements) {
  auto s = std::make_shared<StatusSnapshot>();
  s->apps = {entry("a", "a"), entry("b", "b"), entry("c", "c")};
  s->app_statuses = {{"a", "1", false}, {"b", "1", true}, {"c", "1", false}};
  const auto page = render_apps_page(*s);
  ASSERT_EQ(page.steps.at(0).button->id, "step-svc");
  for (const auto& card : page.cards) {
    core.clear_calls();
    // The window sends the card's own clickable flag with the click. App b is running, so its flag
    // is false and nothing is launched. The others launch although the service is stopped.
    EXPECT_TRUE(app->click(card.id, Json(card.clickable)));
    exec.run_ready();
    if (card.running) {
      EXPECT_TRUE(core.calls().empty()) << card.id;
    } else {
      EXPECT_EQ(core.calls(), (std::vector<std::string>{"core_launch_app(" + card.app_id + ")"}));
      EXPECT_EQ(app->status_line, "已启动");
    }
  }
  core.clear_calls();
  // The step that reopens a stopped service goes through the service install call.
  EXPECT_TRUE(app->click(page.steps[0].button->id));
  exec.run_ready();
  EXPECT_EQ(core.count("core_svc_install"), 1u);
}

}  // namespace
}  // namespace zyv::desktop::testing
