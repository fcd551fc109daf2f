/*
 * Holds the behaviour of the manager window: a poll loop collects snapshots of the machine, a
 * decision step moves between screens, and clicks start actions whose results come back as changes
 * to ManagerApp's members. PollTask and the action chain hand slow work to the executor and hold
 * the app only weakly, so results that arrive after the window is gone are dropped. Both paths
 * share current_screen: apply_snapshot passes it to decide, while clicks and action results set it
 * directly. The snapshot is replaced whole on each poll and not edited once it is stored.
 */
#include "app/manager_app.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "app/views.h"
#include "qa_client/qa_client.h"
#include "util/json_io.h"
#include "zyv/platform/text.h"

namespace zyv::desktop {

namespace {

bool blank(std::string_view s) { return platform::trim_unicode(s).empty(); }

// Anything but text becomes the empty string, so the handlers that take a path or a drive must
// cope with an empty one.
std::string captured_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A whole text of decimal digits (with an optional "-") in the signed 64-bit range.
std::optional<std::int64_t> exact_i64(std::string_view digits) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end test refuses "12x", which from_chars would read as 12. Empty text, a leading "+" or
  // blank, and a number out of range already fail through ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The counts are written as text: two of three dependencies installed reads "2/3", and an empty
// list reads "0/0".
Json screen_event_fields(std::string_view from, std::string_view to, bool ready, bool plan,
                         const StatusSnapshot& s) {
  std::size_t deps_ok = 0;
  for (const auto& d : s.deps) deps_ok += d.installed ? 1 : 0;
  std::size_t apps_ok = 0;
  for (const auto& a : s.apps) apps_ok += app_entry_installed(a, s) ? 1 : 0;
  Json f = Json::object();
  f["from"] = from;
  f["to"] = to;
  f["ready"] = ready;
  f["plan_ready"] = plan;
  f["deps"] = fmt::format("{}/{}", deps_ok, s.deps.size());
  f["apps"] = fmt::format("{}/{}", apps_ok, s.apps.size());
  f["service_version"] = s.service.version;
  f["manager_version"] = s.service.manager_version;
  return f;
}

Json snap_event_fields(const StatusSnapshot& s) {
  Json f = Json::object();
  f["total"] = s.plan_total_bytes;
  f["have"] = s.plan_have_bytes;
  f["remaining"] = s.plan_pending_bytes;
  f["ready"] = s.plan_ready;
  f["installing"] = s.installing;
  f["preparing"] = s.preparing;
  f["stage"] = s.install_progress ? s.install_progress->stage : std::string();
  f["label"] = s.install_progress ? s.install_progress->label : std::string();
  Json svc = Json::object();
  svc["installed"] = s.service.installed;
  svc["running"] = s.service.running;
  svc["version"] = s.service.version;
  svc["sync"] = s.service.sync_state;
  f["svc"] = std::move(svc);
  f["activity"] = s.activity_detail;
  f["activity_phase"] = s.activity_phase;
  // Null rather than 0 when there is no age, so that the log keeps "unknown" apart from "just
  // now".
  f["activity_age"] = s.activity_age_secs ? Json(*s.activity_age_secs) : Json();
  f["blocked"] = s.manager_gate;
  f["ban"] = s.ban_reason;
  f["udp_ok"] = s.varo.ok;
  f["storage_ok"] = s.storage.ok;
  return f;
}

// Seconds from a to b; a clock that went back counts as no time.
std::uint64_t since(std::uint64_t last, std::uint64_t now) { return now >= last ? now - last : 0; }

// The poll loop of one ManagerApp: a chain of UI-queue steps that holds the app only weakly.
struct PollTask : std::enable_shared_from_this<PollTask> {
  // A strong pointer here would let the loop's own queued steps keep the app alive after the
  // window has dropped it.
  std::weak_ptr<ManagerApp> app;
  // These references are still used by steps that run after the app is gone, so what they name
  // must outlive the last queued step and not just the window.
  DesktopCore& core;
  const Clock& clock;
  Executor& executor;
  ExitPath& exit;
  PollTimings timings;
  bool first = true;
  std::uint64_t last_ui_seen = 0;
  // Starting from 0 makes the first good collection due for the log at once under an ordinary wall
  // clock.
  std::uint64_t last_snap = 0;
  // Touched only by the collection, which runs one at a time on the serial thread.
  SnapshotReaders readers;

  PollTask(std::weak_ptr<ManagerApp> a, AppDeps& d, PollTimings t)
      : app(std::move(a)),
        core(d.core),
        clock(d.clock),
        executor(d.executor),
        exit(d.exit),
        timings(t) {}

  // One turn of the loop: the exit test, the sign of life to the core, then the start checks on
  // the first turn or a collection on later ones. The next turn is queued only after a collection
  // has reported, so a slow one delays the loop instead of overlapping with the next.
  void cycle() {
    if (exit.ended_with()) return;
    const std::uint64_t now = wall_seconds(clock);
    if (first || since(last_ui_seen, now) >= timings.ui_seen_every_secs) {
      last_ui_seen = now;
      core.core_ui_seen();
    }
    if (first) {
      first = false;
      first_checks();
    } else {
      collect();
    }
  }

  // The start checks run one after the other, catalogue, UDP, then the first collection. A check
  // that throws counts as not passed and the chain goes on, since stopping here would leave the
  // window without polls.
  void first_checks() {
    auto self = shared_from_this();
    // The work uses a bare this; the self held by the continuation keeps the task alive until the
    // result has been handed over.
    executor.run_serial_then<bool>([this] { return core.core_refresh_manifest(); },
                                   [self](std::optional<bool> catalogue_ok, std::exception_ptr) {
                                     self->udp_check(catalogue_ok.value_or(false));
                                   });
  }

