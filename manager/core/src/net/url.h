// Pieces of request addresses.
#pragma once

#include <string>
#include <string_view>

namespace zyv::net {

// Every byte other than the unreserved characters of RFC 3986 (ASCII letters, digits, "-",
// ".", "_", "~") as "%XX" with upper-case hex digits, so the text stays one path segment or
// one query value whatever it holds.
std::string percent_encode(std::string_view text);

}  // namespace zyv::net
