// What one service host owns and hands to its parts: the other modules' services its cycles
// call, with their timings and the event log their installs write to, the wake flag its socket
// sets on a "tick" and its updater takes, and the event log of its store that its socket's
// records go to (the host sets both logs to its own). Shared: the updater thread holds
// it too, and may outlive the host's end (see host.cc); so do the socket's connections.
#pragma once

#include <atomic>
#include <memory>

#include "log/event_log.h"
#include "service_host/cycle.h"

namespace zyv::service {

struct ServiceContext {
  CycleServices cycle = default_cycle_services();
  std::atomic<bool> wake{false};
  // Set by the host before its parts start; none: the socket's records are not kept.
  log::EventLogPtr event_log;
};
using ServiceContextPtr = std::shared_ptr<ServiceContext>;

}  // namespace zyv::service
