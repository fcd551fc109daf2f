/*
 * Turns issue-board JSON into plain view structs and checks user input, all without a window or
 * any state of its own. The two JSON readers give an empty text or 0 for a missing or mistyped
 * member, so a malformed topic still renders as a row. Rows take their time text from the same
 * cutter that callers can use directly. URL building and program lookup come in as callbacks.
 */
#include "app/board_views.h"

#include <fmt/format.h>

#include <limits>

#include "zyv/platform/text.h"

namespace zyv::desktop {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A fraction, a text or an unsigned value above the signed 64-bit maximum gives 0, the same as a
// missing member, so callers can't tell these apart from a real 0.
std::int64_t int_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v)
               : 0;
  }
  return 0;
}

}  // namespace

std::string short_time(std::string_view t) {
  if (t.size() < 16) return std::string(t);
  // Both ends may move to keep characters whole. With a 3-byte character on bytes 14 to 16, t[16]
  // is a continuation byte, so end steps back to 14 and bytes 5 to 13 remain.
  std::size_t begin = 5, end = 16;
  while (begin < end && continuation(t[begin])) ++begin;
  // A character that runs past byte 15 is cut at its lead byte.
  if (end < t.size() && continuation(t[end])) {
    while (end > begin && continuation(t[end])) --end;
  }
  std::string out(t.substr(begin, end - begin));
  for (auto& c : out) {
    if (c == 'T') c = ' ';
  }
  return out;
}

IssueRowView render_issue_row(const Json& topic, std::optional<std::int64_t> selected) {
  IssueRowView r;
  // A topic without a usable id gets 0, hence "qa-item0" and "#0", and it counts as selected when
  // 0 is selected.
  r.topic_id = int_of(topic, "id");
  r.id = fmt::format("qa-item{}", r.topic_id);
  r.title = text_of(topic, "title");
  const bool closed = text_of(topic, "status") == "closed";
  bool pinned = false;
  if (topic.is_object()) {
    auto it = topic.find("pinned");
    pinned = it != topic.end() && it->is_boolean() && it->get<bool>();
  }
  // The separator stands only between fields with text (a topic without a time has none).
  const std::string fields[] = {fmt::format("#{}", r.topic_id), closed ? "已解决" : "未解决",
                                fmt::format("{} 回复", int_of(topic, "replies")),
                                short_time(text_of(topic, "updated_at")), pinned ? "置顶" : ""};
  for (const auto& f : fields) {
    if (f.empty()) continue;
    if (!r.meta.empty()) r.meta += " · ";
    r.meta += f;
  }
  r.selected = selected && *selected == r.topic_id;
  return r;
}

std::optional<TopicImagesView> render_topic_images(
    const Json& topic,
    const std::function<std::optional<std::string>(std::string_view)>& image_url) {
  if (!topic.is_object()) return std::nullopt;
  auto it = topic.find("images");
  if (it == topic.end() || !it->is_array() || it->empty()) return std::nullopt;
  TopicImagesView v;
  v.hint = fmt::format("图片 {} 张：", it->size());
  // Numbering follows the array position, not the button count: if the second of three has no
  // name, the hint says 3 and the buttons are 1 and 3.
  for (std::size_t i = 0; i < it->size(); ++i) {
    const std::string name = text_of((*it)[i], "name");
    if (name.empty()) continue;
    auto url = image_url(name);
    if (!url) continue;  // not one safe path segment: no button
    v.buttons.push_back({fmt::format("qa-img-{}", i), fmt::format("看第 {} 张", i + 1), *url});
  }
  return v;
}

std::optional<std::string> topic_check(std::string_view title, std::string_view description) {
  if (platform::trim_unicode(title).empty()) return std::string("标题不能为空");
  // Counts bytes, not characters: "abcd" fails, while two Chinese characters (6 bytes) pass.
  if (platform::trim_unicode(description).size() <= 4) {
    return std::string("描述太短，至少写一句发生了什么");
  }
  return std::nullopt;
}

std::optional<std::string> image_size_check(std::uint64_t bytes) {
  // Exactly 8388608 bytes still passes.
  if (bytes > kMaxImageBytes) return std::string("图片超过 8 MB，压小一点");
  return std::nullopt;
}

std::optional<DialogCommand> image_dialog_command(
    const std::function<bool(std::string_view)>& found) {
  static constexpr const char* kTitle = "选择截图";
  // Asked first, so kdialog is looked up only when zenity is absent.
  if (found("zenity")) {
    return DialogCommand{"zenity",
                         {"--file-selection", std::string("--title=") + kTitle,
                          "--file-filter=图片 | *.png *.jpg *.jpeg *.gif *.webp"}};
  }
  if (found("kdialog")) {
    return DialogCommand{
        "kdialog",
        {"--getopenfilename", ".", "图片 (*.png *.jpg *.jpeg *.gif *.webp)", "--title", kTitle}};
  }
  return std::nullopt;
}

}  // namespace zyv::desktop
