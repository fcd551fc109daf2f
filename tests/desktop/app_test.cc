/*
 * Drives the desktop app object against a scripted core, with an executor and clock that move when
 * a test moves them, and checks the poll loop, status line, download estimate and screen state
 * machine. A test usually sets answers on `core`, builds the app with `make()`, and lets
 * `exec.run_ready()` finish the first poll cycle. Later cycles come from `exec.advance()`, while
 * `apply_now()` brings changed core answers to the app without waiting for the timer. Results are
 * read from the app's fields, the core's call log and the logged events. Answers the first cycle
 * needs must therefore be set before `run_ready()`.
 */
#include <gtest/gtest.h>

#include "desktop/desktop_support.h"

namespace zyv::desktop::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The calls that mark the poll loop's steps.
std::vector<std::string> steps(const std::vector<std::string>& calls) {
  // Order and duplicates survive the filter, so comparing the result checks the sequence as well
  // as which steps ran. Calls outside this list can be added to a cycle without breaking those
  // comparisons.
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c == "core_ui_seen" || c == "core_refresh_manifest" || c == "core_udp_check" ||
        c == "core_paths" || c == "core_data_dirs") {
      out.push_back(c);
    }
  }
  return out;
}

TEST_F(AppTest, StartsWithTheFirstSnapshotAndItsFields) {
  core.reuse_roots = R"([{"path":"/mnt/a/qormel_ZYV","bytes":5,"files":2}])";
  CoreInitView init;
  init.device_id = "dev-1";
  init.consent_accepted = true;
  init.config.website = "http://site.example";
  make(2, init);
  // These fields are checked with no executor step run, so they come from construction alone and
  // not from a poll cycle.
  EXPECT_EQ(app->status_line, "已就绪");
  EXPECT_EQ(app->home_tab, Page::help);
  EXPECT_FALSE(app->settings_open);
  EXPECT_EQ(app->current_screen, Screen::take_over);
  EXPECT_EQ(app->device_id, "dev-1");
  EXPECT_EQ(app->reuse_root_list.size(), 1u);
  ASSERT_TRUE(app->snapshot);
  EXPECT_EQ(app->snapshot->data_root, "/data");
  EXPECT_TRUE(app->snapshot->consent_accepted);
  EXPECT_EQ(app->snapshot->config.website, "http://site.example");
  EXPECT_EQ(app->snapshot->manager_version, "1.0.37");
  // Nothing of the core but the reuse roots is asked before the poll loop runs.
  EXPECT_EQ(core.calls(), (std::vector<std::string>{"core_reuse_roots"}));
}

TEST_F(AppTest, PageNumbersAndInitError) {
  // Numbers without a page of their own fall back to the apps page, as 7 does here.
  const std::pair<std::uint64_t, Page> pages[] = {
      {0, Page::apps}, {1, Page::settings}, {2, Page::help}, {7, Page::apps}};
  for (auto [n, want] : pages) {
    CoreInitView init;
    init.error = "打不开数据目录";
    make(n, init);
    EXPECT_EQ(app->home_tab, want) << n;
    EXPECT_FALSE(app->settings_open) << n;  // no page number opens the overlay
    EXPECT_EQ(app->status_line, "core 初始化异常：打不开数据目录");
    EXPECT_TRUE(app->status_failed);
    EXPECT_EQ(app->core_init_error, "打不开数据目录");
  }
  // An app built without an init error starts with the plain ready text, so nothing carries over
  // from the failed ones above.
  make();
  EXPECT_EQ(app->status_line, "已就绪");
  EXPECT_FALSE(app->status_failed);
  EXPECT_EQ(app->core_init_error, "");
}

// A core that failed to start compares nothing: its empty take-over answer never reads as a
// service already in step.
TEST_F(AppTest, AFailedCoreNeverSaysTheServiceIsInStep) {
  CoreInitView init;
  init.error = "打不开数据目录";
  make(0, init);
  app->start_service_sync();
  // Both the requested sync and the first poll cycle get their chance to write the status line
  // here; the init error has to outlast them.
  exec.run_ready();
  EXPECT_EQ(app->status_line, "core 初始化异常：打不开数据目录");
  EXPECT_TRUE(app->status_failed);
}

