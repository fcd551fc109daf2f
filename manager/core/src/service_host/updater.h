// The updater thread "zyvnet-update": a start delay, a pause while the desktop window has been
// away too long, one update cycle at a time, and between cycles a wait chosen from the phase
// the cycle left in service_activity.json. A tick (the wake flag) cuts any wait short.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store/store.h"

namespace zyv::service {

// What the thread does besides deciding; production: a one-second sleep, the system clock,
// update_cycle, the process's wake flag and ZYV_UI_SLEEP_DAYS.
struct UpdaterSeams {
  std::function<void()> sleep_1s;
  std::function<std::int64_t()> now_unix;
  std::function<void(const store::Store&)> cycle;
  std::atomic<bool>* wake = nullptr;
  std::function<std::optional<std::string>()> sleep_days_text;
};

UpdaterSeams default_updater_seams(std::atomic<bool>* wake);

inline constexpr int kStartDelaySteps = 30;
inline constexpr int kPauseSteps = 60;

// Runs until the stop flag is set; tested before every one-second step and every idle test.
void update_thread_with(store::Store store, const std::shared_ptr<std::atomic<bool>>& stop_flag,
                        const UpdaterSeams& seams);

// The body of "zyvnet-update" that the host starts: the real seams and the socket's wake flag.
void update_thread(store::Store store, std::shared_ptr<std::atomic<bool>> stop_flag);

}  // namespace zyv::service
