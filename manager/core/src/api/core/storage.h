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
// the cached one. The text is the value's dump.
std::string core_storage_json(bool force);
Json core_storage(bool force);

// A freshly measured report (of the core in the slot; of `core`): {"ok","data_root","custom",
// "pending_root","restart_needed","bootstrap_path","drive","free_bytes","total_bytes",
// "used_bytes","usage","need_min_bytes","suggested_root","human_used","human_free"}, or
// {"ok":false,"error"} without a core.
std::string storage_report();
Json storage_report_of(const state::CoreHandlePtr& core);

// {"name","path","bytes","files","exists"}.
nlohmann::ordered_json cache_entry_json(const UsageEntry& e);

// {"ok","freed","blocked","removed","kept","error"} of the download-cache clean-up; the text
// is the value's dump.
std::string core_clean_space();
Json core_clean_space_report();

// [{"path","bytes","files","layout_rev"}, ...] of the data roots found on fixed drives; the
// texts are the values' dumps.
std::string core_reuse_roots();
Json core_reuse_root_list();
std::string reuse_root_json(const std::vector<store::DataRootCandidate>& candidates);
Json reuse_root_list(const std::vector<store::DataRootCandidate>& candidates);

// The text of a report the core hands over as a value: bytes that are not UTF-8 become U+FFFD.
std::string report_text(const Json& value);

// Writes ui_last_seen of the running core; false without a core.
bool core_ui_seen();
// "ui_last_seen" in `state_dir`: the Unix seconds as bare digits.
Result<void> write_ui_last_seen(const std::filesystem::path& state_dir);

}  // namespace zyv::api
