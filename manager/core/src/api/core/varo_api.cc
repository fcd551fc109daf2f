/*
 * Connects the UDP check and the tracker's ban question to the core in the slot. Checks run in the
 * varo worker, and the status calls read the last result kept on the core without starting a new
 * check. Ban answers are kept on the core too, with the time they were asked. Without a core the
 * answers are empty.
 */
#include "api/core/varo_api.h"

#include <utility>

#include "state/core_state.h"
#include "store/store.h"
#include "util/clock.h"
#include "util/json_io.h"

namespace zyv::api {

namespace {

constexpr std::int64_t kBanFreshSeconds = 300;

}  // namespace

std::optional<state::VaroResult> core_udp_check_result(const varo::UdpCheckOptions& options) {
  auto core = state::core_slot_get();
  if (!core) return std::nullopt;
  return varo::udp_check_worker(core, options);
}

std::string core_udp_check(const varo::UdpCheckOptions& options) {
  const auto result = core_udp_check_result(options);
  return result ? util::dump_compact(varo::varo_result_json(*result), JsonOrder::document)
                : std::string();
}

std::optional<state::VaroResult> core_varo_result() {
  auto core = state::core_slot_get();
  if (!core) return std::nullopt;
  return core->with([](state::CoreState& s) { return s.last_udp_check; });
}

std::string core_varo_status() {
  const auto last = core_varo_result();
  return last ? util::dump_compact(varo::varo_result_json(*last), JsonOrder::document)
              : std::string();
}

std::string core_ban_status() { return core_ban_status_at(util::unix_now()); }

std::string core_ban_status_at(std::int64_t now) {
  auto core = state::core_slot_get();
  if (!core) return {};
  // The answer belongs to the handle: it is the answer for its store's device id.
  auto [cached, base, device] = core->with([](state::CoreState& s) {
    return std::tuple{s.ban_answer, s.store.config_str("udp.tracker", store::kDefaultTracker),
                      s.store.device_id};
  });
  // For an answer asked at 1000, a call at 1299 repeats it and one at 1300 asks again. At 900 the
  // difference is negative, so it is repeated too.
  if (cached && now - cached->asked_at < kBanFreshSeconds) return cached->reason;
  // Stays empty both when there is no ban and when the query fails. Either way it is stored below,
  // so a failed query is not tried again until the 300 seconds are over.
  std::string answer;
  if (auto got = varo::tracker_ban_query(base, device); got && *got) answer = std::move(**got);
  core->with([&](state::CoreState& s) { s.ban_answer = state::BanAnswer{now, answer}; });
  return answer;
}

}  // namespace zyv::api
