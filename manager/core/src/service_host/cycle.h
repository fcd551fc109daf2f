// One update cycle of the service: a staged manager update (pending.json) first, then the
// catalogue, a first applications pass, and either the manager's pre-download or the runtime
// environment, a second applications pass, the models and the layout revision. Every end
// leaves a phase in service_activity.json.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "download/engine.h"
#include "download/progress.h"
#include "install/context.h"
#include "install/place.h"
#include "install/records.h"
#include "log/event_log.h"
#include "selfupdate/context.h"
#include "service_protocol/pending.h"
#include "store/store.h"
#include "util/files.h"
#include "util/json.h"
#include "zyv/platform/proc_table.h"

namespace zyv::install {
class AppPrograms;
}

namespace zyv::service {

// The download times and limits of a cycle's installs and manager download, the installs'
// own, and how often a running install writes service_activity.json again; the real values
// unless a test shortens them.
struct CycleTimings {
  download::EngineConfig engine{};
  download::ProgressTimings progress{};
  install::InstallConfig install{};
  std::chrono::milliseconds activity_refresh{10000};
};

// The services of other modules that a cycle calls, held by the service host's context
// (ServiceContext); tests hold their own.
struct CycleServices {
  // The running processes.
  std::function<std::vector<platform::ProcEntry>()> process_table;
  // The running programs under a folder.
  std::function<std::vector<std::string>(const std::filesystem::path&)> running_exes_in;
  // The manager program in a staging folder ("zyvdesk" or "zyv_manager"), if any.
  std::function<std::optional<std::string>(const std::filesystem::path&)> find_manager_exe;
  // The catalogue's manager version when it is newer than this build.
  std::function<std::optional<std::string>(const std::optional<catalogue::Catalogue>&)>
      manifest_manager_version;
  // Downloads and stages the manager (a file set with the context's times); true when a
  // package with a manager program is staged.
  std::function<bool(selfupdate::ManagerUpdateContext&)> manager_update_download;
  // The runtime-environment job body (clears the job flag, records the outcome).
  std::function<void(install::InstallContext&)> run_deps_job;
  // The catalogue.
  std::function<Result<catalogue::Catalogue>(const store::Store&)> fetch_manifest;
  CycleTimings timings{};
  // The host's event log, which the cycle's installs and manager download write to; set by
  // the host (a test sets its own) before the first cycle.
  log::EventLogPtr events;
};

// The real ones, with the product's timings.
CycleServices default_cycle_services();

// read_pending_update with the cycle's find_manager_exe.
std::optional<PendingUpdate> read_pending_update(const CycleServices& services,
                                                 const store::Store& store);
void check_staged_update(const CycleServices& services, const store::Store& store);

// Whether a running process is named `exe` (process_name_matches: its program file name, or
// the kernel's short name, as a "#!" script shows; letter case ignored), or, when `exe` ends
// with ".exe", named that without it (the system's own programs lose ".exe" here).
bool is_process_running(const CycleServices& services, std::string_view exe);
// The same question to a process table read before (a pass reads it once for all entries).
bool runs_program(const platform::ProcessIndex& processes, std::string_view exe);

// The host's stop as the cycle sees it: set once the service is asked to stop.
using CycleStop = std::shared_ptr<const std::atomic<bool>>;

// The detail of the "idle" record a stopped cycle leaves.
inline constexpr std::string_view kStoppedDetail = "后台服务已停下，下次启动接着准备";

// One cycle. A stop reaches its downloads (every core of the cycle carries it) and ends the
// cycle at the next step: the activity record is left "idle" with kStoppedDetail, the progress
// file as the last download wrote it, and what was downloaded stays for the next cycle.
void update_cycle(const CycleServices& services, const store::Store& store,
                  const CycleStop& stop = nullptr);

// --- the installing passes ---------------------------------------------------------------
// The applications it installed; `tried`, when given, is set when it started any install.
// `programs`, when given, is what the caller already found of the applications' programs,
// good until the pass's first install.
std::vector<std::string> apps_pass(const CycleServices& services, const store::Store& store,
                                   const catalogue::Catalogue& catalogue,
                                   const CycleStop& stop = nullptr, bool* tried = nullptr,
                                   const install::AppPrograms* programs = nullptr);
// The catalogue's models that are not in place; `files`, when given, answers for their folders.
std::vector<install::InstallUnit> catalogue_models(const store::Store& store,
                                                   const catalogue::Catalogue& catalogue,
                                                   const install::ModelFiles* files = nullptr);
install::InstallOutcome models_pass(install::InstallContext& ctx);
void progress_model_start(install::InstallContext& ctx, std::string_view label,
                          std::uint64_t count);
void progress_model_done(install::InstallContext& ctx, std::uint64_t finished);
bool write_layout_rev(const store::Store& store, std::int64_t rev);

}  // namespace zyv::service
