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

#include "service_host/context.h"
#include "store/store.h"

namespace zyv::service {

// What the thread does besides deciding; production: a one-second sleep, the system clock,
// update_cycle with the host's services, the host's wake flag and ZYV_UI_SLEEP_DAYS.
struct UpdaterSeams {
  std::function<void()> sleep_1s;
  std::function<std::int64_t()> now_unix;
  std::function<void(const store::Store&)> cycle;
  std::atomic<bool>* wake = nullptr;
  std::function<std::optional<std::string>()> sleep_days_text;
};

// The real seams over a host's context (which the cycle seam holds).
UpdaterSeams default_updater_seams(const ServiceContextPtr& context);

inline constexpr int kStartDelaySteps = 30;
inline constexpr int kPauseSteps = 60;

// Runs until the stop flag is set; tested before every one-second step and every idle test.
void update_thread_with(store::Store store, const std::shared_ptr<std::atomic<bool>>& stop_flag,
                        const UpdaterSeams& seams);

// The body of "zyvnet-update" that the host starts: the real seams over the host's context.
void update_thread(store::Store store, std::shared_ptr<std::atomic<bool>> stop_flag,
                   ServiceContextPtr context);

}  // namespace zyv::service
