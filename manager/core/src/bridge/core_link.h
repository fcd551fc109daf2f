// The core API as the bridge's table calls it. While the API module is not part of the tree,
// a stand-in answers every function with its value for a core that was never initialised.
#pragma once

#include <string>
#include <vector>

#include "app/status.h"

#if __has_include("api/core/core_api.h")
#include "api/core/core_api.h"
#define ZYV_BRIDGE_CORE_API 1
#else
#include <cstdint>
#include <optional>

#include "catalogue/app_info.h"
#include "catalogue/reading.h"
#include "install/dep_entry.h"
#include "install/records.h"
#include "state/manager_update.h"
#include "store/config_dto.h"

namespace zyv::api {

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

// These signatures must match the bodies in core_link.cc. A parameter type changed on one side
// alone makes a second overload, and the mismatch shows up when a caller is linked, not while
// compiling.
CoreInit core_init(std::optional<std::string> default_root);
CorePaths core_paths();
void core_shutdown();
std::string core_version();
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
void core_log_error(std::string event, std::string message);
std::string core_upload_now();
std::uint64_t core_pending_logs();
std::string core_debug_state_json();
void core_run_mcp();
std::string core_mcp_session(std::string ignored);
catalogue::ManifestResult core_refresh_manifest(std::optional<std::string> source);
std::string core_manifest_raw();
std::vector<catalogue::AppInfo> core_apps();
std::vector<install::DepEntry> core_deps();
std::vector<std::string> core_manual_models();
std::vector<install::ManualModelInfo> core_manual_model_info();
bool core_install_start(std::string item_id);
bool core_deps_install_start();
bool core_installing();
// No value means that there is no progress to report, which a default record could not express.
std::optional<install::InstallProgress> core_install_progress();
std::optional<install::InstallOutcome> core_install_outcome();
std::optional<std::string> core_launch_app(std::string app_id);
bool core_manager_update_available();
std::optional<std::string> core_manager_update_version();
bool core_manager_update_start();
state::ManagerUpdateStatus core_manager_update_status();
std::optional<state::ManagerUpdatePlan> core_manager_update_plan();
bool core_manager_update_apply();
std::vector<app::AppStatus> core_app_statuses(std::vector<std::string> app_ids);

}  // namespace zyv::api
#endif
