// The outcome of one UDP self-test of the peer transfer program. The core handle keeps the
// last one, so the record sits here, below the module that runs the test.
#pragma once

#include <cstdint>
#include <string>

namespace zyv::state {

struct VaroResult {
  bool ok = false;       // this machine may take part in UDP transfers
  std::string local;     // "local" of the SELFTEST line ("PASS"/"FAIL"), empty when absent
  std::string nat;       // "nat" of the line (NAT kind in capitals), empty when absent
  std::string relay;     // "relay" of the line ("SKIP"/"PASS"/"FAIL"), empty when absent
  std::string detail;    // what the user is told
  std::uint64_t ms = 0;  // how long the self-test took; 0 when it did not run

  bool operator==(const VaroResult&) const = default;
};

}  // namespace zyv::state
