// The service's side of service_activity.json (a running install's record kept fresh, the
// updater's next wait chosen from the phase a cycle left behind) and ui_last_seen (when the
// window was last shown).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

namespace zyv::service {

inline constexpr std::uint64_t kDefaultIdleLimit = 7 * 86400;

// ZYV_UI_SLEEP_DAYS as seconds: the trimmed text as an unsigned decimal with an optional "+";
// absent, invalid or 0 gives seven days.
std::uint64_t parse_sleep_days(const std::optional<std::string>& text);

// Seconds since the desktop window was last seen at `now_unix` (ui_last_seen in the state
// folder); the largest value when it was never seen or the file is not a number, 0 when the
// recorded time lies ahead.
std::uint64_t ui_idle_seconds(const std::filesystem::path& state_dir, std::int64_t now_unix);
std::uint64_t ui_idle_seconds(const std::filesystem::path& state_dir);

// Writes the record on disk again, with a fresh "at", when its phase is "installing" or
// "downloading": a long install keeps showing as alive. Any other record, whoever wrote it, is
// left alone.
void refresh_service_activity(const store::Store& store);

// What a core's downloads call after each progress write (DownloadContext::after_progress_write):
// refresh_service_activity, at most once per `every`.
std::function<void()> activity_refresher(const store::Store& store,
                                         std::chrono::milliseconds every);

// The wait after a failed cycle: 1800 s when the detail names a checksum, a missing file or the
// catalogue, else 5 s doubling per failure up to 60 s.
std::uint64_t failure_wait(std::uint64_t counter, std::string_view detail);

struct WaitChoice {
  std::uint64_t seconds = 600;
  std::uint64_t counter = 0;
  // The activity record with "attempt" and "next_try" added, to be written back (failed
  // cycles only).
  std::optional<std::string> backoff_record;
};

// The wait after a cycle from the text of service_activity.json (absent when unreadable), the
// failure counter so far and the time now.
WaitChoice choose_wait(const std::optional<std::string>& activity_text, std::uint64_t counter,
                       std::int64_t now_unix);

}  // namespace zyv::service
