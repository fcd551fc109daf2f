/*
 * Keeps the staged-update marker: builds its text, parses it, and decides whether it still
 * announces something worth switching to. Reading is done in two passes, a plain read for the
 * common case and a second judgement under the file's lock before anything is deleted. Both passes
 * use the same verdict function, so they apply identical rules.
 */
#include "service_protocol/pending.h"

#include <fmt/format.h>

#include "log/crash.h"
#include "log/event_log.h"
#include "service_protocol/activity_record.h"
#include "util/json.h"
#include "util/json_io.h"
#include "util/version.h"

namespace zyv::service {
namespace fs = std::filesystem;

fs::path pending_update_path(const store::Store& store) {
  return store.root / "updates" / "pending.json";
}

Result<void> change_pending_update(
    const store::Store& store,
    const std::function<util::FileChange(const std::optional<std::string>& now)>& change) {
  return util::change_shared_file(pending_update_path(store), change);
}

std::string pending_marker_text(std::string_view version, std::string_view stage_dir) {
  Json marker = Json::object();
  marker["at"] = activity_time_text();
  marker["stage_dir"] = std::string(stage_dir);
  marker["version"] = std::string(version);
  return util::dump_compact(marker, JsonOrder::sorted);
}

// JSON that is not an object, such as `[]`, yields two empty fields rather than absence. That
// difference matters later: empty fields get the marker dropped, absence leaves it alone.
std::optional<PendingUpdate> pending_marker_fields(const std::string& text) {
  auto value = util::parse_json_strict(text);
  if (!value) return std::nullopt;
  PendingUpdate out;
  if (value->is_object()) {
    out.version = util::json_str(*value, "version");
    out.stage_dir = util::json_str(*value, "stage_dir");
  }
  return out;
}

namespace {

// The verdict on a marker's text: the staged update, the reason to drop the marker, or
// neither for a text that is not JSON (left alone).
struct PendingVerdict {
  std::optional<PendingUpdate> update;
  std::optional<std::string> drop;
};

// The checks run in order and the first failure gives the reason: empty version, no program in the
// folder, version not newer.
PendingVerdict judge_pending(
    const std::string& text,
    const std::function<std::optional<std::string>(const fs::path&)>& find_exe) {
  auto fields = pending_marker_fields(text);
  if (!fields) return {};
  const std::string& version = fields->version;
  const std::string& stage_dir = fields->stage_dir;
  if (version.empty()) return {std::nullopt, "版本号是空的"};
  // An empty `find_exe` function counts as finding nothing, so a caller that passes none gets
  // every marker with a version dropped.
  if (stage_dir.empty() || !find_exe || !find_exe(fs::path(stage_dir)))
    return {std::nullopt, fmt::format("暂存目录里没有管理器 exe（{}）", stage_dir)};
  // An equal version is dropped too: once the staged build is the one running, its marker has
  // served its purpose.
  if (util::parse_version(version) <= util::parse_version(log::kManagerVersion))
    return {std::nullopt, fmt::format("版本 {} 不比当前 {} 新", version, log::kManagerVersion)};
  return {std::move(*fields), std::nullopt};
}

}  // namespace

std::optional<PendingUpdate> read_pending_update(
    const store::Store& store,
    const std::function<std::optional<std::string>(const fs::path&)>& find_exe) {
  auto text = util::read_file(pending_update_path(store));
  if (!text) return std::nullopt;
  PendingVerdict verdict = judge_pending(*text, find_exe);
  if (!verdict.drop) return verdict.update;
  // Dropped under the lock on what the marker says then: the service may have staged a good
  // one since this read.
  verdict = {};
  log::soft_fail("service", "丢弃待装包标记 pending.json",
                 change_pending_update(store, [&](const std::optional<std::string>& now) {
                   if (!now) return util::FileChange::keep();
                   verdict = judge_pending(*now, find_exe);
                   return verdict.drop ? util::FileChange::remove() : util::FileChange::keep();
                 }));
  if (verdict.drop) {
    log::append_log_line(store.logs_dir, "manager.log",
                         fmt::format("丢弃待装包：{}", *verdict.drop));
  }
  // May hold an update although the first read found a bad marker, when a good one replaced it
  // before the lock was taken.
  return verdict.update;
}

}  // namespace zyv::service
