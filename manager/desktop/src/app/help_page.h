// The Help page without a window: the board seam the Help actions call, and the page built from
// ManagerApp's Help members (sub-tabs, the AI quick ask, the topic list, the new-topic form and
// the topic panel). Colours are named by palette slot, as in views.h.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/board_views.h"
#include "util/json.h"

namespace zyv::desktop {

class ManagerApp;

// What the Help actions ask of the issue board and of the open-file dialog; `real_board_api`
// binds the board client and the dialog program found on PATH.
struct BoardApi {
  template <class T>
  using R = std::expected<T, std::string>;
  std::function<R<Json>(std::uint64_t limit, const std::string& status)> list_issues;
  std::function<R<Json>(std::int64_t id)> read_issue;
  std::function<R<Json>(const std::string& question)> ask;
  std::function<R<std::int64_t>(const std::string& title, const std::string& body,
                                const std::vector<std::string>& images, const std::string& uid,
                                const std::string& version)>
      new_issue;
  std::function<R<void>(std::int64_t id, const std::string& body,
                        const std::vector<std::string>& images, const std::string& uid)>
      reply;
  std::function<R<std::string>(const std::string& bytes)> upload_image;
  // The board's address of a stored image; none for a name that is not one safe path segment.
  std::function<std::optional<std::string>(std::string_view name)> image_url;
  // The chosen file's path, empty when the dialog was cancelled; the notice when no dialog
  // program is there.
  std::function<R<std::string>()> pick_image_file;
};
BoardApi real_board_api();

// The dialog's chosen path: the program found through `find`, run with an argument vector and
// its standard output trimmed; kNoFileDialogNotice without either program.
std::expected<std::string, std::string> run_image_dialog(
    const std::function<bool(std::string_view)>& found);

struct QaButtonView {
  std::string id;
  std::string label;
  bool highlighted = false;
  bool operator==(const QaButtonView&) const = default;
};
QaButtonView qa_button(std::string id, std::string label, bool highlighted);

// The text cut at every "\n" only; an empty line is a single space so that it keeps its height.
struct TextLinesView {
  std::vector<std::string> lines;
  std::string slot = "text";
  bool operator==(const TextLinesView&) const = default;
};
TextLinesView text_lines(std::string_view text, std::string slot = "text");

std::optional<std::string> json_title(const Json& value);
std::vector<std::string> answer_ref_titles(const std::vector<Json>& refs);

struct AskView {
  std::string input_id = "qa-ask-input";
  QaButtonView send;
  std::string note;
  bool empty = true;  // no answer: the two empty-state texts
  std::string empty_label, empty_hint;
  std::string pill;       // "AI 回答" or "回答"
  std::string refs_line;  // "参考：A · B · C", empty without titles
  TextLinesView answer;
  std::string disclaimer;
  std::string notice;  // why the last question brought no answer; empty: no line
};

struct TopicListView {
  std::string id = "qa-list";
  QaButtonView filter, new_topic;
  std::string state_line;  // "正在拉取…" / "还没有人报过问题" / empty
  std::string notice;
  std::vector<IssueRowView> rows;  // the first 60 topics
};

struct TopicFormView {
  std::string id = "qa-new-form";
  std::string title = "发新话题";
  std::string title_hint = "标题";
  std::string body_hint = "详细描述：用哪个应用、哪一步、报什么错";
  QaButtonView pick, cancel, submit;
  std::string attached;  // "已加 {} 张", empty without attachments
  std::string notice;
  std::string footnote = "发布后不能自己删除；要关闭话题请在话题里说明，官方会处理。";
};

struct ReplyView {
  std::string author;
  std::string author_slot;
  std::string time;
  bool by_admin = false;
  TextLinesView body;
};

struct TopicPanelView {
  std::string id = "qa-detail";
  QaButtonView back;
  std::string title;
  std::string status_label, status_slot;
  std::string meta;  // "#{} · {} · {} · 客户端 {}"
  TextLinesView body;
  std::optional<TopicImagesView> images;
  std::string replies_title;
  std::vector<ReplyView> replies;
  QaButtonView pick;
  std::string attached;
  std::string closed_note;           // "话题已关闭，不能再回复" for a closed topic
  std::optional<QaButtonView> send;  // none for a closed topic
  std::string notice;
};

enum class HelpContent : std::uint8_t { ask, form, panel, list };

struct HelpPageView {
  QaButtonView ask_tab, issues_tab;
  HelpContent content = HelpContent::ask;
  AskView ask;
  TopicListView list;
  TopicFormView form;
  TopicPanelView panel;
};

inline constexpr std::size_t kMaxTopicRows = 60;

// What the page shows now.
HelpContent help_content(const ManagerApp& app);
HelpPageView render_issues_page(const ManagerApp& app);
// The topic list's rows (the first 60 topics) while the page shows the list, else none: what
// render_issues_page puts in `list.rows`, without the rest of the page.
std::vector<IssueRowView> render_topic_rows(const ManagerApp& app);

}  // namespace zyv::desktop
