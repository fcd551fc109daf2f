// Pieces of the Help page's issue board views, without a window: the short time of rows and
// replies, one topic row, and the picture buttons of an open topic.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace zyv::desktop {

// A time text of 16 bytes or more gives its bytes 5 to 15 with "T" as a space
// ("2025-03-04T12:34:56Z" -> "03-04 12:34"); shorter texts stay as they are. The cut never
// splits a UTF-8 character: a character cut at either end is left out.
std::string short_time(std::string_view time);

struct IssueRowView {
  std::string id;  // "qa-item" + the topic id
  std::int64_t topic_id = 0;
  std::string title;
  std::string meta;  // "#42 · 未解决 · 3 回复 · 03-04 12:34 · 置顶", empty fields left out
  bool selected = false;
  bool operator==(const IssueRowView&) const = default;
};

IssueRowView render_issue_row(const Json& topic, std::optional<std::int64_t> selected);

struct ImageButton {
  std::string id;     // "qa-img-" + the 0-based position
  std::string label;  // "看第 {} 张" with the 1-based position
  std::string url;
  bool operator==(const ImageButton&) const = default;
};

struct TopicImagesView {
  std::string hint;  // "图片 {} 张：" counting every element
  std::vector<ImageButton> buttons;
  bool operator==(const TopicImagesView&) const = default;
};

// None when "images" is not an array with an element. An element gets a button when it is an
// object whose "name" is a non-empty text that `image_url` accepts (one safe path segment).
std::optional<TopicImagesView> render_topic_images(
    const Json& topic,
    const std::function<std::optional<std::string>(std::string_view)>& image_url);

// --- the Help page's checks and the screenshot dialog ------------------------------------------

// A new topic's check: "标题不能为空" for a title blank after trimming, else
// "描述太短，至少写一句发生了什么" for a description of 4 UTF-8 bytes or fewer after trimming.
std::optional<std::string> topic_check(std::string_view title, std::string_view description);

inline constexpr std::uint64_t kMaxImageBytes = 8'388'608;  // 8 MiB
// "图片超过 8 MB，压小一点" above 8 MiB.
std::optional<std::string> image_size_check(std::uint64_t bytes);

// The notice when neither dialog program is there (the user learns why nothing opens).
inline constexpr const char* kNoFileDialogNotice =
    "没有找到选文件的对话框（需要 zenity 或 kdialog）";

// The open-file dialog of a screenshot pick: zenity, else kdialog, titled "选择截图", offering
// png, jpg, jpeg, gif and webp files under the filter name "图片". None without either program
// (`found` answers whether a program is on PATH).
struct DialogCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const DialogCommand&) const = default;
};
std::optional<DialogCommand> image_dialog_command(
    const std::function<bool(std::string_view)>& found);

}  // namespace zyv::desktop
