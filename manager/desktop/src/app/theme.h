// The program's look as values: the derived colours of the palette and the named theme roles
// that the window's Theme singleton carries. Colours stay 0xRRGGBB (Qt takes RGB).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zyv::desktop {

// Each 8-bit channel separately, clamped to 0..255.
std::uint32_t darkened(std::uint32_t rgb);            // channel - 18
std::uint32_t lightened(std::uint32_t rgb);           // channel + 12
std::uint32_t raised(std::uint32_t rgb, unsigned n);  // channel + n

struct ThemeRole {
  std::string_view name;  // the QML property name of the Theme singleton
  std::uint32_t rgb = 0;
  double alpha = 1.0;
};

// The theme colours the window sets, in a fixed order; every other look is the Basic style's.
std::vector<ThemeRole> desktop_theme_roles();

inline constexpr int kThemeRadius = 8;
inline constexpr int kThemeRadiusLarge = 12;
inline constexpr int kThemeFontPx = 13;
// Stands in for "Microsoft YaHei UI" on Linux.
inline constexpr const char* kThemeFontFamily = "Noto Sans CJK SC";
// One rem in pixels.
inline constexpr int kRemPx = 16;
// A button that cannot be clicked is drawn at this opacity, without a hover look.
inline constexpr double kDisabledOpacity = 0.45;

}  // namespace zyv::desktop
