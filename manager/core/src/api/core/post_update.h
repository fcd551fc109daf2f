// The one-off jobs after a start: the clean-up of what an older manager left behind once the
// marker says the manager was just updated, and the tracker reset of a new device id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/event_log.h"
#include "state/core_state.h"
#include "store/store.h"
#include "util/json.h"
#include "zyv/error.h"

namespace zyv::api {

inline constexpr const char* kPostUpdateMarker = "post_update_pending.txt";
inline constexpr const char* kPostUpdateLog = "post_update_clean.txt";

struct CleanTally {
  std::vector<std::string> removed;
  std::vector<std::string> kept;
  std::string error;
  std::uint64_t freed = 0;    // bytes given back to the disk
  std::uint64_t blocked = 0;  // files that could not be removed

  bool operator==(const CleanTally&) const = default;
};

// The thread body: the clean-up (skipped while an install runs: the marker then stays for the
// next start), then the tracker reset when the store made a new device id.
void post_update_thread(state::CoreHandlePtr core);

// Consumes the marker and cleans; absent when there is no marker or it names no version. A
// failure to save the cleared records is logged in `events` (the core's; none: not logged).
std::optional<std::string> post_update_check(const store::Store& store,
                                             const log::EventLogPtr& events);
std::string post_update_clean(const store::Store& store, std::string_view version,
                              const log::EventLogPtr& events);

// downloads, .zyvtmp and the loose install leftovers of the data root.
CleanTally clean_download_caches(const std::filesystem::path& data_root);

// POST <base>/reset?device=<id>; the reply's JSON whatever the status. JSON null without
// sending when the id is empty.
Result<Json> tracker_reset(std::string_view base, std::string_view device_id);

}  // namespace zyv::api
