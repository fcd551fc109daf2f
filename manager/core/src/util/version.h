// Version texts compared as (major, minor, patch).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zyv::util {

using VersionTriple = std::array<std::uint64_t, 3>;

// Cut at ".", "-", "+" and "_"; of each of the first three pieces only the decimal digits are
// kept, other characters dropped, and read as the number (none, or too large for 64 bits: 0);
// missing pieces are 0. "1.0.38-beta" gives (1, 0, 38), "v2.0" gives (2, 0, 0), "abc2" gives
// (2, 0, 0), "" gives (0, 0, 0). Keeping only a leading run of digits would read "v2.0" as
// 0.0.0, so an application asking for manager 2.0 would install on an older one.
inline VersionTriple parse_version(std::string_view text) {
  VersionTriple out{0, 0, 0};
  std::size_t piece = 0, i = 0;
  while (piece < 3) {
    std::size_t end = i;
    while (end < text.size() && text[end] != '.' && text[end] != '-' && text[end] != '+' &&
           text[end] != '_')
      ++end;
    std::uint64_t value = 0;
    bool overflow = false;
    for (std::size_t k = i; k < end && !overflow; ++k) {
      if (text[k] < '0' || text[k] > '9') continue;
      const std::uint64_t d = static_cast<std::uint64_t>(text[k] - '0');
      if (value > (UINT64_MAX - d) / 10) {
        overflow = true;
      } else {
        value = value * 10 + d;
      }
    }
    out[piece++] = overflow ? 0 : value;
    if (end >= text.size()) break;
    i = end + 1;
  }
  return out;
}

// The first version-like run of a text: from an ASCII digit, the longest run of digits and
// dots with its trailing dots dropped, taken when it still holds a dot and is at least three
// characters long; otherwise the search goes on after the run. "新版本 1.0.38 已下好" gives
// 1.0.38; "3 然后 2.1" gives 2.1; "12" gives none.
inline std::optional<std::string_view> version_parts(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (digit(text[end]) || text[end] == '.')) ++end;
    std::size_t keep = end;
    while (keep > i && text[keep - 1] == '.') --keep;
    const std::string_view run = text.substr(i, keep - i);
    if (run.size() >= 3 && run.find('.') != std::string_view::npos) return run;
    i = end;
  }
  return std::nullopt;
}

}  // namespace zyv::util
