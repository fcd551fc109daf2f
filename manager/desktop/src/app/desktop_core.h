// Everything the desktop window asks of the core, behind one interface: one virtual per core
// function it calls. The window and its tests never reach the core another way, so a test
// plays the core in-process and the window code does not wait for every core function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/core/core_api.h"
#include "app/readers.h"
#include "catalogue/app_info.h"
#include "install/dep_entry.h"
#include "install/records.h"
#include "log/event_log.h"
#include "state/manager_update.h"
#include "state/varo_result.h"
#include "store/config_dto.h"
#include "store/volumes.h"
#include "util/json.h"
#include "zyv/error.h"

namespace zyv::desktop {

// The answer of a text function of the core while no core runs: the core's own text.
inline constexpr const char* kCoreNotInitialised = api::kNotInitialised;

// The folders of the running core; the window reads the root and the state folder. Empty
// without a core.
using CorePaths = api::CorePaths;

// One catalogue application's running state.
struct AppStatus {
  std::string app_id;
  std::string installed_version;  // the version recorded under the id; empty when none
  bool running = false;
};

// The download summary of the cached catalogue (all zero without one).
struct CatalogueSummary {
  std::uint64_t total_bytes = 0;
  std::int64_t pending_bytes = 0;
  bool nothing_pending = false;
};

// The record of one catalogue fetch started by the window.
struct CatalogueFetch {
  std::int64_t total_bytes = 0;
  std::int64_t pending_bytes = 0;
  bool operator==(const CatalogueFetch&) const = default;
};

// The background service's state as the core reports it.
struct ServiceView {
  std::string pending_version;
  std::string pending_stage;
  std::string version;
  std::string deployed_version;
  std::string deploy_dir;
  std::string manager_version;
  std::string sync_state;
  std::string sync_detail;
  std::int64_t sync_started_at = 0;
  bool installed = false;
  bool running = false;
  bool manager_running = false;
  bool needs_upgrade = false;
  bool syncing = false;
  bool operator==(const ServiceView&) const = default;
};

// The report's members, each read as its field's type (a missing or mistyped member gives
// that type's empty value).
ServiceView service_view(const Json& report);

// One measured folder of the storage report.
struct UsageEntry {
  std::string name;
  std::string path;
  std::int64_t bytes = 0;
  std::int64_t files = 0;
  bool exists = false;
  bool operator==(const UsageEntry&) const = default;
};

struct StorageView {
  std::string data_root;
  std::string pending_root;
  std::string drive;
  std::vector<UsageEntry> usage;
  std::string suggested_root;
  std::string error;
  std::int64_t free_bytes = 0;
  std::int64_t total_bytes = 0;
  std::int64_t used_bytes = 0;
  std::int64_t need_min_bytes = 0;
  bool custom = false;
  bool restart_needed = false;
  bool ok = false;
  bool operator==(const StorageView&) const = default;
};

StorageView storage_view(const Json& report);

// The data-root move's progress as the core reports it.
struct MigrateView {
  std::string current;
  std::string error;
  double percent = 0.0;
  std::int64_t copied = 0;
  std::int64_t total = 0;
  std::int64_t failed = 0;
  bool running = false;
  bool done = false;
  bool ok = false;
  bool operator==(const MigrateView&) const = default;
};

MigrateView migrate_view(const Json& report);

// The manager's own version.
inline constexpr const char* kManagerVersionText = "1.0.37";

// What the window needs of the core's start-up result.
struct CoreInitView {
  std::string device_id;
  std::string error;
  store::ConfigDto config;
  bool consent_accepted = false;
  std::string version = kManagerVersionText;
};

class DesktopCore {
 public:
  virtual ~DesktopCore() = default;

  // --- start-up and shutdown (the main thread, before and after the window) -----------------
  virtual CoreInitView core_init(const std::string& default_root) = 0;
  // The event log of the core this window started, where the window's own events go; none
  // before the core has started, or when it failed to (the window then logs nothing).
  virtual log::EventLogPtr event_log() = 0;
  // The take-over text of --takeover; failures only inside the text.
  virtual std::string core_takeover() = 0;
  // last_upload: a normal close (the window closed, SIGTERM, SIGINT, SIGHUP) runs the last log
  // upload, bounded; a restart or a new version does not.
  virtual void core_shutdown(bool last_upload) = 0;

