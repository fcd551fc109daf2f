// The core API: the one process-wide core handle and every function the desktop program and
// the front-end bridge call on it. Without a handle (before the first successful core_init)
// each function does nothing and answers its empty value; functions whose answer is shown
// to the user answer kNotInitialised instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/status.h"
#include "catalogue/app_info.h"
#include "catalogue/fetch.h"
#include "catalogue/reading.h"
#include "install/context.h"
#include "install/dep_entry.h"
#include "install/records.h"
#include "log/event_log.h"
#include "state/core_state.h"
#include "state/manager_update.h"
#include "store/config_dto.h"
#include "store/store.h"
#include "store/volumes.h"
#include "util/json.h"

namespace zyv::service {
class ControlContext;
}

namespace zyv::api {

inline constexpr const char* kNotInitialised = state::kCoreNotInitialised;

struct CorePaths {
  std::string root;
  std::string state;
  std::string logs;
  std::string group_root;
  std::string deps;
  std::string downloads;
  std::string status;

  bool operator==(const CorePaths&) const = default;
};

struct CoreInit {
  CorePaths paths;
  store::ConfigDto config;
  bool consent_accepted = false;
  std::string device_id;
  std::string version;
  std::string error;

  bool operator==(const CoreInit&) const = default;
};

// The services of other modules that the API calls, as replaceable functions (tests stand in
// for them). A default-constructed value holds the real ones where this build has them; a
// member left unset means the service is not part of this build, and the API then answers as
// if it had nothing to do. Each core runs with its own copy, taken when it is opened.
struct CoreServices {
  CoreServices();

  // The self-check: the report object for (store, catalogue, tag), and the background run
  // that start_selfcheck puts on its own thread (its report goes to the core's event log).
  std::function<Json(const store::Store&, const std::optional<catalogue::Catalogue>&,
                     std::string_view tag)>
      selfcheck_snapshot;
  std::function<void(store::Store, std::optional<catalogue::Catalogue>, std::string tag,
                     log::EventLogPtr event_log)>
      selfcheck_thread;
  // The one-off jobs after a start (post_update_thread), which core_init puts on a thread of
  // their own.
  std::function<void(const state::CoreHandlePtr&)> post_update;
  // The runtime-environment job body; it calls the hook with "deps_end" once it has ended.
  using JobEndHook = std::function<void(const state::CoreHandlePtr&, std::string_view)>;
  std::function<void(const state::CoreHandlePtr&, const JobEndHook&)> run_deps_job;
  // Starting an installed application, its events in the core's log: absent when started,
  // else the reason for the user.
  std::function<std::optional<std::string>(const store::Store&,
                                           const std::optional<catalogue::Catalogue>&,
                                           std::string_view app_id, log::EventLogPtr event_log)>
      launch_app;
  // The manager's self-update.
  std::function<std::optional<std::string>(const std::optional<catalogue::Catalogue>&)>
      manifest_manager_version;
  std::function<std::optional<std::string>(const std::optional<catalogue::Catalogue>&,
                                           bool last_update_failed)>
      manager_version_gate;
  std::function<bool(const state::CoreHandlePtr&)> manager_update_download;
  std::function<bool(const state::CoreHandlePtr&)> launch_new_manager;
  // The drive list (store::list_volumes): the drive picker's figures and the data-root checks
  // read the same drives. Unset: no drives.
  std::function<std::vector<store::VolumeInfo>()> list_volumes;

  // How the core state is built (the intake key in tests), how the catalogue is fetched, how
  // often logs are shipped, the installs' and the manager download's file-set times.
  state::CoreStateOptions state_options;
  catalogue::FetchOptions fetch;
  state::LogShipTimings ship_timings;
  install::InstallConfig install;
  std::chrono::milliseconds shutdown_retry_wait{1000};
};

// The services the next core that core_init opens takes a copy of; meant to be set before
// core_init. Only what runs before a core exists reads them (core_services()).
void set_core_services(CoreServices services);
CoreServices core_services();
// The services `core` runs with: its own copy, or the real ones for a handle that was made
// without (by a test, over a store of its own).
const CoreServices& core_services(const state::CoreHandle& core);
// A core over `store` that runs with `services` (core_init's, for a caller that opened the store
// itself); not put in the slot.
state::CoreHandlePtr core_handle_new(store::Store store, CoreServices services);

// --- handle and lifecycle ------------------------------------------------------------------

// The core writes and reads its JSON in `order` (the store's): the desktop program's document
// order, or the library's ascending keys.
CoreInit core_init(std::optional<std::string> default_root, JsonOrder order = JsonOrder::sorted);
CorePaths core_paths();
// How the program ends: a normal close also runs the last upload, for at most `upload_limit`
// (the passes go on unwatched past it); a restart or a new version skips it, so the program it
// started, which waits for the single-instance lock, is not kept waiting. Either way the shutdown
// event is written and run.flag removed.
struct ShutdownOptions {
  bool last_upload = true;
  std::chrono::milliseconds upload_limit{10'000};
};
void core_shutdown_with(ShutdownOptions options);
void core_shutdown();  // core_shutdown_with the defaults
std::string core_version();
void start_selfcheck(std::string_view tag);
// The window's control of the background service: the process's one context, with the
// product's waits, whose explicit service install ends with start_selfcheck.
service::ControlContext& service_control();

// --- settings and consent ------------------------------------------------------------------

store::ConfigDto core_config_get();
bool core_config_save();
void core_config_set_fp16(bool on);
void core_config_set_deepseek(std::optional<std::string> api_key,
                              std::optional<std::string> base_url);
void core_config_set_jianying(std::string draft_dir);
void core_config_set_model_precision(std::string model_id, std::string precision);
bool core_app_mcp_port_set(std::string app_id, std::uint32_t port);
bool core_apply_config_json(std::string text);
bool core_consent_accept();
bool core_consent_accepted();
// Starts the periodic log upload once for the core (a program has one core for its run).
void start_log_shipper(state::CoreHandlePtr core);

// --- logs, diagnostics and notices ---------------------------------------------------------

void core_log_error(std::string event, std::string message);
std::string core_upload_now();
std::uint64_t core_pending_logs();
std::string core_debug_state_json();
void core_run_mcp();
std::string core_mcp_session(std::string ignored);

// --- catalogue and installs ----------------------------------------------------------------

catalogue::ManifestResult core_refresh_manifest(std::optional<std::string> source);
std::string core_manifest_raw();
std::vector<catalogue::AppInfo> core_apps();
std::vector<install::DepEntry> core_deps();
std::vector<std::string> core_manual_models();
std::vector<install::ManualModelInfo> core_manual_model_info();
bool core_install_start(std::string item_id);
bool core_deps_install_start();
bool core_installing();
std::optional<install::InstallProgress> core_install_progress();
std::optional<install::InstallOutcome> core_install_outcome();
std::optional<std::string> core_launch_app(std::string app_id);
// Queried on copies of the store and the catalogue, without the state lock: the process table
// and the GPU query must not hold up every other call.
std::vector<app::AppStatus> core_app_statuses(std::vector<std::string> app_ids);

// --- manager update ------------------------------------------------------------------------

bool core_manager_update_available();
std::optional<std::string> core_manager_update_version();
bool core_manager_update_start();
state::ManagerUpdateStatus core_manager_update_status();
std::optional<state::ManagerUpdatePlan> core_manager_update_plan();
bool core_manager_update_apply();

}  // namespace zyv::api
