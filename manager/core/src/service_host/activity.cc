/*
 * Keeps the service's activity record fresh during long work and works out how long to wait before
 * the next cycle. The record's phase picks the wait, and a failure also yields a new record text
 * with the attempt and the time of the next try. The idle helpers turn a day setting and a
 * last-seen file into seconds that can be compared. Unreadable input falls back to a default
 * instead of raising an error.
 */
#include "service_host/activity.h"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>

#include "log/crash.h"
#include "log/event_log.h"
#include "service_protocol/activity_record.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/json.h"
#include "util/json_io.h"
#include "zyv/platform/text.h"

namespace zyv::service {
namespace fs = std::filesystem;

namespace {

// Matched as case-sensitive substrings anywhere in the failure detail; a single hit is enough for
// the long wait.
constexpr std::array<std::string_view, 6> kLongWaitWords = {"sha256", "校验",   "不一致",
                                                            "404",    "找不到", "清单"};

}  // namespace

// Days to seconds: "2" gives 172800. Missing, unparsable and zero values give the default limit,
// so 0 does not mean an immediate sleep.
std::uint64_t parse_sleep_days(const std::optional<std::string>& text) {
  if (!text) return kDefaultIdleLimit;
  auto days = platform::parse_u64_plus(platform::trim_unicode(*text));
  if (!days || *days == 0) return kDefaultIdleLimit;
  // A count of days past the 64-bit range of seconds has no meaning; it saturates.
  if (*days > std::numeric_limits<std::uint64_t>::max() / 86400)
    return std::numeric_limits<std::uint64_t>::max();
  return *days * 86400;
}

// A missing or malformed file gives the largest value, as if the window had never been seen. A
// last-seen time in the future gives 0, because the unsigned subtraction would otherwise wrap.
std::uint64_t ui_idle_seconds(const fs::path& state_dir, std::int64_t now_unix) {
  constexpr auto never = std::numeric_limits<std::uint64_t>::max();
  auto text = util::read_file(state_dir / "ui_last_seen");
  if (!text || !platform::is_valid_utf8(*text)) return never;
  auto seen = platform::parse_u64_plus(platform::trim_unicode(*text));
  if (!seen) return never;
  if (now_unix < 0) return 0;
  const auto now = static_cast<std::uint64_t>(now_unix);
  return now > *seen ? now - *seen : 0;
}

std::uint64_t ui_idle_seconds(const fs::path& state_dir) {
  return ui_idle_seconds(state_dir, util::unix_now());
}

void refresh_service_activity(const store::Store& store) {
  // Judged on the record as it is under the lock: one the window or the cycle wrote a moment
  // ago ("idle" after a stop, say) is never put back to the busy one.
  auto refreshed = change_service_activity(
      store.state_dir, [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text) return std::nullopt;
        auto record = util::parse_json_strict(*text);
        if (!record || !record->is_object()) return std::nullopt;
        const std::string phase = util::json_str(*record, "phase");
        const std::string detail = util::json_str(*record, "detail");
        // Just these two phases with a detail are written again, with the same phase and detail;
        // in other cases no new text is returned.
        if ((phase != "installing" && phase != "downloading") || detail.empty())
          return std::nullopt;
        return activity_record_text(phase, detail);
      });
  log::soft_fail("service", "刷新 service_activity.json", refreshed);
}

std::function<void()> activity_refresher(const store::Store& store,
                                         std::chrono::milliseconds every) {
  // Held by shared_ptr because std::function must be copyable and an atomic is not; copies of the
  // callback then share one timer. The cloned store frees the callback from the caller's store.
  struct Refresher {
    store::Store store;
    std::chrono::milliseconds every;
    std::atomic<std::int64_t> last_ms;
  };
  auto now_ms = [] {
    // The steady clock keeps the interval right when the system time is changed.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // The record was just written by whoever started the install.
  auto r = std::make_shared<Refresher>(store.clone(), every, now_ms());
  return [r, now_ms] {
    const std::int64_t now = now_ms();
    std::int64_t last = r->last_ms.load();
    // Segment workers write progress at once: one of them refreshes.
    if (now - last < r->every.count() || !r->last_ms.compare_exchange_strong(last, now)) return;
    refresh_service_activity(r->store);
  };
}

// Doubles from 5 seconds up to a cap of 60: counters 1 to 5 give 5, 10, 20, 40 and 60 (80 capped).
// The clamp treats 0 as 1 and keeps the shift small. A long-wait word gives 1800 whatever the
// counter.
std::uint64_t failure_wait(std::uint64_t counter, std::string_view detail) {
  for (auto word : kLongWaitWords)
    if (detail.find(word) != std::string_view::npos) return 1800;
  const std::uint64_t k = std::clamp<std::uint64_t>(counter, 1, 5);
  return std::min<std::uint64_t>(5ull << (k - 1), 60);
}

// A missing record, invalid JSON or a phase that is not a string leaves the phase empty and so
// gives the 600 second wait.
WaitChoice choose_wait(const std::optional<std::string>& activity_text, std::uint64_t counter,
                       std::int64_t now_unix) {
  std::optional<Json> record;
  if (activity_text) record = util::parse_json_strict(*activity_text);
  std::string phase;
  if (record && record->is_object()) {
    if (auto it = record->find("phase"); it != record->end() && it->is_string())
      phase = it->get<std::string>();
  }
  WaitChoice out;
  if (phase == "failed") {
    Json obj = record && record->is_object() ? *record : Json::object();
    // Stays at the maximum instead of wrapping to 0, which would restart the backoff.
    out.counter = (counter + 1 > counter ? counter + 1 : counter);
    out.seconds = failure_wait(out.counter, util::json_str(obj, "detail"));
    // Written into a copy of the record, so its other fields survive. With counter 0, now 1000 and
    // no long-wait word, attempt becomes 1 and next_try 1005.
    obj["attempt"] = out.counter;
    obj["next_try"] = now_unix + static_cast<std::int64_t>(out.seconds);
    out.backoff_record = util::dump_compact(obj, JsonOrder::sorted);
  } else if (phase == "offline") {
    out.seconds = 45;
  } else if (phase == "downloading" || phase == "installing" || phase == "applying") {
    out.seconds = 3;
  } else {
    out.seconds = 600;
  }
  return out;
}

}  // namespace zyv::service
