// JSON texts nested to a chosen depth, for the readers' nesting limit.
#pragma once

#include <string>
#include <string_view>

namespace zyv::testing {

// `levels` arrays, each the only element of the one around it: "[[...]]".
inline std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// An object whose member `key` holds arrays, `levels` deep in all (the object counts as one).
inline std::string deep_member(std::string_view key, int levels) {
  return "{\"" + std::string(key) + "\":" + nested_arrays(levels - 1) + "}";
}

}  // namespace zyv::testing
