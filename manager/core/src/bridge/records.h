// The records that cross the front-end bridge, each written as its fields in a fixed order
// (the order the front end's bindings read them back in), and the all-empty forms the
// default-record functions answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/wire.h"
#include "catalogue/app_info.h"
#include "catalogue/reading.h"
#include "install/dep_entry.h"
#include "install/records.h"
#include "state/manager_update.h"
#include "store/config_dto.h"

namespace zyv::bridge {

// The store's folders as texts.
struct CorePaths {
  std::string root;
  std::string state;
  std::string logs;
  std::string group_root;
  std::string deps;
  std::string downloads;
  std::string status;
  bool operator==(const CorePaths&) const = default;
};

// The answer of core_init.
struct CoreInit {
  CorePaths paths;
  store::ConfigDto config;
  bool consent_accepted = false;
  std::string device_id;
  std::string version;
  std::string error;
  bool operator==(const CoreInit&) const = default;
};

// One application's running state.
struct AppStatus {
  std::string app_id;
  std::string state;
  std::string version;
  std::int64_t started_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> pid;
  std::vector<std::string> models;
  std::optional<std::int64_t> gpu_mem_mb;
  std::optional<std::string> reserved;
  std::optional<std::string> error;
  bool has_status_file = false;
  bool running = false;
  bool stale = false;
  std::string source;
  bool operator==(const AppStatus&) const = default;
};

// How far each log file has been uploaded. Kept as name/bytes pairs in the order they came.
struct ShippedState {
  std::vector<std::pair<std::string, std::uint64_t>> files;
  bool operator==(const ShippedState&) const = default;
};

void put(WireWriter& w, const CorePaths& r);
void put(WireWriter& w, const CoreInit& r);
void put(WireWriter& w, const store::ConfigDto& r);
void put(WireWriter& w, const store::PrecisionEntry& r);
void put(WireWriter& w, const store::InstalledApp& r);
void put(WireWriter& w, const install::DepEntry& r);
void put(WireWriter& w, const catalogue::AppInfo& r);
void put(WireWriter& w, const catalogue::ManifestResult& r);
void put(WireWriter& w, const AppStatus& r);
void put(WireWriter& w, const install::InstallProgress& r);
void put(WireWriter& w, const install::DownloadFileProgress& r);
void put(WireWriter& w, const install::InstallOutcome& r);
void put(WireWriter& w, const install::ManualModelInfo& r);
void put(WireWriter& w, const state::ManagerUpdatePlan& r);
void put(WireWriter& w, const state::ManagerUpdateStatus& r);
void put(WireWriter& w, const ShippedState& r);

// Lists and optional values of records (and of texts).
template <class T>
void put(WireWriter& w, const std::vector<T>& v) {
  w.put_list(v, [](WireWriter& ww, const T& e) { put(ww, e); });
}
template <class T>
void put(WireWriter& w, const std::optional<T>& v) {
  w.put_optional(v, [](WireWriter& ww, const T& e) { put(ww, e); });
}
inline void put(WireWriter& w, const std::string& s) { w.put_text(s); }
inline void put(WireWriter& w, bool v) { w.put_bool(v); }
inline void put(WireWriter& w, std::uint64_t v) { w.put_u64(v); }

// The all-empty records: every text empty, number 0, flag false, list empty, optional
// absent. Some records' own defaults differ (AppInfo's license_safe, the download state),
// so these are built field by field.
catalogue::AppInfo empty_app_info();
install::DownloadFileProgress empty_download_file_progress();
template <class T>
T empty_record() {
  return T{};
}
template <>
inline catalogue::AppInfo empty_record<catalogue::AppInfo>() {
  return empty_app_info();
}
template <>
inline install::DownloadFileProgress empty_record<install::DownloadFileProgress>() {
  return empty_download_file_progress();
}

}  // namespace zyv::bridge
