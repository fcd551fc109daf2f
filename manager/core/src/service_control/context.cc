/*
 * Keeps the state that service control calls share: the elevation choice, the event log and the
 * last reported state digest, each behind its own mutex so that using one does not block another.
 * The elevation choice is made on first use and kept until the probe is replaced. Destruction
 * waits for a preparation thread that is still joinable.
 */
#include "service_control/context.h"

#include <utility>

#include "service_control/control.h"
#include "service_protocol/activity_record.h"
#include "zyv/platform/env.h"
#include "zyv/platform/system.h"

namespace zyv::service {

TakeoverHooks::TakeoverHooks()
    : write_activity(
          [](const store::Store& store, std::string_view phase, std::string_view detail) {
            write_service_activity(store, phase, detail);
          }) {}

ControlContext::ControlContext(ServiceWaits w, TakeoverHooks h) : waits(w), hooks(std::move(h)) {}

ControlContext::~ControlContext() {
  std::lock_guard lock(preparation.mu);
  // Destroying a joinable thread object would terminate the process, so it is joined first.
  if (preparation.thread.joinable()) preparation.thread.join();
}

Elevator ControlContext::elevator() {
  std::lock_guard lock(elevator_mu_);
  if (!elevator_) {
    // An injected probe takes the place of the platform's own check.
    bool root = is_root_ ? is_root_() : platform::is_elevated();
    bool display = platform::env_trimmed("DISPLAY") || platform::env_trimmed("WAYLAND_DISPLAY");
    elevator_ = decide_elevator(root, display, std::nullopt);
  }
  return *elevator_;
}

void ControlContext::set_elevation_probe(std::function<bool()> is_root) {
  std::lock_guard lock(elevator_mu_);
  is_root_ = std::move(is_root);
  // Dropping the cached choice makes the next elevator() call decide again with the new probe.
  elevator_.reset();
}

log::EventLogPtr ControlContext::event_log() const {
  // The pointer is copied under the lock, so a caller can go on logging to it while another thread
  // swaps the log.
  std::lock_guard lock(log_mu_);
  return event_log_;
}

void ControlContext::set_event_log(log::EventLogPtr log) {
  std::lock_guard lock(log_mu_);
  event_log_ = std::move(log);
}

bool ControlContext::service_state_changed(const std::string& digest) {
  std::lock_guard lock(state_mu_);
  // Comparing and storing under one lock means that when two threads report the same new digest,
  // only one is told it changed.
  if (state_digest_ == digest) return false;
  state_digest_ = digest;
  return true;
}

}  // namespace zyv::service
