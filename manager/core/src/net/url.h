// Pieces of request addresses.
#pragma once

#include <string>
#include <string_view>

namespace zyv::net {

// Every byte other than the unreserved characters of RFC 3986 (ASCII letters, digits, "-",
// ".", "_", "~") as "%XX" with upper-case hex digits, so the text stays one path segment or
// one query value whatever it holds.
std::string percent_encode(std::string_view text);

// `base` without its trailing "/" characters (all of them; a text of slashes alone becomes
// empty).
std::string_view trim_trailing_slashes(std::string_view base);

}  // namespace zyv::net
