// The screen rules of the main window as pure functions of a snapshot: readiness, whether the
// service runs this version, and the screen state table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/snapshot.h"

namespace zyv::desktop {

enum class Screen : std::uint8_t {
  take_over = 0,
  take_over_failed = 1,
  inspect = 2,
  pick_disk = 3,
  installing = 4,
  moving = 5,
  done = 6,
  home = 7,
};

// The name the "screen" event logs.
std::string_view screen_name(Screen s);

// The installed service reports exactly the version this manager expects (trimmed, byte for
// byte); missing or empty versions are never current.
bool service_is_current(const StatusSnapshot& s);

// The entry's status has a recorded version, and it is the one after the last "@" of the
// entry's install folder when that names one.
bool app_entry_installed(const catalogue::AppInfo& entry, const StatusSnapshot& s);

// Apps and dependencies listed, every dependency installed, every app installed.
bool snapshot_ready(const StatusSnapshot& s);

// Ready, current and nothing left to download: what done and home need.
bool machine_ok(const StatusSnapshot& s);

// What apply_snapshot looks at besides the screen.
struct ScreenInputs {
  bool ready = false;
  bool current = false;
  bool plan = false;
  bool progress = false;
  bool refreshing = false;
  bool sync_failed = false;  // the service part's sync_state is exactly "failed"
  bool migrate_done_ok = false;
  bool takeover_started = false;
  // Whole seconds since the take-over started; absent when it has no start instant.
  std::optional<std::int64_t> takeover_elapsed_secs = std::nullopt;
};

enum class Effect : std::uint8_t {
  none,
  start_refresh_catalogue,
  start_takeover,  // mark the take-over started now, then start the service alignment
  relaunch,        // relaunch the program and end with exit code 0
};

struct Decision {
  Screen to;
  Effect effect = Effect::none;
  bool operator==(const Decision&) const = default;
};

// The first matching row of the state table for `from`. Screens that an effect changes (the
// catalogue refresh shows inspect) keep `to` as the table's own column says.
Decision decide(Screen from, const ScreenInputs& in);

inline constexpr std::int64_t kTakeoverLimitSecs = 180;

}  // namespace zyv::desktop
