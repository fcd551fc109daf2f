// The view builders of the full-window screens shared by the take-over screens and the
// version strip: pure functions of the snapshot that the QML screens lay out. Colours are named
// by palette slot; the QML picks the Theme colour of the slot.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/snapshot.h"

namespace zyv::desktop {

// "-", "{} 秒", "{} 分 {} 秒" or "{} 小时 {} 分" (integer division, no days).
std::string format_duration(std::int32_t seconds);

// The whole current text of a single-line input that ManagerApp owns, nothing trimmed.
inline std::string input_text(const std::string& field) { return field; }

// The input of ManagerApp an element id names ("qa-title", "set-sf-key" ...);
// null for an id that names none.
std::string* input_field(class ManagerApp& app, std::string_view id);
// The element ids input_field knows, in a fixed order.
std::vector<std::string_view> input_ids();

// The text of the version strip below the full-window screens.
std::string render_top_bar(const StatusSnapshot& s);

// One row of the take-over card: label, value and the mark ("✓" in ok, else "…" in muted).
struct TakeOverStep {
  std::string label;
  std::string value;
  bool done = false;
  std::string mark() const { return done ? "✓" : "…"; }
  bool operator==(const TakeOverStep&) const = default;
};
TakeOverStep take_over_steps(std::string label, std::string value, bool done);

struct TakeOverView {
  std::string title;
  std::string subtitle;
  std::array<TakeOverStep, 4> steps;
  std::string note;
};
TakeOverView render_take_over(const StatusSnapshot& s);

struct TakeOverFailedView {
  std::string title;
  std::string body;
  std::string button_label;
  std::string button_id;  // the element id of the retry button
};
TakeOverFailedView render_take_over_failed(const StatusSnapshot& s);

// The values both take-over screens derive.
std::string take_over_current_text(const StatusSnapshot& s);
std::string take_over_target_text(const StatusSnapshot& s);

}  // namespace zyv::desktop
