// The desktop's read-only reports on the background service and the manager: the service
// state (which also closes a replacement the service finished on its own), the manager gate
// and the install status of the data root. Each answers compact JSON or text and never fails.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_control/context.h"
#include "service_protocol/pending.h"
#include "store/store.h"
#include "util/json.h"

namespace zyv::api {

// Services of other modules these reports call, replaceable for tests. A default-constructed
// value holds the service module's own; an unset member counts as "nothing there".
struct ServiceStateHooks {
  ServiceStateHooks();
  // A program of one of these names runs on this machine (one look at the processes for all,
  // which may reuse one made less than the given time ago).
  std::function<bool(const std::vector<std::string>&, std::chrono::milliseconds)>
      any_process_running;
  // The staged manager update of a store: its version and staging folder.
  using Pending = service::PendingUpdate;
  std::function<std::optional<Pending>(const store::Store&)> read_pending_update;
  // The window's control of the service, whose record of the replacement the report shows and
  // closes and whose last reported facts decide the change event: the process's one
  // (service_control) by default.
  service::ControlContext* control;
};

// {"installed","running","manager_running","pending_version","pending_stage","version",
//  "deployed_version","deploy_dir","needs_upgrade","manager_version","sync_state",
//  "sync_detail","sync_started_at","syncing"}; an event "service_state" whenever the six main
// facts change.
std::string core_service_state_json(const ServiceStateHooks& hooks = {});
// The same report as a value, for a caller in this process.
Json core_service_state(const ServiceStateHooks& hooks = {});

// The gate's refusal text, or "" (also without a core).
std::string core_manager_gate();

// {"ok","have","want","policy","root"}, or {"ok":false} without a core; the text is the
// value's dump.
std::string core_install_status();
Json core_install_state();

}  // namespace zyv::api