TEST_F(AppTest, FirstCycleRunsUiSeenRefreshUdpCheckThenCollects) {
  make();
  exec.run_ready();
  EXPECT_EQ(steps(core.calls()),
            (std::vector<std::string>{"core_ui_seen", "core_refresh_manifest", "core_udp_check",
                                      "core_paths", "core_data_dirs"}));
  // The 1.2 s wait is armed once the first cycle is over, which is why the tests step time by 1200
  // ms to get exactly one more cycle.
  EXPECT_EQ(exec.next_timer_in(), std::chrono::nanoseconds(1'200'000'000));
  // Later cycles: no refresh and no UDP check; ui-seen again only after 300 s.
  core.clear_calls();
  exec.advance(milliseconds(1200));
  EXPECT_EQ(steps(core.calls()), (std::vector<std::string>{"core_paths", "core_data_dirs"}));
  core.clear_calls();
  // One cycle at 1.2 s plus 250 more reach 301.2 s, just past the 300 s interval. The log was
  // cleared after the first cycle, so the single `core_ui_seen` counted below is the repeat.
  for (int i = 0; i < 250; ++i) exec.advance(milliseconds(1200));  // 301.2 s after the first
  EXPECT_EQ(core.count("core_ui_seen"), 1u);
  EXPECT_EQ(core.count("core_refresh_manifest"), 0u);
  // Every body of the loop went to the one serial thread; only the take-over's sync (an
  // action of the first snapshot) ran on a thread of its own.
  EXPECT_EQ(exec.serial_bodies, 2u + 252u);
  EXPECT_EQ(exec.own_thread_bodies, 1u);
}

TEST_F(AppTest, UdpCheckTextBeatsTheCatalogueText) {
  // The catalogue text appears when both the refresh and the check succeed. A check that failed or
  // gave no result replaces it with the same fixed text, whatever detail came back, and marks the
  // status as failed.
  struct Row {
    bool refresh_ok;
    const char* what;
    std::optional<state::VaroResult> udp;
    const char* want;
    bool failed;
  } rows[] = {
      {true, "passed", varo_result(true), "清单已更新", false},
      {false, "passed", varo_result(true), "已就绪", false},
      {true, "failed", varo_result(false), "UDP 直传自检未通过：安装已禁用，请看「应用」页顶部",
       true},
      {true, "no result", std::nullopt, "UDP 直传自检未通过：安装已禁用，请看「应用」页顶部", true},
      {false, "failed, with its detail", varo_result(false, "", "防火墙拦住了"),
       "UDP 直传自检未通过：安装已禁用，请看「应用」页顶部", true},
  };
  for (const auto& r : rows) {
    core.refresh_manifest_ok = r.refresh_ok;
    core.udp_check = r.udp;
    make();
    // The steps are run one at a time so that the status line can be read right after the UDP
    // result, before `run_ready()` below lets the rest of the cycle go on.
    exec.run_ui();              // the first cycle starts the refresh
    exec.run_one_background();  // refresh
    exec.run_ui();
    exec.run_one_background();  // UDP check
    exec.run_ui();              // udp_check_result, then the collection starts
    EXPECT_EQ(app->status_line, r.want) << r.what;
    EXPECT_EQ(app->status_failed, r.failed) << r.what;
    exec.run_ready();
  }
}

TEST_F(AppTest, AThrowingCollectionIsRecordedAndRetriedAfterThreeSeconds) {
  make();
  exec.run_ready();
  // Keeping this pointer also keeps the old snapshot alive, so a later snapshot cannot reuse its
  // address and the comparisons below really tell old from new.
  const auto first = app->snapshot;
  const int redraws_before = redraws;
  // Set after the successful first cycle, which writes a `snap` event of its own; the counts below
  // are about the failing cycle.
  plog.set_mark();
  core.throw_in = "core_migrate";
  core.clear_calls();
  exec.advance(milliseconds(1200));
  EXPECT_EQ(app->snapshot, first);  // nothing applied
  EXPECT_EQ(redraws, redraws_before);
  ASSERT_EQ(plog.events("poll_panic").size(), 1u);
  EXPECT_EQ(plog.events("poll_panic")[0]["err"],
            "collect 采集时 panic（界面继续跑，现场在 panic.log）");
  EXPECT_EQ(plog.events("snap").size(), 0u);
  EXPECT_EQ(plog.events("panic").size(), 1u);  // recorded as the panic hook records it
  EXPECT_NE(plog.panic_log().find("fake core: core_migrate failed"), std::string::npos);
  // A failed collection stretches the wait from 1.2 s to 3 s, and the loop stays armed instead of
  // ending with the exception.
  EXPECT_EQ(exec.next_timer_in(), std::chrono::nanoseconds(seconds(3)));
  // The next cycle, after 3 s, works again.
  core.throw_in.clear();
  core.clear_calls();
  // Stopping 1 ms short and then adding that 1 ms pins the delay to exactly 3000 ms.
  exec.advance(milliseconds(2999));
  EXPECT_EQ(core.count("core_paths"), 0u);
  exec.advance(milliseconds(1));
  EXPECT_EQ(core.count("core_paths"), 1u);
  EXPECT_NE(app->snapshot, first);
}

TEST_F(AppTest, SnapEventAtMostEvery30SecondsWithItsFieldsInOrder) {
  core.service_state_json =
      R"({"installed":true,"running":true,"version":"1.0.37","sync_state":"idle"})";
  core.manager_gate = "g";
  core.install_progress = install::InstallProgress{};
  core.install_progress->stage = "extracting";
  core.install_progress->label = "模型 x";
  core.catalogue = {100, 40, false};
  make();
  exec.run_ready();
  // Collections fall at 0, 1.2, 2.4 s and so on up to 36 s. The first writes an event and the one
  // at 30 s (25 × 1.2) writes the next; a third would not be due before 60 s, hence two.
  for (int i = 0; i < 30; ++i) exec.advance(milliseconds(1200));  // 36 s
  auto snaps = plog.events("snap");
  ASSERT_EQ(snaps.size(), 2u);
  const Json& rec = snaps[0];
  std::vector<std::string> keys;
  // Iteration has to follow insertion order for this check, so the JSON type must not sort its
  // keys.
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {"ts",
                                         "cat",
                                         "ev",
                                         "dev",
                                         "app",
                                         "level",
                                         "total",
                                         "have",
                                         "remaining",
                                         "ready",
                                         "installing",
                                         "preparing",
                                         "stage",
                                         "label",
                                         "svc",
                                         "activity",
                                         "activity_phase",
                                         "activity_age",
                                         "blocked",
                                         "ban",
                                         "udp_ok",
                                         "storage_ok"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(rec["cat"], "ui");
  EXPECT_EQ(rec["level"], "debug");
  EXPECT_EQ(rec["total"], 100);
  // Derived, not reported by the core: 100 in total less 40 remaining gives 60.
  EXPECT_EQ(rec["have"], 60);
  EXPECT_EQ(rec["remaining"], 40);
  EXPECT_EQ(rec["stage"], "extracting");
  EXPECT_EQ(rec["label"], "模型 x");
  // The service state is condensed for the log: `sync_state` is written under the shorter key
  // `sync`.
  EXPECT_EQ(rec["svc"].dump(),
            R"({"installed":true,"running":true,"version":"1.0.37","sync":"idle"})");
  // With no activity in the service state the key is still written, as null, so the set of fields
  // stays the same.
  EXPECT_TRUE(rec["activity_age"].is_null());
  EXPECT_EQ(rec["blocked"], "g");
  EXPECT_EQ(snaps[1]["ts"].get<std::int64_t>() - snaps[0]["ts"].get<std::int64_t>() >= 0, true);
}

TEST_F(AppTest, DownloadRateFillsInWhatTheCoreDidNotReport) {
  // The executor is not run in this test, so no poll cycle touches `rate_sample` between the
  // direct calls below.
  make();
  auto progress = [](std::uint64_t received, double speed, std::optional<std::uint64_t> total) {
    StatusSnapshot s;
    s.install_progress = install::InstallProgress{};
    s.install_progress->stage = "downloading";
    s.install_progress->received = received;
    s.install_progress->speed_bps = speed;
    s.install_progress->total = total;
    return s;
  };
  constexpr std::uint64_t MiB = 1 << 20;
  // First sample: the reported speed (0) stays.
  auto s = progress(0, 0, 30 * MiB);
  app->estimate_download_rate(s);
  EXPECT_EQ(s.install_progress->speed_bps, 0.0);
  ASSERT_TRUE(app->rate_sample);
  // 10 MiB in 1 s, 20 MiB still to go.
  clock.advance(seconds(1));
  s = progress(10 * MiB, 0, 30 * MiB);
  app->estimate_download_rate(s);
  // The full 10485760 and not 0.4 of it: a stored speed of 0 is not averaged into the first
  // measured one. The eta follows from it, 20 MiB at 10 MiB/s giving 2 s.
  EXPECT_EQ(s.install_progress->speed_bps, 10485760.0);
  EXPECT_EQ(s.install_progress->eta_seconds, 2u);
  // Smoothing: 0.6 × old + 0.4 × instant; a reported speed of 512 B/s or more is kept.
  clock.advance(seconds(1));
  s = progress(30 * MiB, 512, std::nullopt);
  app->estimate_download_rate(s);
  EXPECT_EQ(s.install_progress->speed_bps, 512.0);
  // The sample goes on measuring even when the reported speed is the one shown: 20 MiB in 1 s is
  // 20971520, so 6291456 + 8388608 = 14680064 is stored beside the displayed 512.
  EXPECT_DOUBLE_EQ(app->rate_sample->speed, 0.6 * 10485760 + 0.4 * 20971520);
  // Less than 0.2 s later: the sample stays.
  const auto kept = *app->rate_sample;
  clock.advance(milliseconds(100));
  s = progress(31 * MiB, 0, std::nullopt);
  app->estimate_download_rate(s);
  EXPECT_EQ(app->rate_sample->received, kept.received);
  // Within the 0.2 s window the stored speed is not used to fill the gap either; the reported 0 is
  // left as it is.
  EXPECT_EQ(s.install_progress->speed_bps, 0.0);
  // A counter that goes back resets the sample's time and count, keeps its speed.
  clock.advance(seconds(1));
  s = progress(1 * MiB, 0, std::nullopt);
  app->estimate_download_rate(s);
  EXPECT_EQ(app->rate_sample->received, static_cast<std::int64_t>(MiB));
  EXPECT_EQ(app->rate_sample->at, clock.mono);
  EXPECT_EQ(app->rate_sample->speed, kept.speed);
  // A known eta is not replaced; a stage other than downloading changes nothing.
  clock.advance(seconds(1));
  // 1 MiB in 1 s blends with the kept speed to 0.6 × 14680064 + 0.4 × 1048576 = 9227468.8. The 8
  // MiB left would take under a second at that rate, so the 99 below can only be the eta that was
  // already set.
  s = progress(2 * MiB, 0, 10 * MiB);
  s.install_progress->eta_seconds = 99;
  app->estimate_download_rate(s);
  EXPECT_EQ(s.install_progress->eta_seconds, 99u);
  EXPECT_GT(s.install_progress->speed_bps, 512.0);
  const auto before = *app->rate_sample;
  s = progress(9 * MiB, 0, std::nullopt);
  s.install_progress->stage = "extracting";
  clock.advance(seconds(1));
  app->estimate_download_rate(s);
  EXPECT_EQ(app->rate_sample->received, before.received);
  // No progress: the sample goes.
  StatusSnapshot none;
  // Dropping the sample means the next download starts with a first sample and is not measured
  // against the byte count of an earlier one.
  app->estimate_download_rate(none);
  EXPECT_FALSE(app->rate_sample);
}

TEST_F(AppTest, EtaIsAtLeastOneSecondAndCutToTheSignedRange) {
  make();
  auto run = [&](std::uint64_t received, std::uint64_t total, double reported) {
    StatusSnapshot s;
    s.install_progress = install::InstallProgress{};
    s.install_progress->stage = "downloading";
    s.install_progress->received = received;
    s.install_progress->total = total;
    s.install_progress->speed_bps = reported;
    // Each run starts as a first sample, so the eta rests on the reported speed and not on a rate
    // measured against the previous run.
    app->rate_sample.reset();
    app->estimate_download_rate(s);
    return s.install_progress->eta_seconds;
  };
  // 10 bytes at 1e9 B/s is far below a second and is raised to 1.
  EXPECT_EQ(run(0, 10, 1e9), 1u);
  // 2^64 − 1 bytes at 600 B/s is about 3 × 10^16 s, which is cut to 2147483647, the largest signed
  // 32-bit value.
  EXPECT_EQ(run(0, UINT64_MAX, 600), 2147483647u);
  EXPECT_EQ(run(0, 100'000, 1000), 100u);
  EXPECT_EQ(run(5, 5, 1000), std::nullopt);  // nothing left
}

// --- the screen state machine over scripted snapshots ---------------------------------------

TEST_F(AppTest, TakeOverToInspectWithOneFetchThenHome) {
  make_ready(core);
  // Everything else is ready, so the pending catalogue alone keeps the app from going straight
  // home.
  core.catalogue.nothing_pending = false;
  make();
  exec.run_ready();
  EXPECT_EQ(app->current_screen, Screen::inspect);
  EXPECT_EQ(core.count("core_fetch_catalogue"), 1u);
  EXPECT_FALSE(app->catalogue_refreshing);  // the fetch has come back
  core.catalogue.nothing_pending = true;
  exec.advance(milliseconds(1200));
  EXPECT_EQ(app->current_screen, Screen::home);
  EXPECT_EQ(core.count("core_fetch_catalogue"), 1u);
  // Service and manager are both at 1.0.37, so there is nothing to align and the take-over asks
  // for no sync.
  EXPECT_EQ(core.count("core_service_sync"), 0u);
  // Screens are listed as they are entered; the initial take-over screen is not among them.
  EXPECT_EQ(shown, (std::vector<Screen>{Screen::inspect, Screen::home}));
  auto screens = plog.events("screen");
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0]["from"], "take_over");
  EXPECT_EQ(screens[0]["to"], "inspect");
  EXPECT_EQ(screens[0]["ready"], true);
  // `ready` is true while `plan_ready` is false: the two are separate conditions, and home needs
  // both.
  EXPECT_EQ(screens[0]["plan_ready"], false);
  EXPECT_EQ(screens[0]["deps"], "1/1");
  EXPECT_EQ(screens[0]["apps"], "1/1");
  EXPECT_EQ(screens[0]["service_version"], "1.0.37");
  EXPECT_EQ(screens[0]["manager_version"], "1.0.37");
  EXPECT_FALSE(screens[0].contains("level"));
  EXPECT_EQ(screens[1]["from"], "inspect");
  EXPECT_EQ(screens[1]["to"], "home");
  // Unchanged screens write no event.
  for (int i = 0; i < 5; ++i) exec.advance(milliseconds(1200));
  EXPECT_EQ(plog.events("screen").size(), 2u);
}

TEST_F(AppTest, ReadyTakeOverGoesStraightHome) {
  make_ready(core);
  make();
  exec.run_ready();
  EXPECT_EQ(app->current_screen, Screen::home);
  EXPECT_EQ(core.count("core_fetch_catalogue"), 0u);
}

TEST_F(AppTest, AServiceNeverCurrentFailsTheTakeOverAfter180WholeSeconds) {
  make_ready(core);
  // The service stays at 1.0.36 while the manager is at 1.0.37, so the take-over can neither
  // finish nor report a failed sync, and the timer has to decide.
  core.service_state_json = R"({"installed":true,"version":"1.0.36","manager_version":"1.0.37"})";
  core.service_sync = "正在换";
  make();
  exec.run_ready();
  EXPECT_EQ(app->current_screen, Screen::take_over);
  EXPECT_TRUE(app->takeover_started);
  EXPECT_EQ(app->takeover_started_at, clock.mono);
  EXPECT_EQ(core.count("core_service_sync"), 1u);
  EXPECT_EQ(app->status_line, "正在换");
  // Elapsed time is cut to whole seconds and must exceed 180: 180.9 s counts as 180 and still
  // waits, while 181.0 s counts as 181 and fails.
  clock.advance(milliseconds(180'900));
  apply_now();
  EXPECT_EQ(app->current_screen, Screen::take_over);
  clock.advance(milliseconds(100));
  apply_now();
  EXPECT_EQ(app->current_screen, Screen::take_over_failed);
  exec.run_ready();
  // Neither the snapshots applied while waiting nor the time-out asked for another sync.
  EXPECT_EQ(core.count("core_service_sync"), 1u);
  // Never left by a snapshot; the retry starts the alignment and the timer again.
  make_ready(core);
  apply_now();
  EXPECT_EQ(app->current_screen, Screen::take_over_failed);
  core.service_state_json = R"({"installed":true,"version":"1.0.36"})";
  EXPECT_TRUE(app->click("takeover-retry"));
  exec.run_ready();
  EXPECT_EQ(app->current_screen, Screen::take_over);
  // The click itself asks for one sync. The next snapshot applied on the take-over screen asks for
  // another, as on a first entry, which makes three below.
  EXPECT_EQ(core.count("core_service_sync"), 2u);
  apply_now();
  exec.run_ready();
  EXPECT_EQ(core.count("core_service_sync"), 3u);
}

TEST_F(AppTest, AFailedSyncFailsTheTakeOverAtOnce) {
  // The failure is read from the service state, so the app neither waits for the time limit nor
  // asks for a sync first.
  core.service_state_json = R"({"installed":true,"version":"1.0.36","sync_state":"failed"})";
  make();
  exec.run_ready();
  EXPECT_EQ(app->current_screen, Screen::take_over_failed);
  EXPECT_EQ(core.count("core_service_sync"), 0u);
}

TEST_F(AppTest, InstallingAndDone) {
  make();
  exec.run_ready();
  // Set by hand to start from this screen without playing through an installation; the snapshots
  // that follow then decide where it goes.
  app->current_screen = Screen::installing;
  apply_now();
  EXPECT_EQ(app->current_screen, Screen::installing);
  make_ready(core);
  apply_now();
  EXPECT_EQ(app->current_screen, Screen::done);
  // done → installing while a progress exists, else inspect without a refresh.
  core.catalogue.nothing_pending = false;
  core.install_progress = install::InstallProgress{};
  apply_now();
  EXPECT_EQ(app->current_screen, Screen::installing);
  // The previous snapshot moved on to installing, so done is set again to try its other exit.
  app->current_screen = Screen::done;
  core.install_progress.reset();
  apply_now();
  exec.run_ready();
  EXPECT_EQ(app->current_screen, Screen::inspect);
  EXPECT_EQ(core.count("core_fetch_catalogue"), 0u);
}

TEST_F(AppTest, HomeFallsBackToInspectByARefreshAndInspectWaitsForIt) {
  make_ready(core);
  make();
  exec.run_ready();
  ASSERT_EQ(app->current_screen, Screen::home);
  app->return_screen = Screen::home;
  // An out-of-date service is enough to lose home, although the catalogue has nothing pending.
  core.service_state_json = R"({"installed":true,"version":"1.0.36"})";
  apply_now();
  EXPECT_EQ(app->current_screen, Screen::inspect);
  // The fetch is queued but has not run yet, since `run_ready()` comes later; that gap is what
  // lets the next step test a refresh under way.
  EXPECT_TRUE(app->catalogue_refreshing);
  EXPECT_FALSE(app->return_screen);
  // Ready again while the refresh is still under way: inspect holds.
  make_ready(core);
  apply_now();
  EXPECT_EQ(app->current_screen, Screen::inspect);
  // Must be set before `run_ready()`, because that is when the queued fetch takes its answer from
  // the core.
  core.fetch_catalogue = CatalogueFetch{100, 0};
  exec.run_ready();  // the fetch comes back
  EXPECT_FALSE(app->catalogue_refreshing);
  EXPECT_EQ(app->last_catalogue_fetch, (CatalogueFetch{100, 0}));
  apply_now();
  EXPECT_EQ(app->current_screen, Screen::home);
  // home with a progress and not everything ready: installing, no refresh.
  core.fetch_catalogue = {};
  core.clear_calls();
  // One missing dependency ends readiness; the running progress then chooses installing over
  // inspect.
  core.deps[0].installed = false;
  core.install_progress = install::InstallProgress{};
  apply_now();
  exec.run_ready();
  EXPECT_EQ(app->current_screen, Screen::installing);
  EXPECT_EQ(core.count("core_fetch_catalogue"), 0u);
}

TEST_F(AppTest, AFinishedMoveRelaunchesThroughTheOneExitPath) {
  std::vector<std::string> order;
  exit.on_exit([&] { order.push_back("clean-up"); });
  make();
  exec.run_ready();
  app->current_screen = Screen::moving;
  // A move that is done but not ok must not restart the app; both flags are needed.
  core.migrate_json = R"({"done":true,"ok":false})";
  apply_now();
  EXPECT_EQ(app->current_screen, Screen::moving);
  EXPECT_FALSE(exit_code);
  core.migrate_json = R"({"done":true,"ok":true})";
  // Goes through the timer this time, so the relaunch is started by an ordinary poll cycle and the
  // check below can show that the loop stops after it.
  exec.advance(milliseconds(1200));
  EXPECT_EQ(core.count("relaunch_self"), 1u);
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(exit.restarting());  // the shutdown then skips the last upload
  EXPECT_EQ(order, (std::vector<std::string>{"clean-up"}));
  // The loop stops with the process.
  core.clear_calls();
  // 5 s would be enough for several 1.2 s cycles if the loop were still armed.
  exec.advance(seconds(5));
  EXPECT_EQ(core.count("core_paths"), 0u);
}

TEST_F(AppTest, TheLoopEndsWhenTheWindowIsGone) {
  make();
  exec.run_ready();
  // The timer armed by the first cycle outlives the window and still fires once; the loop notices
  // that the app is gone when the result comes back, and arms no further timer.
  app.reset();
  core.clear_calls();
  exec.advance(milliseconds(1200));
  EXPECT_EQ(core.count("core_paths"), 1u);  // the collection already under way finishes
  EXPECT_EQ(exec.pending_timers(), 0u);
  exec.advance(seconds(10));
  EXPECT_EQ(core.count("core_paths"), 1u);
}

TEST_F(AppTest, CanGoBackAsksTheCoreOncePerSnapshot) {
  make();
  exec.run_ready();
  core.data_dirs = true;
  app->current_screen = Screen::pick_disk;
  // The core already answers true, but drawing uses what the last snapshot holds, so the button
  // stays hidden until the next collection.
  EXPECT_FALSE(app->render().can_go_back);
  core.clear_calls();
  exec.advance(milliseconds(1200));
  // Many frames between two snapshots must not turn into core calls; the count of one below
  // belongs to the collection.
  for (int frame = 0; frame < 100; ++frame) EXPECT_TRUE(app->render().can_go_back);
  EXPECT_EQ(core.count("core_data_dirs"), 1u);
}

TEST_F(AppTest, RenderFallsBackWhileNotReady) {
  make_ready(core);
  make();
  exec.run_ready();
  ASSERT_EQ(app->current_screen, Screen::home);
  EXPECT_EQ(app->render().body, Body::home);
  // The overlay replaces the body without changing `current_screen`, which is why closing it
  // brings home back at once.
  app->settings_open = true;
  EXPECT_EQ(app->render().body, Body::settings_page);
  EXPECT_TRUE(app->click("back"));
  EXPECT_EQ(app->render().body, Body::home);
  // A snapshot that is not ready, drawn before the state machine moved: inspect.
  auto s = std::make_shared<StatusSnapshot>(*app->snapshot);
  s->plan_ready = false;
  app->snapshot = s;
  EXPECT_EQ(app->render().body, Body::inspect);
  app->current_screen = Screen::done;
  // With the same unready snapshot the done screen falls back to installing, not to inspect, and
  // keeps the home header.
  EXPECT_EQ(app->render().body, Body::installing);
  EXPECT_TRUE(app->render().home_header);
}

}  // namespace
}  // namespace zyv::desktop::testing
