// The desktop's take-over of the background service: whether the registered service is the
// current one for a data root, the user's preparation step, the alignment with this manager's
// version, the explicit install, and the start-up take-over after a manager update.
//
// ServiceSyncStatus is the process-wide record of the running or last service replacement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "store/store.h"
#include "zyv/error.h"

namespace zyv::service {

inline constexpr const char* kManagerVersionText = "1.0.37";

struct ServiceSyncStatus {
  std::string state;  // "", "running", "ok" or "failed"
  std::string detail;
  std::uint64_t updated_at = 0;
  std::uint64_t started_at = 0;  // 0 = never
};
ServiceSyncStatus sync_status();
void set_sync_status(std::string_view state, std::string_view detail);

// Calls of the take-over that tests replace; unset members do nothing.
struct TakeoverHooks {
  // write_activity is write_service_activity; start_selfcheck stays unset until the core API,
  // which owns the self-check, binds it when it opens the core.
  TakeoverHooks();
  // The service's activity record in the store's state folder (phase, detail).
  std::function<void(const store::Store&, std::string_view, std::string_view)> write_activity;
  // The core's self-check, started in the background with a reason tag.
  std::function<void(std::string_view)> start_selfcheck;
};
void set_takeover_hooks(TakeoverHooks hooks);
TakeoverHooks takeover_hooks();

// state/service_sync.txt of a store.
std::filesystem::path service_sync_marker_path(const store::Store& store);
// <local app data>/ZYV/manager.json.
std::filesystem::path manager_json_path();

// Wakes the current service, or installs it (elevated) when it is absent or not current.
Result<std::string> service_takeover_check(const std::filesystem::path& data_root);

std::string core_prepare_now();
std::string core_service_sync();
Result<std::string> core_svc_install();
std::string core_takeover();
std::string register_manager_version();

// True while a preparation thread runs.
bool prepare_running();

}  // namespace zyv::service
