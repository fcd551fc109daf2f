/*
 * Answers the core API with fixed values when the header found no API module; with the module
 * present it adds no functions of its own. The answers depend on no argument and no earlier call,
 * so they need no order and share no state. Setters drop their values, and the bool answers are
 * all false.
 */
#include "bridge/core_link.h"

#include "log/crash.h"

#ifndef ZYV_BRIDGE_CORE_API
// The stand-in: the answers of a core that was never initialised.
namespace zyv::api {

namespace {
constexpr const char* kNotInitialised = "ZYV 核心尚未初始化";
}

// Ignores the root it is given. Only the version and the error are filled; paths, config and
// device id keep their defaults.
CoreInit core_init(std::optional<std::string>) {
  CoreInit r;
  r.version = log::kManagerVersion;
  r.error = "初始化失败: core API not built";
  return r;
}
CorePaths core_paths() { return {}; }
void core_shutdown() {}
std::string core_version() { return log::kManagerVersion; }
store::ConfigDto core_config_get() { return {}; }
bool core_config_save() { return false; }
void core_config_set_fp16(bool) {}
void core_config_set_deepseek(std::optional<std::string>, std::optional<std::string>) {}
void core_config_set_jianying(std::string) {}
void core_config_set_model_precision(std::string, std::string) {}
bool core_app_mcp_port_set(std::string, std::uint32_t) { return false; }
bool core_apply_config_json(std::string) { return false; }
bool core_consent_accept() { return false; }
bool core_consent_accepted() { return false; }
void core_log_error(std::string, std::string) {}
std::string core_upload_now() { return kNotInitialised; }
std::uint64_t core_pending_logs() { return 0; }
// An empty object, so a caller that parses the answer still gets valid JSON.
std::string core_debug_state_json() { return "{}"; }
void core_run_mcp() {}
std::string core_mcp_session(std::string) {
  // Written by hand as a raw string, with its keys in ascending order.
  return R"({"error":"管理器已不再提供 MCP（v6 应用标准）；工具面与票据都归应用自己","ok":false})";
}
catalogue::ManifestResult core_refresh_manifest(std::optional<std::string>) { return {}; }
std::string core_manifest_raw() { return {}; }
std::vector<catalogue::AppInfo> core_apps() { return {}; }
std::vector<install::DepEntry> core_deps() { return {}; }
std::vector<std::string> core_manual_models() { return {}; }
std::vector<install::ManualModelInfo> core_manual_model_info() { return {}; }
bool core_install_start(std::string) { return false; }
bool core_deps_install_start() { return false; }
bool core_installing() { return false; }
// Having no value, unlike a default record, this cannot be taken for an install that has just
// begun.
std::optional<install::InstallProgress> core_install_progress() { return std::nullopt; }
std::optional<install::InstallOutcome> core_install_outcome() { return std::nullopt; }
std::optional<std::string> core_launch_app(std::string) { return kNotInitialised; }
bool core_manager_update_available() { return false; }
std::optional<std::string> core_manager_update_version() { return std::nullopt; }
bool core_manager_update_start() { return false; }
state::ManagerUpdateStatus core_manager_update_status() { return {}; }
std::optional<state::ManagerUpdatePlan> core_manager_update_plan() { return std::nullopt; }
bool core_manager_update_apply() { return false; }
// Empty for any number of ids, where app::app_statuses gives one entry per id.
std::vector<app::AppStatus> core_app_statuses(std::vector<std::string>) { return {}; }

}  // namespace zyv::api
#endif
