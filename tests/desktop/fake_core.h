// The core as the desktop tests play it: every answer comes from a public table field, and
// every call is recorded with its arguments (API keys only as their length).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/desktop_core.h"
#include "app/readers.h"
#include "util/json_io.h"

namespace zyv::desktop::testing {

// A UDP self-test result that passed or failed, with its "local" and what the user is told.
inline state::VaroResult varo_result(bool ok, std::string local = {}, std::string detail = {}) {
  state::VaroResult r;
  r.ok = ok;
  r.local = std::move(local);
  r.detail = std::move(detail);
  return r;
}

class FakeCore : public DesktopCore {
 public:
  // The window's event log, as the core it started would have it; none: nothing is logged.
  log::EventLogPtr events;
  // --- answers ---------------------------------------------------------------------------------
  CorePaths paths;
  store::ConfigDto config;
  std::vector<catalogue::AppInfo> apps;
  std::vector<AppStatus> app_statuses;
  std::optional<install::InstallProgress> install_progress;
  bool installing = false;
  CatalogueSummary catalogue;
  std::string service_state_json;
  bool consent_accepted = false;
  std::vector<install::DepEntry> deps;
  std::vector<install::ManualModelInfo> manual_models;
  std::string manifest_value;
  bool preparing = false;
  std::optional<install::InstallOutcome> install_outcome;
  std::uint64_t pending_logs = 0;
  state::ManagerUpdateStatus manager_update;
  std::vector<store::VolumeInfo> volumes;
  std::string storage_json, migrate_json, manager_gate, ban_status, reuse_roots, install_status;
  // What the real core answers without a key saved, or without a core.
  std::string keys_json = "{}", precision_json = "{}";
  std::optional<state::VaroResult> varo_status;
  bool refresh_manifest_ok = false;
  std::optional<state::VaroResult> udp_check;
  bool data_dirs = false;
  CatalogueFetch fetch_catalogue;
  std::string service_sync, prepare_now_text, clean_space_report, pick_folder;
  Result<std::string> svc_install = std::string();
  std::optional<std::string> launch_error;
  bool config_save_ok = true;
  Result<std::string> uninstall = std::string("已卸载");
  bool update_apply_ok = false;
  std::string set_data_root_reply;
  std::uint64_t data_root_bytes = 0;
  CoreInitView init_view;
  std::string takeover_text;

  // A call of this name throws std::runtime_error instead of answering; `before_throw` runs
  // first (a test advances its clock there).
  std::string throw_in;
  std::function<void()> before_throw;
  // Runs at the start of every call with its name (a test can act in the middle of a body).
  std::function<void(const std::string&)> on_call;

  // --- the record ------------------------------------------------------------------------------
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += (c == name || c.starts_with(std::string(name) + "(")) ? 1 : 0;
    return n;
  }

