// The desktop's take-over of the background service: whether the registered service is the
// current one for a data root, the user's preparation step, the alignment with this manager's
// version, the explicit install, and the start-up take-over after a manager update.
//
// The context carries the record of the running or last service replacement.
#pragma once

#include <filesystem>
#include <string>

#include "service_control/context.h"
#include "store/store.h"
#include "zyv/error.h"

namespace zyv::service {

inline constexpr const char* kManagerVersionText = "1.0.37";

// state/service_sync.txt of a store.
std::filesystem::path service_sync_marker_path(const store::Store& store);
// <local app data>/ZYV/manager.json.
std::filesystem::path manager_json_path();

// Wakes the current service, or installs it (elevated) when it is absent or not current.
Result<std::string> service_takeover_check(ControlContext& ctx,
                                           const std::filesystem::path& data_root);

// The window's actions, on the core in the process slot. core_prepare_now runs the
// preparation on the context's thread; ctx.preparing() is true until it ends.
std::string core_prepare_now(ControlContext& ctx);
std::string core_service_sync(ControlContext& ctx);
Result<std::string> core_svc_install(ControlContext& ctx);
std::string core_takeover(ControlContext& ctx);
std::string register_manager_version();

}  // namespace zyv::service
