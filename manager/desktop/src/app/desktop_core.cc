#include "app/desktop_core.h"

#include <algorithm>
#include <filesystem>

#include "zyv/platform/process.h"
#include "zyv/platform/system.h"

namespace zyv::desktop {

namespace {

// The core API is reached here once it exists; until then every call answers what the core
// answers before core_init: empty, false, zero, or the not-initialised message.
class ProductionCore final : public DesktopCore {
 public:
  CoreInitView core_init(const std::string&) override {
    CoreInitView v;
    v.error = kCoreNotInitialised;
    return v;
  }
  std::string core_takeover() override { return kCoreNotInitialised; }
  void core_shutdown() override {}

  CorePaths core_paths() override { return {}; }
  store::ConfigDto core_config_get() override { return {}; }
  std::vector<catalogue::AppInfo> core_apps() override { return {}; }
  std::vector<AppStatus> core_app_statuses(const std::vector<std::string>& ids) override {
    std::vector<AppStatus> out;
    for (const auto& id : ids) out.push_back(AppStatus{id, {}, false});
    return out;
  }
  std::optional<install::InstallProgress> core_install_progress() override { return {}; }
  bool core_installing() override { return false; }
  CatalogueSummary core_catalogue() override { return {}; }
  std::string core_service_state_json() override { return {}; }
  bool core_consent_accepted() override { return false; }
  std::vector<install::DepEntry> core_deps() override { return {}; }
  std::vector<install::ManualModelInfo> core_manual_model_info() override { return {}; }
  std::string core_manifest_value() override { return {}; }
  bool core_preparing() override { return false; }
  std::optional<install::InstallOutcome> core_install_outcome() override { return {}; }
  std::uint64_t core_pending_logs() override { return 0; }
  state::ManagerUpdateStatus core_manager_update_status() override { return {}; }
  std::vector<store::VolumeInfo> list_volumes() override { return store::list_volumes(); }
  std::string core_storage_json(bool) override { return {}; }
  std::string core_migrate_json() override { return {}; }
  std::string core_varo_status() override { return {}; }
  std::string core_manager_gate() override { return {}; }
  std::string core_ban_status() override { return {}; }
  std::string core_keys_json() override { return {}; }
  std::string core_precision_json() override { return {}; }
  std::string core_reuse_roots() override { return {}; }
  std::string core_install_status() override { return {}; }
  void core_ui_seen() override {}
  bool core_refresh_manifest() override { return false; }
  std::string core_udp_check() override { return {}; }
  bool core_data_dirs() override { return false; }
  std::uint64_t core_data_root_bytes() override { return 0; }
  CatalogueFetch core_fetch_catalogue() override { return {}; }
  std::string core_service_sync() override { return kCoreNotInitialised; }
  std::string core_prepare_now() override { return kCoreNotInitialised; }
  std::optional<std::string> core_launch_app(const std::string&) override {
    return std::string(kCoreNotInitialised);
  }
  std::string core_clean_space() override { return {}; }
  std::string core_set_api_keys(const std::string&, const std::string&) override {
    return kCoreNotInitialised;
  }
  void core_config_set_jianying(const std::string&) override {}
  void core_config_set_model_precision(const std::string&) override {}
  bool core_config_save() override { return false; }
  std::string core_pick_folder(const std::string&) override { return {}; }
  std::string core_svc_install() override { return kCoreNotInitialised; }
  Result<std::string> service_uninstall() override {
    return std::unexpected(Error(kCoreNotInitialised));
  }
  bool core_manager_update_apply() override { return false; }
  std::string core_set_data_root(const std::string&, bool) override { return {}; }

  void open_path(const std::string& path) override {
    if (!open_target_allowed(path)) return;
    platform::SpawnOptions o;
    o.program = "xdg-open";
    o.args = {path};
    o.new_session = true;
    if (auto child = platform::spawn(o)) child->detach();  // a failure to start is ignored
  }

  void relaunch_self() override {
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

std::unique_ptr<DesktopCore> make_production_core() { return std::make_unique<ProductionCore>(); }

}  // namespace zyv::desktop
