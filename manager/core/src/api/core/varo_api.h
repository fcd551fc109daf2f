// The desktop's UDP readiness on the core in the slot: the check (firewall rules, then the
// self-test of zyv-varo), its last result, and the tracker's ban question.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "state/varo_result.h"
#include "varo/varo.h"

namespace zyv::api {

// varo::udp_check_worker on the process's core as compact JSON; empty without a core. The
// default options are the product's.
std::string core_udp_check(const varo::UdpCheckOptions& options = {});
// The same result as it is; absent without a core.
std::optional<state::VaroResult> core_udp_check_result(const varo::UdpCheckOptions& options = {});

// The last result as compact JSON; empty without a core or before the first check.
std::string core_varo_status();
// The same result as it is; absent without a core or before the first check.
std::optional<state::VaroResult> core_varo_result();

// The ban reason of this device, or empty (not banned, no core, or the query failed). One
// query per 300 s for a core: answers younger than that (or from a clock that went back) are
// repeated.
std::string core_ban_status();
// The same at a given Unix time.
std::string core_ban_status_at(std::int64_t now);

}  // namespace zyv::api