  // --- what the status snapshot reads --------------------------------------------------------
  virtual CorePaths core_paths() = 0;
  virtual store::ConfigDto core_config_get() = 0;
  virtual std::vector<catalogue::AppInfo> core_apps() = 0;
  virtual std::vector<AppStatus> core_app_statuses(const std::vector<std::string>& ids) = 0;
  virtual std::optional<install::InstallProgress> core_install_progress() = 0;
  virtual bool core_installing() = 0;
  virtual CatalogueSummary core_catalogue() = 0;
  virtual ServiceView core_service_state() = 0;
  virtual bool core_consent_accepted() = 0;
  virtual std::vector<install::DepEntry> core_deps() = 0;
  virtual std::vector<install::ManualModelInfo> core_manual_model_info() = 0;
  // The cached catalogue as the core holds it, handed to `read` in place (neither copied nor
  // written out as text) while the core keeps it from changing; `read` must not call the core.
  // Without a catalogue `read` is not called.
  virtual void core_manifest_value(const std::function<void(const Json& catalogue)>& read) = 0;
  // The preparation flag of core_prepare_now, read without waiting.
  virtual bool core_preparing() = 0;
  virtual std::optional<install::InstallOutcome> core_install_outcome() = 0;
  virtual std::uint64_t core_pending_logs() = 0;
  virtual state::ManagerUpdateStatus core_manager_update_status() = 0;
  virtual std::vector<store::VolumeInfo> list_volumes() = 0;
  // The storage report, at most 20 s old unless `force`.
  virtual StorageView core_storage(bool force) = 0;
  virtual MigrateView core_migrate() = 0;
  // The last UDP self-test result; not present before the first.
  virtual VaroView core_varo_status() = 0;
  virtual std::string core_manager_gate() = 0;
  virtual std::string core_ban_status() = 0;
  virtual KeyStatuses core_key_statuses() = 0;
  virtual PrecisionView core_precision() = 0;

  // --- read once when the window's state is built -------------------------------------------
  virtual std::vector<ReuseRootRow> core_reuse_roots() = 0;
  virtual InstallStatusView core_install_status() = 0;

  // --- the poll loop ---------------------------------------------------------------------------
  virtual void core_ui_seen() = 0;
  // The ok flag of the ManifestResult (no source override: the desktop never passes one).
  virtual bool core_refresh_manifest() = 0;
  // The result of a UDP self-test; absent without a core.
  virtual std::optional<state::VaroResult> core_udp_check() = 0;
  // Whether the data root may be left on the drive picker.
  virtual bool core_data_dirs() = 0;
  // The bytes a move of the data root copies, counted as the core counts them for the move.
  virtual std::uint64_t core_data_root_bytes() = 0;

  // --- user actions ----------------------------------------------------------------------------
  virtual CatalogueFetch core_fetch_catalogue() = 0;
  virtual std::string core_service_sync() = 0;
  virtual std::string core_prepare_now() = 0;
  virtual std::optional<std::string> core_launch_app(const std::string& app_id) = 0;
  virtual CleanSpaceView core_clean_space() = 0;
  virtual std::string core_set_api_keys(const std::string& provider, const std::string& key) = 0;
  virtual void core_config_set_jianying(const std::string& folder) = 0;
  virtual void core_config_set_model_precision(const std::string& mode) = 0;
  virtual bool core_config_save() = 0;
  virtual std::string core_pick_folder(const std::string& start) = 0;
  // The install's success text, or its failure.
  virtual Result<std::string> core_svc_install() = 0;
  virtual Result<std::string> service_uninstall() = 0;
  virtual bool core_manager_update_apply() = 0;
  // The answer of a data-root switch or move.
  virtual SetDataRootView core_set_data_root(const std::string& target, bool move) = 0;

  // --- the system ------------------------------------------------------------------------------
  // Opens a folder, file or address with the desktop's default handler; does not wait.
  virtual void open_path(const std::string& path) = 0;
  // Starts this program again, detached, with --restart (whose lock wait lets the current
  // process end first); the caller then exits through the one exit path.
  virtual void relaunch_self() = 0;
};

// What open_path may hand to the desktop's handler: an http:// or https:// address without
// white space or control characters, or an existing absolute path without control characters.
// Anything else (other schemes, relative paths, option-like texts) is refused.
bool open_target_allowed(std::string_view target);

// The production binding: every call goes to the core function of that name (or, for the
// few the core has in another form, to the same operation); before core_init each answers
// what the core answers without a handle.
std::unique_ptr<DesktopCore> make_production_core();

// This program again, detached, with --restart (whose lock wait lets the current process end
// first). A failure to start is not reported: what the caller recorded holds for the next start.
void start_restarted_self();

}  // namespace zyv::desktop
