/*
 * Assembles the self-check report and hands it to the event log. selfcheck_snapshot derives the
 * two probe addresses from the store, gathers version facts, runs the checks and adds dependency
 * and sync data; selfcheck_thread wraps it for a background thread and logs the result. The sync
 * record is the only state shared between threads here, and it is reached through its two
 * accessors, which lock.
 */
#include "diag/selfcheck.h"

#include <mutex>

#include <fmt/format.h>

#include "app/service_files.h"
#include "diag/facts.h"
#include "install/deps.h"
#include "log/crash.h"
#include "service_protocol/service_json.h"
#include "util/json_io.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/text.h"

namespace zyv::diag {

namespace fs = std::filesystem;

namespace {

// Keeps the record beside the mutex that guards it. Readers and writers copy or replace the whole
// record under the lock, so a reader never sees the state of one update with the detail of
// another.
struct SyncCell {
  std::mutex mu;
  ServiceSyncStatus status;
};

SyncCell& sync_cell() {
  static SyncCell* cell = new SyncCell();  // read by detached threads until the very end
  return *cell;
}

fs::path service_files_dir() { return platform::machine_dir() / "service"; }

}  // namespace

ServiceSyncStatus service_sync_status() {
  SyncCell& c = sync_cell();
  std::lock_guard lk(c.mu);
  return c.status;
}

void set_service_sync_status(ServiceSyncStatus status) {
  SyncCell& c = sync_cell();
  std::lock_guard lk(c.mu);
  c.status = std::move(status);
}

// " site// " becomes "site/manifest.json", and "site/list.json/" becomes "site/list.json". The
// slashes have to go before the ".json" test, or the second form would not be recognised.
std::string selfcheck_manifest_url(const store::Store& store) {
  std::string site = platform::trim_unicode(store.config_str("website", store::kDefaultWebsite));
  while (!site.empty() && site.back() == '/') site.pop_back();
  if (site.ends_with(".json")) return site;
  return fmt::format("{}/manifest.json", site);
}

std::string selfcheck_upload_url(const store::Store& store) {
  return fmt::format("http://{}/zyv/log/upload",
                     store.config_str("log_endpoint", store::default_log_endpoint()));
}

// Does its work on the calling thread, including two HTTP probes one after the other, so an
// unreachable network can hold it for the sum of their time limits.
Json selfcheck_snapshot(const store::Store& store,
                        const std::optional<catalogue::Catalogue>& catalogue, std::string_view tag,
                        const CheckOptions& options) {
  const std::string manifest_url = selfcheck_manifest_url(store);
  const std::string upload_url = selfcheck_upload_url(store);

  std::string manifest_version;
  // Without a catalogue the version stays "", while its key is still written.
  if (catalogue) manifest_version = catalogue->str("version");
  Json extra = Json::object();
  extra["tag"] = std::string(tag);
  extra["manager_version"] = log::kManagerVersion;
  // The installed service's recorded version, and the one shipped beside this program.
  extra["service_version"] = service::read_deployed_service_version();
  extra["deployed_service_version"] = app::read_shipped_service_version();
  extra["service_home"] = service_files_dir().string();
  extra["device"] = store.device_id;
  extra["consent"] = store.consent;
  extra["layout_rev"] = store.layout_rev();
  extra["manifest_version"] = manifest_version;

  Json report = system_facts(store.root, extra);
  const auto checks =
      diag_checks(store.root, service_files_dir(), manifest_url, upload_url, options);
  Json items = Json::array();
  for (const auto& c : checks) items.push_back(check_item_json(c));
  // The line is built from the very items stored in the report, and before they are moved away, so
  // the two cannot disagree.
  const std::string line = make_checks_line(items);
  report["checks"] = std::move(items);
  report["checks_line"] = line;

  // Without a catalogue "deps" and "deps_status" are left out altogether, which differs from an
  // empty array, the sign of a catalogue that produced no entries.
  if (catalogue) {
    Json deps = Json::array();
    for (auto& d : install::deps_status_report(store, *catalogue)) deps.push_back(std::move(d));
    report["deps"] = std::move(deps);
    Json status = Json::array();
    for (const auto& d : install::dep_entries(store, catalogue)) {
      Json o = Json::object();
      o["installed"] = d.installed;
      o["name"] = d.name;
      o["version"] = d.version;
      status.push_back(std::move(o));
    }
    report["deps_status"] = std::move(status);
  }

  // One copy is taken so that all four fields come from the same update, even if the record is
  // replaced meanwhile.
  const ServiceSyncStatus sync = service_sync_status();
  Json s = Json::object();
  s["at"] = sync.at;
  s["detail"] = sync.detail;
  s["started_at"] = sync.started_at;
  s["state"] = sync.state;
  report["sync"] = std::move(s);
  return report;
}

// Taking its arguments by value lets the thread outlive the caller's objects. The line is also
// logged as a field of its own, readable without opening the full report. With a null event log
// the report is built and then dropped.
void selfcheck_thread(store::Store store, std::string tag,
                      std::optional<catalogue::Catalogue> catalogue, log::EventLogPtr event_log,
                      CheckOptions options) {
  const Json report = selfcheck_snapshot(store, catalogue, tag, options);
  const Json* line_value = util::json_member(report, "checks_line");
  const std::string line =
      line_value && line_value->is_string() ? line_value->get<std::string>() : std::string();
  if (event_log) {
    Json fields = Json::object();
    fields["tag"] = tag;
    fields["line"] = line;
    fields["report"] = report;
    event_log->event("diag", "selfcheck", fields);
  }
}

}  // namespace zyv::diag
