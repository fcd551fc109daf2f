// Local network addresses of this machine's adapters.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zyv/error.h"

namespace zyv::platform {

// The IPv4 unicast addresses of every adapter the system lists, whatever the adapter's state,
// in the system's order (duplicates kept).
Result<std::vector<std::array<std::uint8_t, 4>>> local_ipv4_addresses();

}  // namespace zyv::platform
