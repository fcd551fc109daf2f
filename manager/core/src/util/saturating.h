// Sums of byte counts that stay at the largest value instead of wrapping: sizes come from the
// catalogue and from servers, and a wrapped total would show as a small one.
#pragma once

#include <cstdint>
#include <limits>

namespace zyv::util {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace zyv::util
