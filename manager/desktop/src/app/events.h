// The process-wide event log as the window writes to it: absent until the core has started
// (and when it failed to), and then every window event is skipped.
#pragma once

#include "log/crash.h"
#include "log/event_log.h"

namespace zyv::desktop {

inline log::EventLogPtr event_log() { return log::global_event_log(); }

}  // namespace zyv::desktop
