// What one service host owns and hands to its parts: the other modules' services its cycles
// call, with their timings, and the wake flag its socket sets on a "tick" and its updater takes.
// Shared: the updater thread holds it too, and may outlive the host's end (see host.cc).
#pragma once

#include <atomic>
#include <memory>

#include "service_host/cycle.h"

namespace zyv::service {

struct ServiceContext {
  CycleServices cycle = default_cycle_services();
  std::atomic<bool> wake{false};
};
using ServiceContextPtr = std::shared_ptr<ServiceContext>;

}  // namespace zyv::service
