// Host names to addresses through the system resolver.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zyv::platform {

// True when `host` is an IPv4 address in dotted form.
bool is_ipv4_literal(std::string_view host);

// The first address the system resolver gives for `host` (port 0), as text: IPv4 dotted,
// IPv6 in its standard form inside brackets. Absent when resolution fails or gives nothing.
std::optional<std::string> resolve_first_address(std::string_view host);

}  // namespace zyv::platform
