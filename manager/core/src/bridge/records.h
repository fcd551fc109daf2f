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

#include "api/core/core_api.h"
#include "app/status.h"
#include "bridge/wire.h"
#include "catalogue/app_info.h"
#include "catalogue/reading.h"
#include "install/dep_entry.h"
#include "install/records.h"
#include "state/manager_update.h"
#include "store/config_dto.h"

namespace zyv::bridge {

// How far each log file has been uploaded. Kept as name/bytes pairs in the order they came.
struct ShippedState {
  std::vector<std::pair<std::string, std::uint64_t>> files;
  bool operator==(const ShippedState&) const = default;
};

void put(WireWriter& w, const api::CorePaths& r);
void put(WireWriter& w, const api::CoreInit& r);
void put(WireWriter& w, const store::ConfigDto& r);
void put(WireWriter& w, const store::PrecisionEntry& r);
void put(WireWriter& w, const store::InstalledApp& r);
void put(WireWriter& w, const install::DepEntry& r);
void put(WireWriter& w, const catalogue::AppInfo& r);
void put(WireWriter& w, const catalogue::ManifestResult& r);
void put(WireWriter& w, const app::AppStatus& r);
void put(WireWriter& w, const install::InstallProgress& r);
void put(WireWriter& w, const install::DownloadFileProgress& r);
void put(WireWriter& w, const install::InstallOutcome& r);
void put(WireWriter& w, const install::ManualModelInfo& r);
void put(WireWriter& w, const state::ManagerUpdatePlan& r);
void put(WireWriter& w, const state::ManagerUpdateStatus& r);
void put(WireWriter& w, const ShippedState& r);

inline void put(WireWriter& w, const std::string& s) { w.put_text(s); }
inline void put(WireWriter& w, bool v) { w.put_bool(v); }
inline void put(WireWriter& w, std::uint64_t v) { w.put_u64(v); }

// Lists and optional values of records (and of texts).
template <class T>
void put(WireWriter& w, const std::vector<T>& v) {
  w.put_list(v, [](WireWriter& ww, const T& e) { put(ww, e); });
}
template <class T>
void put(WireWriter& w, const std::optional<T>& v) {
  w.put_optional(v, [](WireWriter& ww, const T& e) { put(ww, e); });
}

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
