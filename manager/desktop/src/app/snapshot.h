// One complete picture of the core, the background service and the disk, collected off the
// UI thread once per poll and then shared read-only by everything the window draws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_core.h"
#include "app/readers.h"
#include "app/runtime.h"

namespace zyv::desktop {

struct ModelRow {
  std::string id;
  std::string version;
  std::string download_url;
  std::int64_t size = 0;
  std::int64_t file_count = 0;
  bool installed = false;
  bool manual = false;
  bool operator==(const ModelRow&) const = default;
};

struct StatusSnapshot {
  std::string data_root;
  store::ConfigDto config;
  bool consent_accepted = false;
  std::string manager_version = kManagerVersionText;
  std::vector<catalogue::AppInfo> apps;
  std::vector<AppStatus> app_statuses;
  std::vector<install::DepEntry> deps;
  std::vector<install::ManualModelInfo> manual_models;
  std::vector<ModelRow> models;
  std::uint64_t plan_total_bytes = 0;
  std::uint64_t plan_pending_bytes = 0;
  std::uint64_t plan_have_bytes = 0;
  bool plan_ready = false;
  bool installing = false;
  std::optional<install::InstallProgress> install_progress;
  std::optional<install::InstallOutcome> install_outcome;
  bool preparing = false;
  state::ManagerUpdateStatus manager_update;
  std::uint64_t pending_log_bytes = 0;
  ServiceView service;
  std::string activity_phase;
  std::string activity_detail;
  std::uint32_t activity_attempt = 0;
  std::optional<std::int64_t> activity_next_try;
  std::optional<std::uint64_t> activity_age_secs;
  std::vector<store::VolumeInfo> volumes;
  StorageView storage;
  MigrateView migrate;
  VaroView varo;
  std::string manager_gate;
  std::string ban_reason;
  KeyStatuses keys;
  PrecisionView precision;
};

// The rows of the catalogue's "models" array, sorted by id (stable); `deps` is the settings'
// dependency list that marks a model installed.
std::vector<ModelRow> model_rows(const Json& catalogue, const std::vector<install::DepEntry>& deps);

// The service's activity file as it reads, before its age is looked at; absent when the file
// is not a JSON object with a non-empty "detail" text.
struct ServiceActivity {
  std::string phase;
  std::string detail;
  std::uint32_t attempt = 0;
  std::optional<std::int64_t> next_try;
};
std::optional<ServiceActivity> parse_service_activity(const std::optional<std::string>& bytes);

// What collect_snapshot keeps from one call to the next: the files it reads, each read and
// parsed again only once it changed. Every call still builds the whole record, and works out
// anew what depends on the clock (the activity's age and the service's freshness).
struct SnapshotReaders {
  StampedFile<std::optional<ServiceActivity>> activity;
};

// Asks the core getters in their fixed order and reads the service's activity file; never
// fails. Blocks while the getters work: call it off the UI thread, one call at a time for a
// set of readers.
StatusSnapshot collect_snapshot(DesktopCore& core, const Clock& clock, SnapshotReaders& readers);
// The same with nothing kept from an earlier call.
StatusSnapshot collect_snapshot(DesktopCore& core, const Clock& clock);

}  // namespace zyv::desktop