  CoreInitView core_init(const std::string& default_root) override {
    rec("core_init:" + default_root, 0);
    return init_view;
  }
  log::EventLogPtr event_log() override { return events; }
  std::string core_takeover() override { return rec("core_takeover", takeover_text); }
  void core_shutdown(bool last_upload) override {
    rec(last_upload ? "core_shutdown(upload)" : "core_shutdown", 0);
  }
  CorePaths core_paths() override { return rec("core_paths", paths); }
  store::ConfigDto core_config_get() override { return rec("core_config_get", config); }
  std::vector<catalogue::AppInfo> core_apps() override { return rec("core_apps", apps); }
  std::vector<AppStatus> core_app_statuses(const std::vector<std::string>& ids) override {
    return rec(fmt::format("core_app_statuses({})", fmt::join(ids, ",")), app_statuses);
  }
  std::optional<install::InstallProgress> core_install_progress() override {
    return rec("core_install_progress", install_progress);
  }
  bool core_installing() override { return rec("core_installing", installing); }
  CatalogueSummary core_catalogue() override { return rec("core_catalogue", catalogue); }
  // The service state's text, read as the window reads the core's report.
  ServiceView core_service_state() override {
    return rec("core_service_state",
               service_view(parse_core_json("service", service_state_json, events)));
  }
  bool core_consent_accepted() override { return rec("core_consent_accepted", consent_accepted); }
  std::vector<install::DepEntry> core_deps() override { return rec("core_deps", deps); }
  std::vector<install::ManualModelInfo> core_manual_model_info() override {
    return rec("core_manual_model_info", manual_models);
  }
  // The catalogue the core would hold: `manifest_value` when the core's strict reading takes
  // it (none when empty).
  void core_manifest_value(const std::function<void(const Json&)>& read) override {
    const std::string text = rec("core_manifest_value", manifest_value);
    if (text.empty()) return;
    if (const auto v = util::parse_json_strict(text)) read(*v);
  }
  bool core_preparing() override { return rec("core_preparing", preparing); }
  std::optional<install::InstallOutcome> core_install_outcome() override {
    return rec("core_install_outcome", install_outcome);
  }
  std::uint64_t core_pending_logs() override { return rec("core_pending_logs", pending_logs); }
  state::ManagerUpdateStatus core_manager_update_status() override {
    return rec("core_manager_update_status", manager_update);
  }
  std::vector<store::VolumeInfo> list_volumes() override { return rec("list_volumes", volumes); }
  // The storage report's text, read as the window reads the core's report.
  StorageView core_storage(bool force) override {
    return rec(fmt::format("core_storage({})", force),
               storage_view(parse_core_json("storage", storage_json, events)));
  }
  // The move's text, read as the window reads the core's report.
  MigrateView core_migrate() override {
    return rec("core_migrate", migrate_view(parse_core_json("migrate", migrate_json, events)));
  }
  VaroView core_varo_status() override { return rec("core_varo_status", varo_view(varo_status)); }
  std::string core_manager_gate() override { return rec("core_manager_gate", manager_gate); }
  std::string core_ban_status() override { return rec("core_ban_status", ban_status); }
  // The texts, read as the window reads the core's.
  KeyStatuses core_key_statuses() override {
    return rec("core_key_statuses", parse_key_statuses(keys_json, events));
  }
  PrecisionView core_precision() override {
    return rec("core_precision", parse_precision(precision_json, events));
  }
  std::vector<ReuseRootRow> core_reuse_roots() override {
    return rec("core_reuse_roots",
               reuse_root_rows(parse_core_json("reuse_roots", reuse_roots, events)));
  }
  InstallStatusView core_install_status() override {
    return rec("core_install_status",
               install_status_view(parse_core_json("install_status", install_status, events)));
  }
  void core_ui_seen() override { rec("core_ui_seen", 0); }
  bool core_refresh_manifest() override {
    return rec("core_refresh_manifest", refresh_manifest_ok);
  }
  std::optional<state::VaroResult> core_udp_check() override {
    return rec("core_udp_check", udp_check);
  }
  bool core_data_dirs() override { return rec("core_data_dirs", data_dirs); }
  std::uint64_t core_data_root_bytes() override {
    return rec("core_data_root_bytes", data_root_bytes);
  }
  CatalogueFetch core_fetch_catalogue() override {
    return rec("core_fetch_catalogue", fetch_catalogue);
  }
  std::string core_service_sync() override { return rec("core_service_sync", service_sync); }
  std::string core_prepare_now() override { return rec("core_prepare_now", prepare_now_text); }
  std::optional<std::string> core_launch_app(const std::string& id) override {
    return rec(fmt::format("core_launch_app({})", id), launch_error);
  }
  CleanSpaceView core_clean_space() override {
    return rec("core_clean_space", clean_space_view(quiet_parse(clean_space_report)));
  }
  std::string core_set_api_keys(const std::string& provider, const std::string& key) override {
    return rec(fmt::format("core_set_api_keys({},len={})", provider, key.size()), std::string());
  }
  void core_config_set_jianying(const std::string& folder) override {
    rec(fmt::format("core_config_set_jianying({})", folder), 0);
  }
  void core_config_set_model_precision(const std::string& mode) override {
    rec(fmt::format("core_config_set_model_precision({})", mode), 0);
  }
  bool core_config_save() override { return rec("core_config_save", config_save_ok); }
  std::string core_pick_folder(const std::string& start) override {
    return rec(fmt::format("core_pick_folder({})", start), pick_folder);
  }
  Result<std::string> core_svc_install() override { return rec("core_svc_install", svc_install); }
  Result<std::string> service_uninstall() override { return rec("service_uninstall", uninstall); }
  bool core_manager_update_apply() override {
    return rec("core_manager_update_apply", update_apply_ok);
  }
  SetDataRootView core_set_data_root(const std::string& target, bool move) override {
    return rec(fmt::format("core_set_data_root({},{})", target, move),
               set_data_root_view(quiet_parse(set_data_root_reply)));
  }
  void open_path(const std::string& path) override { rec(fmt::format("open_path({})", path), 0); }
  void relaunch_self() override { rec("relaunch_self", 0); }

 private:
  // A text read without the window's events; not JSON gives null.
  static Json quiet_parse(const std::string& text) {
    return util::parse_json_strict(text).value_or(Json());
  }

  template <class T>
  T rec(const std::string& call, const T& answer) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    if (on_call) on_call(call);
    const std::string name = call.substr(0, call.find('('));
    if (!throw_in.empty() && name == throw_in) {
      if (before_throw) before_throw();
      throw std::runtime_error("fake core: " + name + " failed");
    }
    return answer;
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace zyv::desktop::testing
