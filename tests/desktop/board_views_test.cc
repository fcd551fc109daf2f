// The issue board's row text, short times on UTF-8 boundaries and the picture buttons.
#include <gtest/gtest.h>

#include "app/board_views.h"

namespace zyv::desktop {
namespace {

// A full timestamp keeps bytes 5 to 15, with the "T" shown as a space, so the year, the seconds
// and the "Z" drop out.
TEST(BoardViews, ShortTime) {
  EXPECT_EQ(short_time("2025-03-04T12:34:56Z"), "03-04 12:34");
  EXPECT_EQ(short_time(""), "");
  EXPECT_EQ(short_time("2025-03-04"), "2025-03-04");  // under 16 bytes: as it is
  // This text is 15 bytes, one short of the 16 needed for cutting, so it comes back whole, "T"
  // included.
  EXPECT_EQ(short_time("2025-03-04T12:3"), "2025-03-04T12:3");
  // "年" (3 bytes) at bytes 4..6 and "时" at 14..16: both cut, both left out.
  EXPECT_EQ(short_time("2025年03-04T1时35"), "03-04 1");
  // A character that starts inside and runs on past byte 15 is left out whole.
  EXPECT_EQ(short_time("2025-03-04T12:3分钟"), "03-04 12:3");
}

TEST(BoardViews, IssueRow) {
  const Json topic = {{"id", 42},     {"title", "装不上"}, {"status", "open"},
                      {"replies", 3}, {"pinned", true},    {"updated_at", "2025-03-04T12:34:56Z"}};
  // The second argument is the id of the open topic; the row counts as selected when it equals the
  // topic's own id, and with nullopt no row is selected.
  auto r = render_issue_row(topic, 42);
  EXPECT_EQ(r.meta, "#42 · 未解决 · 3 回复 · 03-04 12:34 · 置顶");
  EXPECT_EQ(r.id, "qa-item42");
  EXPECT_TRUE(r.selected);
  EXPECT_FALSE(render_issue_row(topic, std::nullopt).selected);
  // Values of the wrong JSON type fall back to defaults instead of throwing: the text "7" gives
  // #0, "x" gives 0 replies, and the number 1 does not count as pinned.
  const Json closed = {{"id", "7"}, {"status", "closed"}, {"replies", "x"}, {"pinned", 1}};
  EXPECT_EQ(render_issue_row(closed, std::nullopt).meta, "#0 · 已解决 · 0 回复");
  // A topic that is not an object still gives a row, and a missing status reads as unsolved.
  EXPECT_EQ(render_issue_row(Json::array(), std::nullopt).meta, "#0 · 未解决 · 0 回复");
}

// Separators stand only between fields that have text.
TEST(BoardViews, IssueRowLeavesOutEmptyFields) {
  struct Row {
    Json topic;
    const char* meta;
  } rows[] = {
      {{{"id", 7}, {"pinned", true}}, "#7 · 未解决 · 0 回复 · 置顶"},
      {{{"id", 7}, {"updated_at", ""}, {"pinned", false}}, "#7 · 未解决 · 0 回复"},
      {{{"id", 7}, {"updated_at", "昨天"}}, "#7 · 未解决 · 0 回复 · 昨天"},
      {{{"id", 7}, {"updated_at", "2025-03-04T12:34:56Z"}, {"pinned", true}},
       "#7 · 未解决 · 0 回复 · 03-04 12:34 · 置顶"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(render_issue_row(r.topic, std::nullopt).meta, r.meta) << r.topic.dump();
  }
}

TEST(BoardViews, PictureButtonsOnlyForSafeNames) {
  // Refuses names with a slash or "..", and encodes spaces only, which is enough for the names
  // below.
  auto url = [](std::string_view name) -> std::optional<std::string> {
    if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos)
      return std::nullopt;
    std::string enc;
    for (char c : name) enc += c == ' ' ? std::string("%20") : std::string(1, c);
    return "http://board.example/img/" + enc;
  };
  const Json topic = {
      {"images", Json::array({"text", {{"name", "a b.png"}}, {{"name", ""}}, {{"name", "../x"}}})}};
  auto v = render_topic_images(topic, url);
  ASSERT_TRUE(v);
  // The hint counts all four array entries, though only one of them yields a button.
  EXPECT_EQ(v->hint, "图片 4 张：");
  ASSERT_EQ(v->buttons.size(), 1u);
  // Id and label keep the picture's place in the whole array: "a b.png" is at index 1, hence
  // qa-img-1 and "第 2 张", even though it is the first button.
  EXPECT_EQ(v->buttons[0],
            (ImageButton{"qa-img-1", "看第 2 张", "http://board.example/img/a%20b.png"}));
  EXPECT_FALSE(render_topic_images(Json{{"images", Json::array()}}, url));
  EXPECT_FALSE(render_topic_images(Json{{"images", "x"}}, url));
}

TEST(BoardViews, TopicAndImageChecks) {
  EXPECT_EQ(topic_check("  ", "whatever"), std::optional<std::string>("标题不能为空"));
  // The length is taken after trimming: " abcd " is 6 bytes but leaves 4, and 5 is the least
  // accepted.
  EXPECT_EQ(topic_check("t", " abcd "),
            std::optional<std::string>("描述太短，至少写一句发生了什么"));
  EXPECT_EQ(topic_check("t", "abcde"), std::nullopt);
  EXPECT_EQ(topic_check("t", "出错"), std::nullopt);  // two characters are six bytes
  // The limit is inclusive: 8 × 1024 × 1024 = 8,388,608 bytes still pass, and one more fails.
  EXPECT_EQ(image_size_check(8'388'608), std::nullopt);
  EXPECT_EQ(image_size_check(8'388'609), std::optional<std::string>("图片超过 8 MB，压小一点"));
}

TEST(BoardViews, ScreenshotDialogPrefersZenityThenKdialog) {
  // Both programs are reported as present here, so the result shows the preference and not mere
  // availability.
  auto zenity =
      image_dialog_command([](std::string_view p) { return p == "zenity" || p == "kdialog"; });
  ASSERT_TRUE(zenity);
  EXPECT_EQ(zenity->program, "zenity");
  EXPECT_EQ(zenity->args[1], "--title=选择截图");
  auto kdialog = image_dialog_command([](std::string_view p) { return p == "kdialog"; });
  ASSERT_TRUE(kdialog);
  EXPECT_EQ(kdialog->program, "kdialog");
  EXPECT_FALSE(image_dialog_command([](std::string_view) { return false; }));
  EXPECT_STREQ(kNoFileDialogNotice, "没有找到选文件的对话框（需要 zenity 或 kdialog）");
}

}  // namespace
}  // namespace zyv::desktop
