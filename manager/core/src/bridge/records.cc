/*
 * Flattens each record into the answer block as a bare run of fields, with nothing on the wire
 * that names a field or a record. The order of the calls is therefore the format itself: moving,
 * adding or dropping one field shifts every later value for the reader. Records nest by calling
 * put again, where the member's type picks the writer, and lists and optional values go through
 * the templates of records.h. The two functions at the end build blank records for types whose own
 * defaults are not all empty.
 */
#include "bridge/records.h"

namespace zyv::bridge {

void put(WireWriter& w, const api::CorePaths& r) {
  w.put_text(r.root).put_text(r.state).put_text(r.logs).put_text(r.group_root);
  w.put_text(r.deps).put_text(r.downloads).put_text(r.status);
}

// Both nested records are written in place with no length or marker, so consent_accepted starts
// right after the website text that ends the config. A field added to either writer moves
// everything behind it here too.
void put(WireWriter& w, const api::CoreInit& r) {
  put(w, r.paths);
  put(w, r.config);
  w.put_bool(r.consent_accepted).put_text(r.device_id).put_text(r.version).put_text(r.error);
}

void put(WireWriter& w, const store::ConfigDto& r) {
  w.put_text(r.deepseek_base_url).put_bool(r.deepseek_key_set).put_text(r.deepseek_key_masked);
  w.put_text(r.jianying_draft_dir).put_bool(r.fp16).put_text(r.precision_default);
  put(w, r.precision_models);
  put(w, r.deps);
  put(w, r.installed_apps);
  w.put_text(r.log_endpoint).put_text(r.website);
}

// Model "m1" with mode "fp16" takes 14 bytes: a 4-byte length and 2 bytes, then a 4-byte length
// and 4 bytes.
void put(WireWriter& w, const store::PrecisionEntry& r) { w.put_text(r.model).put_text(r.mode); }

void put(WireWriter& w, const store::InstalledApp& r) {
  w.put_text(r.id).put_text(r.version).put_text(r.sha256).put_i64(r.installed_at);
  w.put_u32(r.mcp_port);
}

// The installed flag travels before the hash.
void put(WireWriter& w, const install::DepEntry& r) {
  w.put_text(r.name).put_text(r.version).put_bool(r.installed).put_text(r.sha256);
}

void put(WireWriter& w, const catalogue::AppInfo& r) {
  w.put_text(r.id).put_text(r.title).put_text(r.tagline).put_text(r.description);
  w.put_text(r.category).put_bool(r.license_safe).put_text_list(r.deps).put_text_list(r.models);
  w.put_text(r.icon).put_text(r.install_dir).put_text(r.exe).put_text(r.homepage_url);
  w.put_text(r.docs_url).put_bool(r.downloadable).put_bool(r.revoked);
}

void put(WireWriter& w, const catalogue::ManifestResult& r) {
  w.put_bool(r.ok);
  put(w, r.apps);
  // Here models and deps are 32-bit numbers, unlike the text lists AppInfo writes under the same
  // names.
  w.put_u32(r.models).put_u32(r.deps).put_text(r.version).put_text(r.error);
}

void put(WireWriter& w, const app::AppStatus& r) {
  w.put_text(r.app_id).put_text(r.state).put_text(r.version).put_i64(r.started_at);
  w.put_i64(r.updated_at);
  // The lambda fixes the width: a present pid takes nine bytes, the flag and a 64-bit value, an
  // absent one the flag alone.
  w.put_optional(r.pid, [](WireWriter& ww, std::int64_t v) { ww.put_i64(v); });
  w.put_text_list(r.models);
  w.put_optional(r.gpu_mem_mb, [](WireWriter& ww, std::int64_t v) { ww.put_i64(v); });
  w.put_optional_text(r.reserved).put_optional_text(r.error);
  w.put_bool(r.has_status_file).put_bool(r.running).put_bool(r.stale).put_text(r.source);
}

void put(WireWriter& w, const install::InstallProgress& r) {
  w.put_text(r.label).put_u64(r.received);
  w.put_optional(r.total, [](WireWriter& ww, std::uint64_t v) { ww.put_u64(v); });
  w.put_text(r.stage).put_u32(r.total_files).put_u32(r.done_files).put_u32(r.failed_files);
  w.put_f64(r.speed_bps);
  w.put_optional(r.eta_seconds, [](WireWriter& ww, std::uint32_t v) { ww.put_u32(v); });
  w.put_u32(r.retries);
  put(w, r.files);
}

// The sixth field on the wire is the file's index; the engine's record keeps it as `attempt`.
void put(WireWriter& w, const install::DownloadFileProgress& r) {
  w.put_text(r.name).put_text(r.label).put_u64(r.received);
  w.put_optional(r.total, [](WireWriter& ww, std::uint64_t v) { ww.put_u64(v); });
  w.put_text(r.stage).put_u32(r.attempt).put_f64(r.speed_bps);
}

// The flag travels first.
void put(WireWriter& w, const install::InstallOutcome& r) {
  w.put_bool(r.ok).put_text(r.status).put_text(r.message).put_text_list(r.manual_models);
  put(w, r.manual_model_infos);
}

void put(WireWriter& w, const install::ManualModelInfo& r) {
  w.put_text(r.id).put_optional_text(r.license).put_optional_text(r.license_url);
  w.put_optional_text(r.download_url).put_optional_text(r.manual);
}

void put(WireWriter& w, const state::ManagerUpdatePlan& r) {
  w.put_text(r.version).put_text(r.stage_dir).put_text(r.exe_dir).put_optional_text(r.notes);
}

void put(WireWriter& w, const state::ManagerUpdateStatus& r) {
  w.put_bool(r.running).put_text(r.version).put_text(r.state);
  put(w, r.progress);
  w.put_bool(r.ready).put_text(r.message);
}

// A pair has no put of its own, so the list is written by hand: the count, then name and bytes in
// turn. One file "a.log" takes 4 + 4 + 5 + 8 = 21 bytes; no files, four zero bytes.
void put(WireWriter& w, const ShippedState& r) {
  w.put_count(r.files.size());
  for (const auto& [name, bytes] : r.files) w.put_text(name).put_u64(bytes);
}

// Only license_safe is reset; a new AppInfo member with a non-empty default needs its own reset
// here.
catalogue::AppInfo empty_app_info() {
  catalogue::AppInfo a;
  a.license_safe = false;
  return a;
}

install::DownloadFileProgress empty_download_file_progress() {
  install::DownloadFileProgress d;
  d.stage.clear();
  return d;
}

}  // namespace zyv::bridge
