/*
 * Derives shades by shifting the channels of a packed colour, then builds the table that gives
 * control roles their colours. Palette slots are read by position and appear first under their own
 * names, then again under the role names that reuse them. Hover and pressed shades of the accent
 * are computed from the palette, so they follow a palette change, whereas the secondary and button
 * backgrounds are fixed values that do not.
 */
#include "app/theme.h"

#include <algorithm>

#include "app/manager_app.h"

namespace zyv::desktop {
namespace {

// Works on one channel at a time so that a clamp in one cannot carry into its neighbour: 0xF0F0FA
// plus 12 gives 0xFCFCFF, the last channel stopping at 255 instead of 262. Bits above the low 24
// are dropped.
std::uint32_t per_channel(std::uint32_t rgb, int delta) {
  std::uint32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    // The channel is held as a signed int because a negative delta may take it below zero before
    // the clamp.
    const int c = static_cast<int>((rgb >> shift) & 0xffu);
    out |= static_cast<std::uint32_t>(std::clamp(c + delta, 0, 255)) << shift;
  }
  return out;
}

}  // namespace

std::uint32_t darkened(std::uint32_t rgb) { return per_channel(rgb, -18); }
std::uint32_t lightened(std::uint32_t rgb) { return per_channel(rgb, 12); }
std::uint32_t raised(std::uint32_t rgb, unsigned n) {
  // 255 already saturates a channel, and capping there keeps a huge unsigned n from turning
  // negative in the cast.
  return per_channel(rgb, static_cast<int>(std::min(n, 255u)));
}

std::vector<ThemeRole> desktop_theme_roles() {
  // The slots are bound by index, so reordering the palette would silently swap colours here; it
  // needs at least 13 entries.
  const auto& p = window_palette().colours;
  const std::uint32_t bg = p[0], panel = p[1], card = p[2], card_alt = p[3], text = p[4],
                      muted = p[5], line = p[6], accent = p[7], on_accent = p[8], ok = p[9],
                      warn = p[10], danger = p[11], accent_soft = p[12];
  return {
      // the palette under its slot names
      {"bg", bg},
      {"panel", panel},
      {"card", card},
      {"cardAlt", card_alt},
      {"text", text},
      {"muted", muted},
      {"line", line},
      {"accent", accent},
      {"onAccent", on_accent},
      {"ok", ok},
      {"warn", warn},
      {"danger", danger},
      {"accentSoft", accent_soft},
      // the roles of the controls
      {"background", bg},
      {"foreground", text},
      {"border", line},
      {"caret", accent},
      {"inputBorder", card_alt},
      {"mutedBackground", card_alt},
      {"mutedForeground", muted},
      {"primaryBackground", accent},
      {"primaryHoverBackground", lightened(accent)},
      {"primaryActiveBackground", darkened(accent)},
      {"primaryForeground", on_accent},
      {"secondaryBackground", 0x2b3346},
      {"secondaryHoverBackground", 0x38425a},
      {"secondaryActiveBackground", 0x222a3a},
      {"secondaryForeground", text},
      {"buttonBackground", 0x2b3346},
      {"buttonHoverBackground", 0x38425a},
      {"buttonActiveBackground", 0x222a3a},
      {"buttonForeground", text},
      {"ring", accent, 0.45},
      {"selectionBackground", accent, 0.28},
      {"progressBar", accent},
      {"dangerBackground", danger},
      {"successBackground", ok},
      {"warningBackground", warn},
      {"listHoverBackground", raised(card, 6)},
      {"scrollbarTrack", bg},
      {"scrollbarThumb", raised(card_alt, 14)},
      {"scrollbarThumbHover", raised(card_alt, 26)},
      {"sidebarBackground", panel},
      {"sidebarForeground", text},
      {"sidebarBorder", line},
      {"sidebarAccentBackground", accent_soft},
      {"sidebarAccentForeground", text},
      {"tableHeadBackground", card_alt},
      {"tableHeadForeground", muted},
      {"tableEvenRowBackground", card},
      {"tableHoverBackground", raised(card, 6)},
      {"tableActiveBackground", accent, 0.16},
      {"tableRowBorder", line},
  };
}

}  // namespace zyv::desktop
