/*
 * Collects everything the window shows into one StatusSnapshot and turns loosely typed JSON into
 * typed views. collect_snapshot asks the core for each part, adds the service's activity file, and
 * then derives the model rows and plan figures from what it has read. Order matters in two places:
 * the configuration must be read before the model rows, and the activity stamp before the service
 * state it may correct. The service, storage and migration parsers stand apart from that path and
 * share one table-driven reader.
 */
#include "app/snapshot.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <variant>

#include "install/install_item.h"
#include "util/files.h"
#include "util/json_io.h"
#include "util/version.h"

namespace zyv::desktop {

namespace fs = std::filesystem;

namespace {

// How long ago a file of this stamp was written; absent when that lies in the future.
std::optional<std::chrono::nanoseconds> age_of(const FileStamp& stamp, const Clock& clock) {
  // A nanosecond stamp does not convert implicitly to a coarser system clock, so the cast brings
  // both times to the clock's own unit before the subtraction.
  const auto written = std::chrono::time_point_cast<Clock::Wall::duration>(
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(stamp.written_ns)));
  const auto elapsed = clock.wall_now() - written;
  // Callers treat a missing age as unusable, so a file stamped ahead of the clock never counts as
  // recent.
  if (elapsed < Clock::Wall::duration::zero()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

// The age counts from the file's write time, not from anything written inside the file.
struct Activity {
  std::string phase, detail;
  std::uint32_t attempt = 0;
  std::optional<std::int64_t> next_try;
  std::uint64_t age_secs = 0;
};

// The activity as the snapshot takes it, by its age now.
std::optional<Activity> take_activity(const ServiceActivity& read, const FileStamp& stamp,
                                      const Clock& clock) {
  auto age = age_of(stamp, clock);
  if (!age) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*age).count();
  // Fractions were cut off above, so 1800.9 seconds still passes and 1801 is the first age
  // refused.
  if (secs > 1800) return std::nullopt;
  // A stale "downloaded" claim of a version this manager already is (or is newer than).
  if (read.detail.find("已下好") != std::string::npos) {
    // The claim is kept when the detail holds no readable version, or when this manager is older
    // than the version named.
    if (auto version = util::version_parts(read.detail);
        version && !install::manager_older_than(*version)) {
      return std::nullopt;
    }
  }
  // The cast cannot wrap, because age_of refuses negative ages.
  return Activity{read.phase, read.detail, read.attempt, read.next_try,
                  static_cast<std::uint64_t>(secs)};
}

// One member of a JSON report and the view field it fills, read as the field's type (a
// missing or mistyped member gives that type's empty value).
template <class View>
struct JsonMember {
  std::string_view key;
  // The alternative held decides which read_member overload runs. A field of another type needs
  // both an alternative here and an overload below.
  std::variant<std::string View::*, std::int64_t View::*, double View::*, bool View::*> field;
};

// A report handed over as a value reads as its text did.
void read_member(const Json& v, std::string_view key, std::string& to) {
  to = json_writer_text(json_text(v, key));
}
void read_member(const Json& v, std::string_view key, std::int64_t& to) { to = json_int(v, key); }
void read_member(const Json& v, std::string_view key, double& to) { to = json_number(v, key); }
void read_member(const Json& v, std::string_view key, bool& to) { to = json_flag(v, key); }

template <class View>
View read_members(const Json& v, std::initializer_list<JsonMember<View>> members) {
  // Fields that the member list does not name keep the defaults of the view type.
  View out;
  for (const auto& m : members) {
    std::visit([&](auto field) { read_member(v, m.key, out.*field); }, m.field);
  }
  return out;
}

}  // namespace

// Gives nothing for an absent file, invalid JSON, a value that is not an object, or an empty
// detail. The other members are optional and never cause a refusal.
std::optional<ServiceActivity> parse_service_activity(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  auto v = util::parse_json_strict(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  ServiceActivity a;
  a.detail = json_text(*v, "detail");
  if (a.detail.empty()) return std::nullopt;
  a.phase = json_text(*v, "phase");
  const std::int64_t attempt = json_int(*v, "attempt");
  // Out-of-range counts become 0. A bare cast would wrap instead, turning -1 into 4294967295 and
  // 4294967297 into 1.
  a.attempt = attempt > 0 && attempt <= UINT32_MAX ? static_cast<std::uint32_t>(attempt) : 0;
  a.next_try = json_int_opt(*v, "next_try");
  return a;
}

ServiceView service_view(const Json& v) {
  using S = ServiceView;
  // The keys are plain strings beside the member pointers, so renaming a field does not change the
  // key that is read.
  return read_members<S>(v, {{"pending_version", &S::pending_version},
                             {"pending_stage", &S::pending_stage},
                             {"version", &S::version},
                             {"deployed_version", &S::deployed_version},
                             {"deploy_dir", &S::deploy_dir},
                             {"manager_version", &S::manager_version},
                             {"sync_state", &S::sync_state},
                             {"sync_detail", &S::sync_detail},
                             {"sync_started_at", &S::sync_started_at},
                             {"installed", &S::installed},
                             {"running", &S::running},
                             {"manager_running", &S::manager_running},
                             {"needs_upgrade", &S::needs_upgrade},
                             {"syncing", &S::syncing}});
}

StorageView storage_view(const Json& v) {
  using S = StorageView;
  S s = read_members<S>(v, {{"data_root", &S::data_root},
                            {"pending_root", &S::pending_root},
                            {"drive", &S::drive},
                            {"suggested_root", &S::suggested_root},
                            {"error", &S::error},
                            {"free_bytes", &S::free_bytes},
                            {"total_bytes", &S::total_bytes},
                            {"used_bytes", &S::used_bytes},
                            {"need_min_bytes", &S::need_min_bytes},
                            {"custom", &S::custom},
                            {"restart_needed", &S::restart_needed},
                            {"ok", &S::ok}});
  if (v.is_object()) {
    if (auto it = v.find("usage"); it != v.end() && it->is_array()) {
      using U = UsageEntry;
      // Entries are not filtered: usage gets one row for each element of the array, in the same
      // order.
      for (const Json& e : *it) {
        s.usage.push_back(read_members<U>(e, {{"name", &U::name},
                                              {"path", &U::path},
                                              {"bytes", &U::bytes},
                                              {"files", &U::files},
                                              {"exists", &U::exists}}));
      }
    }
  }
  return s;
}

MigrateView migrate_view(const Json& v) {
  using M = MigrateView;
  return read_members<M>(v, {{"current", &M::current},
                             {"error", &M::error},
                             {"percent", &M::percent},
                             {"copied", &M::copied},
                             {"total", &M::total},
                             {"failed", &M::failed},
                             {"running", &M::running},
                             {"done", &M::done},
                             {"ok", &M::ok}});
}

// Builds one row per usable catalogue model, sorted by id, with the installed mark taken from
// deps. A catalogue without a "models" array gives no rows.
std::vector<ModelRow> model_rows(const Json& catalogue,
                                 const std::vector<install::DepEntry>& deps) {
  std::vector<ModelRow> rows;
  if (!catalogue.is_object()) return rows;
  auto models = catalogue.find("models");
  if (models == catalogue.end() || !models->is_array()) return rows;
  for (const Json& e : *models) {
    if (!e.is_object()) continue;
    ModelRow row;
    // The name stands in only when id is missing or not a string. An id that is an empty string
    // does not fall back, and the row is dropped below.
    if (auto id = e.find("id"); id != e.end() && id->is_string()) {
      row.id = id->get<std::string>();
    } else {
      row.id = json_text(e, "name");
    }
    if (row.id.empty()) continue;
    row.size = json_int(e, "size");
    std::vector<const Json*> files;
    // Iterating an object yields its values, so a list of files and a map of files are counted
    // alike. The pointers refer into catalogue and are used only within this pass.
    if (auto f = e.find("files"); f != e.end() && (f->is_array() || f->is_object())) {
      for (const Json& entry : *f) files.push_back(&entry);
    }
    row.file_count = static_cast<std::int64_t>(files.size());
    // The model's own size wins. Without one, files of 300 and 200 bytes give 500.
    if (row.size == 0) {
      for (const Json* f : files) row.size += json_int(*f, "size");
    }
    // Only the presence of "url" is tested, so even a null value keeps the row from being manual.
    row.manual = row.file_count == 0 && !e.contains("url");
    // Dependencies name models with this prefix: id "abc" matches only the entry "model:abc". No
    // matching entry means not installed.
    const std::string dep_name = "model:" + row.id;
    row.installed = std::any_of(deps.begin(), deps.end(), [&](const install::DepEntry& d) {
      return d.name == dep_name && d.installed;
    });
    if (auto ver = e.find("version"); ver != e.end() && ver->is_string()) {
      row.version = ver->get<std::string>();
    } else {
      row.version = "1.0";
    }
    row.download_url = json_text(e, "download_url");
    rows.push_back(std::move(row));
  }
  // Rows with the same id are both kept, in catalogue order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ModelRow& a, const ModelRow& b) { return a.id < b.id; });
  return rows;
}

// The readers live for this one call, so nothing they hold carries over to the next snapshot.
StatusSnapshot collect_snapshot(DesktopCore& core, const Clock& clock) {
  SnapshotReaders fresh;
  return collect_snapshot(core, clock, fresh);
}

StatusSnapshot collect_snapshot(DesktopCore& core, const Clock& clock, SnapshotReaders& readers) {
  StatusSnapshot s;
  const CorePaths paths = core.core_paths();
  s.data_root = paths.root;
  // Read early because the model rows further down take their installed marks from s.config.deps.
  s.config = core.core_config_get();
  s.apps = core.core_apps();
  // With no apps the core is not asked for statuses, and app_statuses stays empty.
  if (!s.apps.empty()) {
    std::vector<std::string> ids;
    ids.reserve(s.apps.size());
    for (const auto& a : s.apps) ids.push_back(a.id);
    s.app_statuses = core.core_app_statuses(ids);
  }
  s.install_progress = core.core_install_progress();
  s.installing = core.core_installing();
  const CatalogueSummary summary = core.core_catalogue();

  // Without a state folder there is no activity file to read (not the working folder's).
  std::optional<FileStamp> activity_stamp;
  if (!paths.state.empty()) {
    const auto seen = readers.activity.read(fs::path(paths.state) / "service_activity.json",
                                            parse_service_activity);
    // Kept even when the content is unreadable or too old to show, because the running check below
    // needs only the write time.
    activity_stamp = seen.stamp;
    if (seen.value && *seen.value) {
      // When the activity is refused, the snapshot's activity fields keep their defaults.
      if (auto a = take_activity(**seen.value, *seen.stamp, clock)) {
        s.activity_detail = std::move(a->detail);
        s.activity_phase = std::move(a->phase);
        s.activity_attempt = a->attempt;
        s.activity_next_try = a->next_try;
        s.activity_age_secs = a->age_secs;
      }
    }
  }

  s.service = core.core_service_state();
  // This correction only ever turns the flags on; a service reported as running is left alone. Its
  // limit is wider than the display limit: a file 45 minutes old shows no activity but still marks
  // the service as running.
  if (!s.service.running && activity_stamp) {
    // A service that wrote its activity within the hour is installed and running, whatever
    // the service registry says.
    if (auto age = age_of(*activity_stamp, clock); age && *age < std::chrono::seconds(3600)) {
      s.service.running = true;
      s.service.installed = true;
    }
  }
  s.manager_version = kManagerVersionText;
  s.consent_accepted = core.core_consent_accepted();
  s.deps = core.core_deps();
  s.manual_models = core.core_manual_model_info();

  // The callback writes into s by reference, so it has to run before this function returns. If it
  // is not called, models stays empty.
  core.core_manifest_value(
      [&](const Json& catalogue) { s.models = model_rows(catalogue, s.config.deps); });

  s.plan_total_bytes = summary.total_bytes;
  // The total is capped at INT64_MAX so that the signed subtraction below cannot start from a
  // wrapped, negative number. plan_total_bytes keeps the uncapped value.
  const std::int64_t total = summary.total_bytes > static_cast<std::uint64_t>(INT64_MAX)
                                 ? INT64_MAX
                                 : static_cast<std::int64_t>(summary.total_bytes);
  const std::int64_t pending = summary.pending_bytes;
  // With a total of 1000, 300 pending gives 700 and 1200 pending gives 0. A negative pending
  // figure counts as the whole total, and the pending bytes below then read 0.
  const std::int64_t have = pending < 0 ? total : (total > pending ? total - pending : 0);
  s.plan_have_bytes = have > 0 ? static_cast<std::uint64_t>(have) : 0;
  s.plan_pending_bytes = pending > 0 ? static_cast<std::uint64_t>(pending) : 0;
  // Taken from the summary's own flag, not worked out from the byte counts. machine_ok depends on
  // it.
  s.plan_ready = summary.nothing_pending;

  // Each value comes from a separate call with no lock held across them here, so the parts of one
  // snapshot may stem from slightly different moments.
  s.preparing = core.core_preparing();
  s.install_outcome = core.core_install_outcome();
  s.pending_log_bytes = core.core_pending_logs();
  s.manager_update = core.core_manager_update_status();
  s.volumes = core.list_volumes();
  s.storage = core.core_storage(false);
  s.migrate = core.core_migrate();
  s.varo = core.core_varo_status();
  s.manager_gate = core.core_manager_gate();
  s.ban_reason = core.core_ban_status();
  s.keys = core.core_key_statuses();
  s.precision = core.core_precision();
  return s;
}

}  // namespace zyv::desktop
