/*
 * Measures how the data root's space is used and what its drive has left, and serves the window's
 * other storage requests. A report starts from a clone of the core's store, walks the folders,
 * sums them into five usage lines and adds the drive's figures and the root named in the bootstrap
 * file. The plain request keeps its result on the core for a short time, since walking the folders
 * is slow. The remaining functions clean remote staging, list data roots that could be reused, and
 * write the time the window was last seen. Where a report needs a core and there is none, it
 * answers with "ok" false.
 */
#include "api/core/storage.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "state/core_state.h"
#include "store/store.h"
#include "util/files.h"
#include "zyv/platform/fs.h"

namespace zyv::api {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// The clock is copied out and called outside the core. Both the stored time and the age test must
// come from here, as times of two different clocks cannot be compared.
std::chrono::steady_clock::time_point now(const state::CoreHandlePtr& core) {
  auto clock = core->with([](state::CoreState& s) { return s.storage_clock; });
  return clock ? clock() : std::chrono::steady_clock::now();
}

OJson not_ready() {
  OJson r = OJson::object();
  r["ok"] = false;
  r["error"] = kCoreNotReady;
  return r;
}

// A folder entry that is not a link.
bool real_folder(const fs::path& p) {
  const auto s = platform::link_status(p);
  return s && s->dir;
}

// Folds many folders into one usage line, with their names in the path text: for "a@1" and "b@2"
// the base is followed by "（a@1 / b@2）". The line counts as existing only if there is at least one
// name.
UsageEntry sum_entry(std::string name, const fs::path& base, const std::vector<UsageEntry>& parts,
                     const std::vector<std::string>& names) {
  UsageEntry e;
  e.name = std::move(name);
  e.path = names.empty() ? base.string()
                         : fmt::format("{}（{}）", base.string(), fmt::join(names, " / "));
  for (const auto& p : parts) {
    e.bytes += p.bytes;
    e.files += p.files;
  }
  e.exists = !names.empty();
  return e;
}

// Keeps folders that are not dependencies out of that line. "models", for one, has a line of its
// own, and counting it here as well would add its bytes to the total twice. The comparison is
// exact, including case.
bool excluded_from_deps(const std::string& name) {
  static const char* kNames[] = {"logs",   "state",  "models",  "status",
                                 "config", "zyvtmp", ".zyvtmp", "downloads"};
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const char* n) { return name == n; });
}

}  // namespace

