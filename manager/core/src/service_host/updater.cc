/*
 * Drives the background updater as one long loop: a start delay, an idle gate that holds while the
 * window has been unused past a limit, one cycle, then a wait whose length is derived from the
 * activity record. Sleeping, the clock, the cycle and the wake flag come in through the seams, so
 * the loop itself only decides. A stop is noticed between steps, never in the middle of a
 * one-second sleep.
 */
#include "service_host/updater.h"

#include <chrono>
#include <thread>

#include "log/crash.h"
#include "service_host/activity.h"
#include "service_host/cycle.h"
#include "service_protocol/activity_record.h"
#include "util/clock.h"
#include "util/files.h"
#include "zyv/platform/env.h"

namespace zyv::service {

namespace {

enum class Waited { done, woken, stopped };

// Up to `steps` one-second sleeps; the stop flag ends the thread, a taken wake flag the wait.
Waited wait_steps(std::uint64_t steps, const std::atomic<bool>& stop, const UpdaterSeams& seams) {
  for (std::uint64_t i = 0; i < steps; ++i) {
    if (stop.load()) return Waited::stopped;
    // `exchange` consumes the tick, so several ticks set before this test shorten one wait only.
    if (seams.wake && seams.wake->exchange(false)) return Waited::woken;
    seams.sleep_1s();
  }
  return Waited::done;
}

}  // namespace

UpdaterSeams default_updater_seams(const ServiceContextPtr& context) {
  UpdaterSeams s;
  s.sleep_1s = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  s.now_unix = [] { return util::unix_now(); };
  s.cycle = [context](const store::Store& store) { update_cycle(context->cycle, store); };
  // A raw pointer into the context; the context reference captured by `cycle` keeps it valid.
  s.wake = &context->wake;
  s.sleep_days_text = [] { return platform::env_var("ZYV_UI_SLEEP_DAYS"); };
  return s;
}

void update_thread_with(store::Store store, const std::shared_ptr<std::atomic<bool>>& stop_flag,
                        const UpdaterSeams& seams) {
  const std::atomic<bool>& stop = *stop_flag;
  if (wait_steps(kStartDelaySteps, stop, seams) == Waited::stopped) return;
  // Read once, after the start delay; a later change of the variable has no effect on a running
  // thread.
  const std::uint64_t idle_limit =
      parse_sleep_days(seams.sleep_days_text ? seams.sleep_days_text() : std::nullopt);
  std::uint64_t counter = 0;
  for (;;) {
    bool paused = false;
    for (;;) {
      if (stop.load()) return;
      // Equality still counts as in use. A tick during the pause only brings this test forward;
      // the pause ends when the idle time is within the limit.
      if (ui_idle_seconds(store.state_dir, seams.now_unix()) <= idle_limit) break;
      // `paused` keeps the "sleep" record to one write per pause and tells whether a "wake" record
      // is due afterwards.
      if (!paused) {
        write_service_activity(store, "sleep",
                               "管理器界面已久未打开，后台暂停下载（打开管理器即恢复）");
        paused = true;
      }
      if (wait_steps(kPauseSteps, stop, seams) == Waited::stopped) return;
    }
    if (paused) write_service_activity(store, "wake", "检测到管理器被打开，后台恢复");

    seams.cycle(store);

    // The window may write the record meanwhile: the back-off is added to the record as it is
    // under the lock.
    std::optional<WaitChoice> chosen;
    auto backoff =
        change_service_activity(store.state_dir, [&](const std::optional<std::string>& now) {
          chosen = choose_wait(now, counter, seams.now_unix());
          return chosen->backoff_record;
        });
    log::soft_fail("service", "写退避状态 service_activity.json", backoff);
    // Still empty when the change callback never ran. The wait is then chosen from a plain read
    // without the lock, and its back-off record is not written.
    if (!chosen) {
      std::optional<std::string> text;
      if (auto r = util::read_file(store.state_dir / "service_activity.json")) text = std::move(*r);
      chosen = choose_wait(text, counter, seams.now_unix());
    }
    const WaitChoice choice = *chosen;
    counter = choice.counter;
    if (wait_steps(choice.seconds, stop, seams) == Waited::stopped) return;
  }
}

void update_thread(store::Store store, std::shared_ptr<std::atomic<bool>> stop_flag,
                   ServiceContextPtr context) {
  UpdaterSeams seams = default_updater_seams(context);
  // The stop reaches into the cycle and its downloads, not only the waits between cycles.
  seams.cycle = [stop_flag, context](const store::Store& s) {
    update_cycle(context->cycle, s, stop_flag);
  };
  update_thread_with(std::move(store), stop_flag, seams);
}

}  // namespace zyv::service
