#include "app/desktop_core.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "api/core/core_api.h"
#include "api/core/data_root.h"
#include "api/core/desktop_catalogue.h"
#include "api/core/keys_precision.h"
#include "api/core/service_state_api.h"
#include "api/core/storage.h"
#include "api/core/varo_api.h"
#include "app/readers.h"
#include "catalogue/catalogue.h"
#include "service_control/deploy.h"
#include "service_control/takeover.h"
#include "state/core_state.h"
#include "zyv/platform/process.h"
#include "zyv/platform/system.h"

namespace zyv::desktop {

namespace {

// Byte counts past the signed range saturate.
std::int64_t signed_bytes(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

// Each call goes to the core function of the same name. Without a core handle (before
// core_init, or after a failed one) those answer their own empty values.
class ProductionCore final : public DesktopCore {
 public:
  CoreInitView core_init(const std::string& default_root) override {
    api::CoreInit r = api::core_init(default_root, JsonOrder::document);
    // Kept, so that the window's events never wait for the core's lock.
    if (state::CoreHandlePtr core = state::core_slot_get()) {
      log::EventLogPtr started = core->with([](state::CoreState& s) { return s.event_log; });
      std::lock_guard lock(log_mu_);
      event_log_ = std::move(started);
    }
    CoreInitView v;
    v.device_id = std::move(r.device_id);
    v.error = std::move(r.error);
    v.config = std::move(r.config);
    v.consent_accepted = r.consent_accepted;
    if (!r.version.empty()) v.version = std::move(r.version);
    return v;
  }
  log::EventLogPtr event_log() override {
    std::lock_guard lock(log_mu_);
    return event_log_;
  }
  std::string core_takeover() override { return service::core_takeover(api::service_control()); }
  void core_shutdown(bool last_upload) override {
    api::core_shutdown_with(api::ShutdownOptions{.last_upload = last_upload});
  }

  CorePaths core_paths() override { return api::core_paths(); }
  store::ConfigDto core_config_get() override { return api::core_config_get(); }
  std::vector<catalogue::AppInfo> core_apps() override { return api::core_apps(); }
  std::vector<AppStatus> core_app_statuses(const std::vector<std::string>& ids) override {
    std::vector<AppStatus> out;
    for (auto& st : api::core_app_statuses(ids)) {
      out.push_back(AppStatus{std::move(st.app_id), std::move(st.version), st.running});
    }
    return out;
  }
  std::optional<install::InstallProgress> core_install_progress() override {
    return api::core_install_progress();
  }
  bool core_installing() override { return api::core_installing(); }
  CatalogueSummary core_catalogue() override {
    const api::PendingSummary p = api::core_catalogue();
    return CatalogueSummary{p.total, signed_bytes(p.pending), p.nothing_pending};
  }
  ServiceView core_service_state() override { return service_view(api::core_service_state()); }
  bool core_consent_accepted() override { return api::core_consent_accepted(); }
  std::vector<install::DepEntry> core_deps() override { return api::core_deps(); }
  std::vector<install::ManualModelInfo> core_manual_model_info() override {
    return api::core_manual_model_info();
  }
  void core_manifest_value(const std::function<void(const Json&)>& read) override {
    if (state::CoreHandlePtr core = state::core_slot_get()) {
      std::optional<catalogue::Catalogue> held;
      core->with([&](state::CoreState& s) { held = s.catalogue; });
      if (!held) return;
      // Only the models are made into values, and only once for each catalogue read: the poll
      // asks every 1.2 s, and the catalogue changes only when it is read again.
      if (!models_of_ || !models_of_->shares_data_with(*held)) {
        models_view_ = Json::object();
        if (auto models = held->value("models")) models_view_["models"] = std::move(*models);
        models_of_ = std::move(held);
      }
      read(models_view_);
    }
  }
  bool core_preparing() override { return api::service_control().preparing(); }
  std::optional<install::InstallOutcome> core_install_outcome() override {
    return api::core_install_outcome();
  }
  std::uint64_t core_pending_logs() override { return api::core_pending_logs(); }
  state::ManagerUpdateStatus core_manager_update_status() override {
    return api::core_manager_update_status();
  }
  // The drive list the data-root checks use, so the picker and the checks see the same drives.
  std::vector<store::VolumeInfo> list_volumes() override { return api::current_volumes(); }
  StorageView core_storage(bool force) override {
    const Json report = api::core_storage(force);
    note_core_error("storage", report, event_log());
    return storage_view(report);
  }
  MigrateView core_migrate() override {
    const Json report = api::core_migrate_state();
    note_core_error("migrate", report, event_log());
    return migrate_view(report);
  }
  VaroView core_varo_status() override { return varo_view(api::core_varo_result()); }
  std::string core_manager_gate() override { return api::core_manager_gate(); }
  std::string core_ban_status() override { return api::core_ban_status(); }
  KeyStatuses core_key_statuses() override { return key_statuses(api::core_key_status()); }
  PrecisionView core_precision() override { return precision_view(api::core_precision_advice()); }
  std::vector<ReuseRootRow> core_reuse_roots() override {
    return reuse_root_rows(api::core_reuse_root_list());
  }
  InstallStatusView core_install_status() override {
    return install_status_view(api::core_install_state());
  }
  void core_ui_seen() override { (void)api::core_ui_seen(); }
  bool core_refresh_manifest() override { return api::core_refresh_manifest(std::nullopt).ok; }
  std::optional<state::VaroResult> core_udp_check() override {
    return api::core_udp_check_result();
  }
  bool core_data_dirs() override { return api::core_data_dirs(); }
  std::uint64_t core_data_root_bytes() override { return api::core_data_root_bytes(); }
  CatalogueFetch core_fetch_catalogue() override {
    const api::PendingSummary p = api::core_fetch_catalogue();
    return CatalogueFetch{signed_bytes(p.total), signed_bytes(p.pending)};
  }
  std::string core_service_sync() override {
    return service::core_service_sync(api::service_control());
  }
  std::string core_prepare_now() override {
    return service::core_prepare_now(api::service_control());
  }
  std::optional<std::string> core_launch_app(const std::string& app_id) override {
    return api::core_launch_app(app_id);
  }
  CleanSpaceView core_clean_space() override {
    return clean_space_view(api::core_clean_space_report());
  }
  // The core's call answers nothing; the settings page does not use an answer either.
  std::string core_set_api_keys(const std::string& provider, const std::string& key) override {
    api::core_set_api_keys(provider, key);
    return {};
  }
  void core_config_set_jianying(const std::string& folder) override {
    api::core_config_set_jianying(folder);
  }
  // The desktop's one-argument form: one mode for every model, in memory until the save.
  void core_config_set_model_precision(const std::string& mode) override {
    if (state::CoreHandlePtr core = state::core_slot_get()) {
      core->with([&](state::CoreState& s) { s.store.set_precision_mode(mode); });
    }
  }
  bool core_config_save() override { return api::core_config_save(); }
  std::string core_pick_folder(const std::string& start) override {
    return api::core_pick_folder(start);
  }
  Result<std::string> core_svc_install() override {
    return service::core_svc_install(api::service_control());
  }
  Result<std::string> service_uninstall() override {
    return service::service_uninstall(api::service_control());
  }
  bool core_manager_update_apply() override { return api::core_manager_update_apply(); }
  SetDataRootView core_set_data_root(const std::string& target, bool move) override {
    return set_data_root_view(api::core_set_data_root_reply(target, move));
  }

  void open_path(const std::string& path) override {
    if (!open_target_allowed(path)) return;
    platform::SpawnOptions o;
    o.program = "xdg-open";
    o.args = {path};
    o.new_session = true;
    if (auto child = platform::spawn(o)) child->detach();  // a failure to start is ignored
  }

  void relaunch_self() override { start_restarted_self(); }

 private:
  // The catalogue the model values were made from (kept, so that its data stays the same
  // object while compared) and those values; the snapshots that ask run one after another.
  std::optional<catalogue::Catalogue> models_of_;
  Json models_view_;
  // The event log of the core core_init started.
  std::mutex log_mu_;
  log::EventLogPtr event_log_;
};

// The white space outside ASCII, in UTF-8: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool has_unicode_space(std::string_view t) {
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(t[i]);
    const auto b1 = static_cast<unsigned char>(t[i + 1]);
    if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return true;
    if (i + 2 >= t.size()) continue;
    const auto b2 = static_cast<unsigned char>(t[i + 2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return true;
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return true;
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return true;
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return true;
  }
  return false;
}

}  // namespace

bool open_target_allowed(std::string_view target) {
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!target.starts_with(scheme)) continue;
    if (target.size() == scheme.size()) return false;
    // White space or a control byte would let the handler read more than one address.
    if (std::any_of(target.begin(), target.end(), [&](char ch) {
          const auto c = static_cast<unsigned char>(ch);
          return control(c) || c == ' ';
        })) {
      return false;
    }
    return !has_unicode_space(target);
  }
  if (!target.starts_with('/')) return false;
  if (std::any_of(target.begin(), target.end(),
                  [&](char ch) { return control(static_cast<unsigned char>(ch)); })) {
    return false;
  }
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(target), ec);
}

void start_restarted_self() {
  auto exe = platform::current_exe_path();
  if (!exe) return;
  // --restart waits up to 20 s for the single-instance lock, so the new process goes on as
  // soon as this one has ended; no script sits in between.
  platform::SpawnOptions o;
  o.program = *exe;
  o.args = {"--restart"};
  o.new_session = true;
  if (auto child = platform::spawn(o)) child->detach();
}

std::unique_ptr<DesktopCore> make_production_core() { return std::make_unique<ProductionCore>(); }

}  // namespace zyv::desktop