  void udp_check(bool catalogue_ok) {
    auto self = shared_from_this();
    executor.run_serial_then<std::optional<state::VaroResult>>(
        [this] { return core.core_udp_check(); },
        [self, catalogue_ok](std::optional<std::optional<state::VaroResult>> result,
                             std::exception_ptr) {
          // The outer optional is empty when the call threw, the inner one when the core had no
          // result. Both count as not passed, like a result whose ok is false.
          const bool udp_ok = result && *result && (*result)->ok;
          if (auto a = self->app.lock()) a->udp_check_result(catalogue_ok, udp_ok);
          self->collect();
        });
  }

  struct Collected {
    StatusSnapshot snapshot;
    bool data_dirs = false;
  };

  void collect() {
    auto self = shared_from_this();
    executor.run_serial_then<Collected>(
        [this] {
          Collected c{collect_snapshot(core, clock, readers), false};
          c.data_dirs = core.core_data_dirs();
          return c;
        },
        [self](std::optional<Collected> got, std::exception_ptr failure) {
          self->collected(std::move(got), failure);
        });
  }

  void collected(std::optional<Collected> got, std::exception_ptr failure) {
    auto self = shared_from_this();
    // A failed collection still has to queue the next turn, or the window would stay on its last
    // snapshot for good. It uses its own delay, after_panic.
    if (failure || !got) {
      if (auto log = core.event_log()) {
        log->error("poll_panic", "collect 采集时 panic（界面继续跑，现场在 panic.log）");
      }
      executor.post_after(timings.after_panic, [self] { self->cycle(); });
      return;
    }
    // Has to come before apply_snapshot, which moves the snapshot into a const value: the estimate
    // writes speed and remaining time into it in place.
    if (auto a = app.lock()) a->estimate_download_rate(got->snapshot);
    const std::uint64_t now = wall_seconds(clock);
    if (since(last_snap, now) >= timings.snap_every_secs) {
      last_snap = now;
      if (auto log = core.event_log())
        log->event("ui", "snap", snap_event_fields(got->snapshot), "debug");
    }
    auto a = app.lock();
    if (!a) return;  // the window is gone: the loop ends
    a->apply_snapshot(std::move(got->snapshot), got->data_dirs);
    // The strong hold ends as soon as the snapshot is applied; only the task itself is carried
    // into the wait for the next turn.
    a.reset();
    executor.post_after(timings.cycle, [self] { self->cycle(); });
  }
};

}  // namespace

// The labels are also keys: click compares the part of an id after "tab-" with them, so a changed
// label changes the ids that click accepts.
std::string_view page_label(Page p) {
  switch (p) {
    case Page::apps:
      return "应用";
    case Page::settings:
      return "设置";
    case Page::help:
      return "帮助";
  }
  return "应用";
}

Palette window_palette() {
  return Palette{{0x0e1116, 0x090b0f, 0x171b22, 0x212734, 0xf5f8fc, 0xa3adbb, 0x2d3442, 0x3b82f6,
                  0xffffff, 0x22c55e, 0xf59e0b, 0xef4444, 0x1d2634},
                 true};
}

// Picks the page from values alone. Open settings win over every screen, and done and home are
// believed only while the machine is ok: without that, done falls back to the installing page and
// home to the inspect page, though both keep the home header.
RenderChoice render_choice(bool settings_open, Screen screen, bool ok, bool return_screen_set,
                           bool data_dirs_answer) {
  RenderChoice c;
  if (settings_open) {
    c.body = Body::settings_page;
    c.home_header = true;
    c.back_button = true;
    return c;
  }
  switch (screen) {
    case Screen::take_over:
      c.body = Body::take_over;
      break;
    case Screen::take_over_failed:
      c.body = Body::take_over_failed;
      break;
    case Screen::inspect:
      c.body = Body::inspect;
      break;
    case Screen::pick_disk:
      c.body = Body::pick_disk;
      break;
    case Screen::installing:
      c.body = Body::installing;
      break;
    case Screen::moving:
      c.body = Body::moving;
      break;
    case Screen::done:
      c.body = ok ? Body::done : Body::installing;
      c.home_header = true;
      break;
    case Screen::home:
      c.body = ok ? Body::home : Body::inspect;
      c.home_header = true;
      break;
  }
  // Past the settings case the window has either the top bar or the home header, not both.
  c.top_bar = !c.home_header;
  // The picker offers a way back only when there is somewhere to go: a recorded screen, a working
  // machine or existing data folders.
  if (screen == Screen::pick_disk) c.can_go_back = return_screen_set || ok || data_dirs_answer;
  return c;
}

// Builds the app in full before the loop starts. The loop is started here and not in a constructor
// because weak_from_this needs a shared_ptr that already owns the object. A failed core start does
// not stop the window; it opens with the error in the status line.
std::shared_ptr<ManagerApp> ManagerApp::create(AppDeps deps, const CoreInitView& init,
                                               std::string data_root, std::uint64_t page,
                                               bool /*takeover*/, PollTimings timings) {
  std::shared_ptr<ManagerApp> app(new ManagerApp(std::move(deps), timings));
  app->core_init_error = init.error;
  if (init.error.empty()) {
    app->set_status("已就绪");
  } else {
    app->set_status(fmt::format("core 初始化异常：{}", init.error), true);
  }
  app->device_id = init.device_id;
  // The bound keeps the cast inside the three pages; a start page of 7, for example, opens the
  // apps page.
  app->home_tab = page <= 2 ? static_cast<Page>(page) : Page::apps;
  app->reuse_root_list = app->deps_.core.core_reuse_roots();
  // A first snapshot made of the start-up values alone, so that the window has a version, data
  // root and settings to draw before the first collection comes back.
  auto first = std::make_shared<StatusSnapshot>();
  first->manager_version = init.version;
  first->data_root = std::move(data_root);
  first->config = init.config;
  first->consent_accepted = init.consent_accepted;
  app->snapshot = std::move(first);
  app->start_poll();
  return app;
}

// Nothing but the queued closures owns the task: each step passes a shared pointer to the next,
// and the task is destroyed when a step queues no other.
void ManagerApp::start_poll() {
  auto task = std::make_shared<PollTask>(weak_from_this(), deps_, timings_);
  deps_.executor.post([task] { task->cycle(); });
}

bool ManagerApp::ok() const { return snapshot && machine_ok(*snapshot); }

RenderChoice ManagerApp::render() const {
  return render_choice(settings_open, current_screen, ok(), return_screen.has_value(),
                       data_dirs_answer);
}

// --- poll loop closures --------------------------------------------------------------------

void ManagerApp::udp_check_result(bool catalogue_ok, bool udp_ok) {
  if (catalogue_ok) set_status("清单已更新");
  // Set after the catalogue's message on purpose of order: the status line holds one text, and the
  // blocked installation must be the one that stays.
  if (!udp_ok) set_status("UDP 直传自检未通过：安装已禁用，请看「应用」页顶部", true);
  redraw();
}

// Fills in speed and remaining time when the installer reports a speed below 512 bytes a second.
// One sample is kept between polls in rate_sample: the time, the bytes received and a smoothed
// speed. Only the downloading stage is estimated.
void ManagerApp::estimate_download_rate(StatusSnapshot& fresh) {
  if (!fresh.install_progress) {
    // Dropping the sample keeps the next installation from being averaged with the speed of this
    // one.
    rate_sample.reset();
    return;
  }
  install::InstallProgress& p = *fresh.install_progress;
  if (p.stage != install::kStageDownloading) return;
  const Clock::Mono now = deps_.clock.mono_now();
  const auto received = static_cast<std::int64_t>(p.received);
  const double reported = p.speed_bps;
  double x = reported;
  if (!rate_sample) {
    rate_sample = RateSample{now, received, 0.0};
  } else if (received < rate_sample->received) {
    // The count went down, so it has started again: the base moves but the smoothed speed stays.
    // Subtracting across the restart would give a negative speed.
    rate_sample->at = now;
    rate_sample->received = received;
  } else {
    const double elapsed =
        now > rate_sample->at ? std::chrono::duration<double>(now - rate_sample->at).count() : 0.0;
    // Below 0.2 seconds the sample is left alone, so the interval grows until the next poll
    // instead of dividing a few bytes by almost nothing, or by zero.
    if (elapsed >= 0.2) {
      const double instant = static_cast<double>(received - rate_sample->received) / elapsed;
      // A smoothed speed of 1000000 and a new reading of 2000000 give 600000 + 800000 = 1400000.
      // Without an earlier average, which a speed of 0 marks, the reading is taken as it is.
      const double next =
          rate_sample->speed > 1.0 ? 0.6 * rate_sample->speed + 0.4 * instant : instant;
      rate_sample = RateSample{now, received, next};
      // A reported speed of 512 or more wins; the estimate is still updated in the sample, ready
      // for when the reports stop.
      x = reported < 512.0 ? next : reported;
    }
  }
  // Too slow to be worth a figure: the progress keeps whatever speed and time the installer gave.
  if (x < 512.0) return;
  if (reported < 512.0) p.speed_bps = x;
  // A time of 0 counts as missing. The last test leaves a finished download alone and keeps the
  // unsigned subtraction below from wrapping round.
  if (p.total && (!p.eta_seconds || *p.eta_seconds == 0) && *p.total > p.received) {
    const double remaining = static_cast<double>(*p.total - p.received);
    // 10000000 bytes left at 4000000 a second is 2.5, shown as 3 seconds.
    double eta = std::ceil(remaining / p.speed_bps);
    // A speed that is not a number gets this far, because every comparison with 512 is false for
    // it. It becomes 0 here and 1 second below, as converting NaN to an integer is undefined.
    if (std::isnan(eta)) eta = 0;
    // The cap keeps the conversion to 32 bits in range, and the floor of 1 on the next line keeps
    // a known time apart from 0, which means missing.
    eta = std::min(eta, static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    p.eta_seconds = eta < 1.0 ? 1u : static_cast<std::uint32_t>(eta);
  }
}

// Stores a poll's result and lets decide choose the next screen from it and from the app's own
// flags. The snapshot is a new object each time, so a holder of the previous pointer goes on
// seeing unchanged data.
void ManagerApp::apply_snapshot(StatusSnapshot fresh, bool data_dirs) {
  snapshot = std::make_shared<const StatusSnapshot>(std::move(fresh));
  data_dirs_answer = data_dirs;
  const StatusSnapshot& s = *snapshot;
  const Screen from = current_screen;
  ScreenInputs in;
  in.ready = snapshot_ready(s);
  in.current = service_is_current(s);
  in.plan = s.plan_ready;
  in.progress = s.install_progress.has_value();
  in.refreshing = catalogue_refreshing;
  in.sync_failed = s.service.sync_state == "failed";
  in.migrate_done_ok = s.migrate.done && s.migrate.ok;
  in.takeover_started = takeover_started;
  // Measured on the monotonic clock, so a change of the system time neither shortens nor stretches
  // the takeover's wait.
  if (takeover_started_at) {
    in.takeover_elapsed_secs = std::chrono::duration_cast<std::chrono::seconds>(
                                   deps_.clock.mono_now() - *takeover_started_at)
                                   .count();
  }
  const Decision d = decide(from, in);
  // The new process is started before this one is told to end, and the return leaves the screen
  // untouched: there is nothing left to draw.
  if (d.effect == Effect::relaunch) {
    deps_.core.relaunch_self();
    deps_.exit.end_for_restart(0);
    return;
  }
  // Assigned before the effects run, because start_refresh_catalogue sets the screen to inspect
  // itself and its choice has to stand.
  current_screen = d.to;
  if (d.effect == Effect::start_refresh_catalogue) {
    start_refresh_catalogue();
  } else if (d.effect == Effect::start_takeover) {
    // Set before the swap is queued, so that the next snapshot already tells decide that a
    // takeover is under way.
    takeover_started = true;
    takeover_started_at = deps_.clock.mono_now();
    start_service_sync();
  }
  // Compared after the effect, so that a move made by start_refresh_catalogue is logged and
  // announced too.
  if (current_screen != from) {
    if (auto log = deps_.core.event_log()) {
      log->event("ui", "screen",
                 screen_event_fields(screen_name(from), screen_name(current_screen), in.ready,
                                     in.plan, s));
    }
    deps_.screen_changed(current_screen);
  }
  redraw();
}

// --- the action chain ------------------------------------------------------------------------

std::string action_label(const std::source_location& where) {
  std::string_view path = where.file_name();
  const auto cut = path.find_last_of("/\\");
  if (cut != std::string_view::npos) path = path.substr(cut + 1);
  return fmt::format("{}:{}", path, where.line());
}

// Runs one user action in two halves. The body works off the UI thread and returns a function;
// that function is then called on the UI thread with the app, the only place where members may
// change. The deps are a copy, so the chain and its log entries finish even when the window has
// closed.
void run_action_chain(std::weak_ptr<ManagerApp> app, AppDeps deps, std::string label,
                      std::function<std::function<void(ManagerApp&)>()> body) {
  deps.executor.post([app = std::move(app), deps, label = std::move(label),
                      body = std::move(body)]() mutable {
    const Clock::Mono start = deps.clock.mono_now();
    log::EventLogPtr events = deps.core.event_log();
    if (events) events->event("ui", "act_start", Json{{"at", label}}, "debug");
    // A pointer to the clock itself, since this lambda's copy of deps is gone by the time the
    // result arrives.
    const Clock* clock = &deps.clock;
    deps.executor.run_then<std::function<void(ManagerApp&)>>(
        std::move(body),
        [app, clock, start, label, events](std::optional<std::function<void(ManagerApp&)>> apply,
                                           std::exception_ptr failure) mutable {
          const auto elapsed = clock->mono_now() - start;
          const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
              0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
          // The body threw, so there is no result to apply. The user gets the label in the status
          // line, which leads to the matching log entry.
          if (failure || !apply) {
            if (events) {
              events->error("act_panic",
                            fmt::format("{} 执行 panic（{} ms），现场在 panic.log", label, ms));
            }
            const std::string message = fmt::format("内部错误（已记入日志）：{}", label);
            if (auto a = app.lock()) a->action_panic_result(message);
            return;
          }
          if (events) {
            Json f = Json::object();
            f["at"] = label;
            f["ms"] = ms;
            events->event("ui", "act_end", f, "debug");
          }
          // With the window closed the result is dropped, although the work itself has been done.
          if (auto a = app.lock()) (*apply)(*a);
        });
  });
}

void ManagerApp::run_action_labelled(std::string label,
                                     std::function<std::function<void(ManagerApp&)>()> body) {
  run_action_chain(weak_from_this(), deps_, std::move(label), std::move(body));
}

// Text and flag are written together, so that the mark of an old failure cannot stay on a new
// message. Drawing is left to the caller.
void ManagerApp::set_status(std::string text, bool failed) {
  status_line = std::move(text);
  status_failed = failed;
}

void ManagerApp::action_panic_result(std::string message, bool failed) {
  set_status(std::move(message), failed);
  // A drive check that panicked has ended too: the picker takes clicks again.
  disk_check_running = false;
  redraw();
}

// --- actions ---------------------------------------------------------------------------------

void ManagerApp::start_refresh_catalogue() {
  current_screen = Screen::inspect;
  // The way back that the picker recorded ends here; a later visit to the picker sets its own.
  return_screen.reset();
  // Set before the action is queued: apply_snapshot hands it to decide, which must know that the
  // fetch is still running.
  catalogue_refreshing = true;
  redraw();
  // The body captures the core and not this, as it runs off the UI thread and may outlive the app.
  // The other actions below do the same.
  DesktopCore* core = &deps_.core;
  run_action<CatalogueFetch>([core] { return core->core_fetch_catalogue(); },
                             [](ManagerApp& app, CatalogueFetch fetched) {
                               app.catalogue_refreshing = false;
                               app.last_catalogue_fetch = fetched;
                               app.redraw();
                             });
}

// Shared by the automatic takeover, its retry and the two sync buttons. It reports only through
// the status line; which screen follows is decided from later snapshots.
void ManagerApp::start_service_sync() {
  set_status("正在把后台服务换成这一版，可能会弹一次管理员确认…");
  DesktopCore* core = &deps_.core;
  run_action<std::string>([core] { return core->core_service_sync(); },
                          [](ManagerApp& app, std::string text) {
                            if (blank(text) && !app.core_init_error.empty()) {
                              // Without a core nothing was compared: the start-up's failure
                              // stays the latest word, never "aligned".
                              app.set_status(
                                  fmt::format("core 初始化异常：{}", app.core_init_error), true);
                            } else {
                              // The core's text does not say whether the swap failed; the
                              // header shows a failed swap in its own colour.
                              app.set_status(blank(text) ? "后台服务已和这一版一致" : text);
                            }
                            app.redraw();
                          });
}

void ManagerApp::prepare_now() {
  set_status("已开始准备，进度会显示在上面的步骤里");
  DesktopCore* core = &deps_.core;
  run_action<std::string>(
      [core] { return core->core_prepare_now(); },
      // The core's text does not say whether the preparation could start; it shows as plain.
      [](ManagerApp& app, std::string text) { app.action_panic_result(std::move(text), false); });
}

void ManagerApp::retry_takeover() {
  takeover_started = false;
  // The count starts again, so that the time used up by the earlier attempt is not held against
  // this one.
  takeover_started_at = deps_.clock.mono_now();
  current_screen = Screen::take_over;
  redraw();
  start_service_sync();
}

namespace {

// What the disk walk of switch_disk found, carried to the UI thread.
struct DiskSwitch {
  // bytes is filled only for offer_move and reply only for switched; the other kinds leave them at
  // their defaults.
  enum class Kind : std::uint8_t { same_drive, offer_move, switched } kind = Kind::switched;
  std::uint64_t bytes = 0;
  SetDataRootView reply;
};

}  // namespace

// Acts on the confirmed drive. With no data folders yet, the data root is simply set to it. With
// data present nothing is changed here: either the drive already holds the data, or a move is
// offered and start_move carries it out once the user agrees.
void ManagerApp::switch_disk(std::string path) {
  if (disk_check_running) return;
  disk_check_running = true;
  redraw();
  DesktopCore* core = &deps_.core;
  // Copied on the UI thread, because the body runs on another one while the poll loop may replace
  // the snapshot.
  std::string data_root = snapshot ? snapshot->data_root : std::string();
  std::vector<store::VolumeInfo> volumes =
      snapshot ? snapshot->volumes : std::vector<store::VolumeInfo>{};
  run_action<DiskSwitch>(
      [core, path, data_root = std::move(data_root), volumes = std::move(volumes)] {
        DiskSwitch out;
        if (core->core_data_dirs()) {
          // The data lives on the chosen drive already when that drive holds the data root.
          const auto* holder = store::volume_for_path(volumes, data_root);
          // With the data root in a folder on D: and the root of D: chosen, there is nothing to
          // move. A null holder, when no listed volume contains the data root, leads to the move
          // offer instead.
          if (holder != nullptr && holder->root == path) {
            out.kind = DiskSwitch::Kind::same_drive;
          } else {
            out.kind = DiskSwitch::Kind::offer_move;
            out.bytes = core->core_data_root_bytes();
          }
          return out;
        }
        out.reply = core->core_set_data_root(path, false);
        return out;
      },
      [path](ManagerApp& app, DiskSwitch found) {
        app.disk_check_running = false;
        switch (found.kind) {
          case DiskSwitch::Kind::same_drive: {
            // Takes the recorded screen and clears it in one step. Without one, the catalogue
            // refresh leads on through the inspect screen.
            const auto back = std::exchange(app.return_screen, std::nullopt);
            app.pick_message.clear();
            if (back) {
              app.current_screen = *back;
            } else {
              app.start_refresh_catalogue();
            }
            app.redraw();
            return;
          }
          case DiskSwitch::Kind::offer_move:
            app.move_offer = path;
            // Only the offer and its size are stored; the picker stays open until the user starts
            // or cancels the move.
            app.move_offer_bytes = found.bytes;
            app.pick_message.clear();
            app.redraw();
            return;
          case DiskSwitch::Kind::switched:
            break;
        }
        const SetDataRootView& v = found.reply;
        if (v.ok) {
          app.pick_message.clear();
          // The new data root takes effect in a fresh process, so this one starts its successor,
          // asks to end and skips the refresh.
          if (v.need_restart) {
            app.set_status("正在切到这个盘…");
            app.redraw();
            app.deps().core.relaunch_self();
            app.deps().exit.end_for_restart(0);
            return;
          }
          app.picked_disk = path;
          app.start_refresh_catalogue();
          app.redraw();
          return;
        }
        // The screen is not changed, so the user can choose another drive with the reason in view.
        app.pick_message = v.msg.value_or("这个盘现在用不了");
        app.redraw();
      });
}

void ManagerApp::start_move() {
  if (!move_offer) return;
  // The offer is taken out before anything is queued, so a second click on the start button finds
  // none and returns.
  std::string target = std::move(*move_offer);
  move_offer.reset();
  // Shown before the core has answered; a refusal below brings the picker back with the core's
  // message.
  current_screen = Screen::moving;
  pick_message.clear();
  redraw();
  DesktopCore* core = &deps_.core;
  // The flag is true here and false in switch_disk: this call brings the existing data along, the
  // other only sets the place.
  run_action<SetDataRootView>(
      [core, target = std::move(target)] { return core->core_set_data_root(target, true); },
      [](ManagerApp& app, SetDataRootView v) {
        if (v.ok) {
          app.redraw();  // the moving screen stays; the poll loop follows the move
          return;
        }
        app.pick_message = v.msg.value_or("这个位置现在搬不过去");
        app.current_screen = Screen::pick_disk;
        app.redraw();
      });
}

void ManagerApp::launch_app(std::string app_id) {
  DesktopCore* core = &deps_.core;
  run_action<std::optional<std::string>>(
      [core, app_id = std::move(app_id)] { return core->core_launch_app(app_id); },
      [](ManagerApp& app, std::optional<std::string> error) {
        // A value is the text of the failure; an empty optional means that the app was started.
        if (error) {
          app.set_status(fmt::format("启动失败：{}", *error), true);
        } else {
          app.set_status("已启动");
        }
        app.redraw();
      });
}

// 1023 gives "1023 B" and 1536 gives "1.5 KB". The division stops at TB, so larger sizes just grow
// in that unit.
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

void ManagerApp::clean_space() {
  set_status("正在清理缓存与临时文件…");
  DesktopCore* core = &deps_.core;
  run_action<CleanSpaceView>(
      [core] { return core->core_clean_space(); },
      [](ManagerApp& app, CleanSpaceView v) {
        if (v.ok) {
          // freed is signed: a negative count is shown as 0, since the cast alone would turn it
          // into an enormous size.
          const std::string size = size_text(v.freed > 0 ? static_cast<std::uint64_t>(v.freed) : 0);
          app.set_status(v.blocked > 0 ? fmt::format("已清理，释放 {}（{} 个文件正被使用，已跳过）",
                                                     size, v.blocked)
                                       : fmt::format("已清理，释放 {}", size));
        } else {
          app.set_status(fmt::format("清理失败：{}", v.error), true);
        }
        app.redraw();
      });
}

void ManagerApp::save_settings() {
  DesktopCore* core = &deps_.core;
  run_action<bool>(
      [core,
       keys =
           std::array<std::string, 3>{siliconflow_key_input, telecom_key_input, zhisheng_key_input},
       draft = draft_folder_input] {
        // Matched by position with the three fields copied above, so both lists must keep the same
        // order.
        static constexpr const char* kProviders[] = {"siliconflow", "telecom", "zhisheng"};
        for (std::size_t i = 0; i < keys.size(); ++i) {
          // A blank field means "keep the stored key". The fields are emptied after each
          // successful save, so writing blanks would erase the keys on the next one.
          if (!blank(keys[i])) (void)core->core_set_api_keys(kProviders[i], keys[i]);
        }
        if (!blank(draft)) core->core_config_set_jianying(draft);
        return core->core_config_save();
      },
      [](ManagerApp& app, bool saved) {
        app.set_status(saved ? "设置已保存" : "设置保存失败，请重试", !saved);
        // A saved key must not stay readable in its field; a failed save keeps what was typed.
        if (saved) {
          app.siliconflow_key_input.clear();
          app.telecom_key_input.clear();
          app.zhisheng_key_input.clear();
        }
        app.redraw();
      });
}

// "off" is the stable mode and "on" the fast one; any other text is reported as automatic. The
// setting is written and saved in one background step, and the outcome is announced only after the
// save.
void ManagerApp::set_precision_mode(std::string mode) {
  DesktopCore* core = &deps_.core;
  run_action<bool>(
      [core, mode] {
        core->core_config_set_model_precision(mode);
        return core->core_config_save();
      },
      [mode](ManagerApp& app, bool saved) {
        if (!saved) {
          app.set_status("保存失败，请重试", true);
        } else if (mode == "off") {
          app.set_status("已切到「稳定」");
        } else if (mode == "on") {
          app.set_status("已切到「快速」");
        } else {
          app.set_status("已切回「自动」");
        }
        app.redraw();
      });
}

void ManagerApp::pick_draft_folder() {
  DesktopCore* core = &deps_.core;
  run_action<std::string>(
      [core, start = draft_folder_input] { return core->core_pick_folder(start); },
      [](ManagerApp& app, std::string folder) {
        // An empty answer means that no folder was chosen; neither the stored folder nor the
        // status line is touched then.
        if (!folder.empty()) {
          app.deps_.core.core_config_set_jianying(folder);
          const bool saved = app.deps_.core.core_config_save();
          app.set_status(saved ? "剪映草稿目录已保存" : "保存失败，请重试", !saved);
        }
        app.redraw();
      });
}

namespace {

// The one result of the service's install and removal: the success text, or the failure's
// message with each of its causes after ": ".
void service_change_result(ManagerApp& app, Result<std::string> r) {
  if (r) {
    app.set_status(std::move(*r));
  } else {
    app.set_status(r.error().full(), true);
  }
  app.redraw();
}

}  // namespace

void ManagerApp::install_service() {
  // Refused during a swap, so that two changes to the same service do not run together. The answer
  // is as fresh as the last poll.
  if (snapshot && snapshot->service.syncing) {
    set_status("正在换后台服务，等它结束（最多 3 分钟）再操作");
    redraw();
    return;
  }
  set_status("已请求管理员权限，请在 Windows 确认框里点「是」…");
  DesktopCore* core = &deps_.core;
  run_action<Result<std::string>>([core] { return core->core_svc_install(); },
                                  service_change_result);
}

void ManagerApp::uninstall_service() {
  set_status("已请求管理员权限卸载服务…");
  DesktopCore* core = &deps_.core;
  run_action<Result<std::string>>([core] { return core->service_uninstall(); },
                                  service_change_result);
}

void ManagerApp::use_new_version() {
  set_status("正在换到新版本，这个窗口会关掉");
  redraw();
  DesktopCore* core = &deps_.core;
  run_action<bool>([core] { return core->core_manager_update_apply(); },
                   [](ManagerApp& app, bool started) {
                     if (!started) {
                       app.set_status("换版本没成功（应用可能在运行，或待装包已失效）", true);
                       app.redraw();
                       return;
                     }
                     // The new manager is starting: this window ends without drawing again.
                     ExitPath* exit = &app.deps_.exit;
                     // The delayed step holds the exit path and not the app, which may be gone
                     // when the 300 milliseconds are over.
                     app.deps_.executor.post_after(std::chrono::milliseconds(300),
                                                   [exit] { exit->end_for_restart(0); });
                   });
}

void ManagerApp::open_path(const std::string& path) {
  // The text comes from the clicked element, so it is tested before the core is asked to open
  // anything; a refused target ends in the status line.
  if (!open_target_allowed(path)) {
    set_status(fmt::format("不能打开：{}", path), true);
    return;
  }
  deps_.core.open_path(path);
  set_status(fmt::format("已打开 {}", path));
}

void ManagerApp::reset_topic_form() {
  // The list is shared with replies, so it is emptied as well: a screenshot picked for a reply
  // must not end up in a new topic.
  images_to_attach.clear();
  title_input.clear();
  description_input.clear();
}

// --- clicks ----------------------------------------------------------------------------------

bool ManagerApp::click(std::string_view id, const Json& captured) {
  using Handler = void (*)(ManagerApp&, const Json&);
  // Elements with a fixed id, looked up before the prefixes below. The handlers capture nothing
  // and get the app as an argument, so this one static table serves every call. click answers true
  // for an id it knows, even when the handler finds nothing to do.
  static const std::map<std::string_view, Handler> kExact = {
      {"install-retry",
       [](ManagerApp& a, const Json&) {
         // The steps are shown at once; prepare_now only queues the work, and the core's answer
         // arrives later.
         a.current_screen = Screen::installing;
         a.redraw();
         a.prepare_now();
       }},
      {"inspect-resume",
       [](ManagerApp& a, const Json&) {
         a.current_screen = Screen::installing;
         a.redraw();
         a.prepare_now();
       }},
      {"inspect-open",
       [](ManagerApp& a, const Json&) {
         a.current_screen = Screen::home;
         a.redraw();
       }},
      {"done-open",
       [](ManagerApp& a, const Json&) {
         a.current_screen = Screen::home;
         a.redraw();
       }},
      {"inspect-change-disk",
       [](ManagerApp& a, const Json&) {
         a.pick_message.clear();
         // An offer left from an earlier visit would still name its old drive, and starting the
         // move would act on it.
         a.move_offer.reset();
         a.current_screen = Screen::pick_disk;
         a.return_screen = Screen::inspect;
         a.redraw();
       }},
      {"set-change-disk",
       [](ManagerApp& a, const Json&) {
         a.pick_message.clear();
         a.move_offer.reset();
         // render_choice puts open settings above every screen, so the picker would stay hidden
         // without this.
         a.settings_open = false;
         a.current_screen = Screen::pick_disk;
         a.return_screen = Screen::home;
         a.redraw();
       }},
      {"pick-cancel",
       [](ManagerApp& a, const Json&) {
         a.move_offer.reset();
         a.pick_message.clear();
         // The recorded screen has to be read before the reset on the next line; home is the
         // fallback.
         a.current_screen = a.return_screen.value_or(Screen::home);
         a.return_screen.reset();
         a.redraw();
       }},
      {"move-start", [](ManagerApp& a, const Json&) { a.start_move(); }},
      {"pick-confirm", [](ManagerApp& a, const Json& v) { a.switch_disk(captured_text(v)); }},
      {"moving-back",
       [](ManagerApp& a, const Json&) {
         // The move ended without ok: the old location stays in use, the user picks again.
         a.move_offer.reset();
         a.pick_message = moving_back_message(a.snapshot ? a.snapshot->migrate : MigrateView{});
         a.current_screen = Screen::pick_disk;
         a.redraw();
       }},
      {"move-cancel",
       [](ManagerApp& a, const Json&) {
         a.move_offer.reset();
         a.redraw();
       }},
      {"takeover-retry", [](ManagerApp& a, const Json&) { a.retry_takeover(); }},
      {"svc-sync-now", [](ManagerApp& a, const Json&) { a.start_service_sync(); }},
      {"svc-sync-retry", [](ManagerApp& a, const Json&) { a.start_service_sync(); }},
      {"use-new-version", [](ManagerApp& a, const Json&) { a.use_new_version(); }},
      {"open-settings",
       [](ManagerApp& a, const Json&) {
         // Settings are a flag and not a screen, so the poll loop goes on moving the screen
         // beneath and "back" shows whatever it has become.
         a.settings_open = true;
         a.redraw();
       }},
      {"back",
       [](ManagerApp& a, const Json&) {
         a.settings_open = false;
         a.redraw();
       }},
      {"step-prepare", [](ManagerApp& a, const Json&) { a.prepare_now(); }},
      {"step-svc", [](ManagerApp& a, const Json&) { a.install_service(); }},
      {"set-svc-install", [](ManagerApp& a, const Json&) { a.install_service(); }},
      {"set-svc-uninstall", [](ManagerApp& a, const Json&) { a.uninstall_service(); }},
      {"set-clean", [](ManagerApp& a, const Json&) { a.clean_space(); }},
      {"set-save", [](ManagerApp& a, const Json&) { a.save_settings(); }},
      {"set-jy-pick", [](ManagerApp& a, const Json&) { a.pick_draft_folder(); }},
      {"pref-auto", [](ManagerApp& a, const Json&) { a.set_precision_mode("auto"); }},
      {"pref-fast", [](ManagerApp& a, const Json&) { a.set_precision_mode("on"); }},
      {"pref-stable", [](ManagerApp& a, const Json&) { a.set_precision_mode("off"); }},
      {"set-site", [](ManagerApp& a, const Json& v) { a.open_path(captured_text(v)); }},
      {"qa-tab-ask",
       [](ManagerApp& a, const Json&) {
         a.help_tab = 0;
         a.board_message.clear();
         a.redraw();
       }},
      {"qa-new",
       [](ManagerApp& a, const Json&) {
         a.new_topic_form_open = true;
         // With the topic closed as well, cancelling the form leads to the list; otherwise
         // help_content would bring back the old panel.
         a.topic_detail.reset();
         a.open_topic.reset();
         a.board_message.clear();
         a.reset_topic_form();
         a.redraw();
       }},
      {"qa-cancel",
       [](ManagerApp& a, const Json&) {
         a.new_topic_form_open = false;
         a.reset_topic_form();
         a.redraw();
       }},
      {"qa-tab-issues",
       [](ManagerApp& a, const Json&) {
         a.help_tab = 1;
         a.board_message.clear();
         if (!a.list_loaded) a.refresh_issues();
         a.redraw();
       }},
      {"qa-f-toggle",
       [](ManagerApp& a, const Json&) {
         // Switches between "open" and the empty filter. It has to change before refresh_issues,
         // which copies it into its request.
         a.status_filter = a.status_filter == "open" ? std::string() : std::string("open");
         // The open topic may not be in the new list. With none open, refresh_issues opens the
         // first topic that comes back.
         a.open_topic.reset();
         a.topic_detail.reset();
         a.refresh_issues();
         a.redraw();
       }},
      // Closes the topic, so that the list is in reach again.
      {"qa-back",
       [](ManagerApp& a, const Json&) {
         a.open_topic.reset();
         a.topic_detail.reset();
         a.redraw();
       }},
      {"qa-submit", [](ManagerApp& a, const Json&) { a.post_issue(); }},
      {"qa-send",
       [](ManagerApp& a, const Json&) {
         if (a.open_topic) a.send_reply(*a.open_topic);
       }},
      {"qa-pick", [](ManagerApp& a, const Json&) { a.pick_screenshot(); }},
      {"qa-rpick", [](ManagerApp& a, const Json&) { a.pick_screenshot(); }},
      {"qa-ask-send", [](ManagerApp& a, const Json&) { a.ask_ai(); }},
  };
  // While a drive is being checked, the picker's own elements do nothing.
  static const std::set<std::string_view> kPicker = {"pick-confirm", "pick-cancel", "move-start",
                                                     "move-cancel"};
  // Counted as handled, so the click goes no further. A cancel or another drive chosen now would
  // be overridden when the running check reports.
  if (disk_check_running && (kPicker.contains(id) || id.starts_with("disk-"))) return true;
  if (auto it = kExact.find(id); it != kExact.end()) {
    it->second(*this, captured);
    return true;
  }
  // Keyed elements: the key is part of the id.
  if (id.starts_with("disk-")) {
    // The element's own text is preferred; failing that, the key follows the five characters of
    // "disk-".
    picked_disk = captured.is_string() ? captured.get<std::string>() : std::string(id.substr(5));
    // The offer was made for the drive chosen before.
    move_offer.reset();
    pick_message.clear();
    redraw();
    return true;
  }
  if (id.starts_with("tab-")) {
    const std::string_view label = id.substr(4);
    if (label == page_label(Page::settings)) {
      // home_tab stays as it was, so closing the settings returns to the tab the user came from.
      settings_open = true;
    } else if (label == page_label(Page::apps)) {
      home_tab = Page::apps;
    } else if (label == page_label(Page::help)) {
      home_tab = Page::help;
      // Every visit to the Help page brings the topic list up to date.
      refresh_issues();
    } else {
      return false;
    }
    redraw();
    return true;
  }
  if (id.starts_with("app-card-")) {
    // Only a card that carries true starts its app, named by the text after "app-card-"; any other
    // card takes the click and does nothing.
    if (captured.is_boolean() && captured.get<bool>()) launch_app(std::string(id.substr(9)));
    return true;
  }
  if (id.starts_with("qa-item")) {
    // The row hands its id over as text (the window's numbers are doubles); the element id
    // carries it too.
    std::optional<std::int64_t> topic;
    if (captured.is_string()) {
      topic = exact_i64(captured.get<std::string>());
    } else if (captured.is_number_integer()) {
      topic = qa_client::json_exact_i64(captured).value_or(0);
    } else {
      // Without a captured value the number is read from the id itself: "qa-item42" opens topic
      // 42.
      topic = exact_i64(id.substr(7));
    }
    // An id that cannot be read sends no request and is reported as a click nobody handled.
    if (!topic) return false;
    open_issue(*topic);
    redraw();
    return true;
  }
  if (id.starts_with("qa-img-")) {
    // Goes through the same test of the target as the site link.
    open_path(captured_text(captured));
    return true;
  }
  return false;
}

}  // namespace zyv::desktop
