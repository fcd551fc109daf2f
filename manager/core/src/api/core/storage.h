// The storage report of the window (what the data root takes, what its drive has left), the
// clean-up of download caches, the data roots on other drives offered for reuse, and the
// ui_last_seen mark the background service reads to tell whether the window is in use.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/core/data_root.h"
#include "state/core_state.h"
#include "store/volumes.h"
#include "util/json.h"
#include "zyv/error.h"

namespace zyv::api {

inline constexpr std::uint64_t kNeedMinBytes = 26'843'545'600;  // 25 GiB

// A report at most 20 s old on the handle's storage clock unless `force`; a fresh one replaces
// the cached one.
std::string core_storage_json(bool force);

// A freshly measured report (of the core in the slot; of `core`).
std::string storage_report();
std::string storage_report_of(const state::CoreHandlePtr& core);

// {"name","path","bytes","files","exists"}.
nlohmann::ordered_json cache_entry_json(const UsageEntry& e);

// {"ok","freed","blocked","removed","kept","error"} of the download-cache clean-up.
std::string core_clean_space();

// [{"path","bytes","files","layout_rev"}, ...] of the data roots found on fixed drives.
std::string core_reuse_roots();
std::string reuse_root_json(const std::vector<store::DataRootCandidate>& candidates);

// Writes ui_last_seen of the running core; false without a core.
bool core_ui_seen();
// "ui_last_seen" in `state_dir`: the Unix seconds as bare digits.
Result<void> write_ui_last_seen(const std::filesystem::path& state_dir);

}  // namespace zyv::api
