// Pieces of the fetch verb that tests check on their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/addr.h"
#include "transport/records.h"
#include "zyv/error.h"

namespace zyv::varo {

// What the verb hands to run_fetch besides its options.
struct FetchPlan {
  Manifest wanted;
  std::vector<Endpoint> sources;
  std::map<Endpoint, std::string> device_by_addr;
  std::map<Endpoint, std::string> fp_by_addr;
  std::string default_fp;
};

// Tracker mode: sources from each peer's priv_ip entries, then its addr (first position
// wins); later peers replace the map entries of an address; the default fingerprint is the
// wanted manifest's, else the first peer's that has one.
FetchPlan plan_from_tracker(const Manifest& wanted, const std::vector<Peer>& peers);

// "INFO id=… 候选地址 N 个 · 已知对端设备 M 个" and one "  → ADDR dev=…" line per source.
std::vector<std::string> info_lines(const FetchPlan& plan);

// 0..65535 in decimal, with an optional leading "+".
Result<std::uint16_t> parse_port_number(std::string_view text);

// The seed child's arguments after the program path.
std::vector<std::string> seed_child_args(const std::string& folder, const std::string& id,
                                         const std::optional<std::string>& tracker,
                                         const std::string& me,
                                         const std::optional<std::string>& seed_port);

}  // namespace zyv::varo