std::string report_text(const Json& value) {
  return value.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::string core_storage_json(bool force) { return report_text(core_storage(force)); }

Json core_storage(bool force) {
  auto core = state::core_slot_get();
  if (!core) return not_ready();
  // The cache belongs to the handle: a report never outlives the data root it measured.
  if (!force) {
    auto cached = core->with([](state::CoreState& s) { return s.storage_report; });
    // The age is cut to whole seconds: 19.9 s counts as 19 and is served from the cache, 20.0 s is
    // measured again.
    if (cached &&
        std::chrono::duration_cast<std::chrono::seconds>(now(core) - cached->at).count() < 20) {
      return std::move(cached->value);
    }
  }
  // Measured outside the core, so two callers at once may both do the work; the later one's report
  // stays. The time is taken afterwards, so a slow measurement does not use up its own 20 seconds.
  Json fresh = storage_report_of(core);
  const auto at = now(core);
  core->with([&](state::CoreState& s) { s.storage_report = state::StorageReport{fresh, at}; });
  return fresh;
}

// Neither reads nor replaces the cached report.
std::string storage_report() {
  auto core = state::core_slot_get();
  if (!core) return report_text(not_ready());
  return report_text(storage_report_of(core));
}

// Expects a non-null core. The clone fixes the paths for the whole measurement, and the walks do
// not hold up other users of the core.
Json storage_report_of(const state::CoreHandlePtr& core) {
  const store::Store st = core->with([](state::CoreState& s) { return s.store.clone(); });
  const auto volumes = current_volumes(*core);
  const auto drive = drive_of(st.root, volumes);

  std::vector<UsageEntry> apps;
  std::vector<std::string> app_names;
  {
    std::error_code ec;
    for (fs::directory_iterator it(st.group_root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = util::utf8_lossy(it->path().filename().string());
      // An "@" in the name marks an app folder here. Links are passed over, so what they point to
      // is not added to this root's usage.
      if (name.find('@') == std::string::npos || !real_folder(it->path())) continue;
      apps.push_back(folder_usage(it->path(), name));
      app_names.push_back(name);
    }
  }
  std::vector<UsageEntry> others;
  std::vector<std::string> other_names;
  {
    std::error_code ec;
    // The counterpart of the walk above: it takes the real folders of the root without "@" that
    // are not excluded. If the listing fails, the loop ends and the report goes on with what was
    // found.
    for (fs::directory_iterator it(st.root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = util::utf8_lossy(it->path().filename().string());
      if (name.find('@') != std::string::npos || excluded_from_deps(name) ||
          !real_folder(it->path()))
        continue;
      UsageEntry u = folder_usage(it->path(), name);
      // Folders without content are left out, so they neither show up in the names nor make the
      // line exist.
      if (u.bytes < 1) continue;
      others.push_back(std::move(u));
      other_names.push_back(name);
    }
    // Directory order is not fixed; sorting keeps the text the same between reports. The entries
    // need no sorting, as they are only added up.
    std::sort(other_names.begin(), other_names.end());
  }

  std::vector<UsageEntry> usage = {
      sum_entry("应用", st.group_root, apps, app_names),
      sum_entry("依赖", st.root, others, other_names),
      folder_usage(st.root / "models", "模型"),
      folder_usage(st.downloads_dir, "下载缓存"),
      folder_usage(st.logs_dir, "日志"),
  };
  std::uint64_t used = 0;
  OJson usage_json = OJson::array();
  for (const auto& u : usage) {
    used += u.bytes;
    usage_json.push_back(cache_entry_json(u));
  }

  // The bootstrap file is read once for the three members it decides.
  const auto pending = store::read_location_data_root();
  OJson r = OJson::object();
  r["ok"] = true;
  r["data_root"] = st.root.string();
  // True as soon as the bootstrap file names a root, even the one in use. A restart is needed only
  // when that root differs from the running one.
  r["custom"] = pending.has_value();
  r["pending_root"] = pending.value_or("");
  r["restart_needed"] = pending.has_value() && !same_path(*pending, st.root);
  r["bootstrap_path"] = store::location_json_path().string();
  // When no drive matches the root, the letter is empty and the sizes are 0, so a 0 here need not
  // mean a full drive.
  r["drive"] = drive ? drive->letter : std::string();
  r["free_bytes"] = drive ? drive->free_bytes : 0;
  r["total_bytes"] = drive ? drive->total_bytes : 0;
  r["used_bytes"] = used;
  r["usage"] = std::move(usage_json);
  r["need_min_bytes"] = kNeedMinBytes;
  r["suggested_root"] = suggest_data_root(volumes);  // the drive list is read once
  r["human_used"] = store::human_size(used);
  r["human_free"] = drive ? store::human_size(drive->free_bytes) : std::string();
  return r;
}

OJson cache_entry_json(const UsageEntry& e) {
  OJson o = OJson::object();
  o["name"] = e.name;
  o["path"] = e.path;
  o["bytes"] = e.bytes;
  o["files"] = e.files;
  o["exists"] = e.exists;
  return o;
}

std::string core_clean_space() { return report_text(core_clean_space_report()); }

Json core_clean_space_report() {
  auto core = state::core_slot_get();
  if (!core) return not_ready();
  const fs::path root = core->with([](state::CoreState& s) { return s.store.root; });
  const store::StagingCleanReport rep = store::remove_remote_staging(root);
  OJson r = OJson::object();
  // Depends on the error text alone: items that were blocked are counted but do not turn "ok" to
  // false.
  r["ok"] = rep.error.empty();
  r["freed"] = rep.freed;
  r["blocked"] = rep.blocked;
  r["removed"] = rep.removed;
  r["kept"] = rep.kept;
  r["error"] = rep.error;
  return r;
}

std::string reuse_root_json(const std::vector<store::DataRootCandidate>& candidates) {
  return report_text(reuse_root_list(candidates));
}

Json reuse_root_list(const std::vector<store::DataRootCandidate>& candidates) {
  // Building the list can throw, for instance when memory runs out. The caller then gets an empty
  // array instead of part of the list.
  try {
    OJson a = OJson::array();
    for (const auto& c : candidates) {
      OJson o = OJson::object();
      o["path"] = c.path;
      o["bytes"] = c.bytes;
      o["files"] = c.files;
      o["layout_rev"] = c.layout;
      a.push_back(std::move(o));
    }
    return a;
  } catch (const std::exception&) {
    return OJson::array();
  }
}

std::string core_reuse_roots() { return report_text(core_reuse_root_list()); }

Json core_reuse_root_list() {
  return reuse_root_list(store::find_existing_data_roots(current_volumes()));
}

// True says that there was a core to write for; the result of the write itself is dropped.
bool core_ui_seen() {
  auto core = state::core_slot_get();
  if (!core) return false;
  const fs::path state_dir = core->with([](state::CoreState& s) { return s.store.state_dir; });
  (void)write_ui_last_seen(state_dir);
  return true;
}

Result<void> write_ui_last_seen(const fs::path& state_dir) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A system clock set before 1970 gives a negative count, which is written as 0 so that the file
  // holds digits only.
  const std::string digits = std::to_string(secs < 0 ? 0 : secs);
  if (auto r = util::write_file_atomic(state_dir / "ui_last_seen", digits); !r) {
    return fail(r.error().full());
  }
  return {};
}

}  // namespace zyv::api
