// IP addresses as text, the system's own strict forms: dotted quads without leading zeros,
// and the usual IPv6 forms (no zone, no brackets).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zyv::platform {

// The four bytes of an IPv4 address text, in network order; absent for anything else (also a
// text holding a NUL).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_text(std::string_view text);
// The sixteen bytes of an IPv6 address text; absent for anything else.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_text(std::string_view text);
// The compressed text of an IPv6 address ("::1", "fe80::1", "::ffff:1.2.3.4").
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace zyv::platform
