/*
 * Turns the Help members of a ManagerApp into plain view values and binds the board seam to the
 * question service's client. help_content picks one of four contents, and render_issues_page fills
 * that part of the view while the others keep their defaults. The renderers only read the app;
 * small JSON helpers give an empty or zero value for a missing or mistyped field, so an odd topic
 * leaves blanks. The BoardApi closures do the slow work and are run by the Help actions, except
 * image_url, which rendering itself calls.
 */
#include "app/help_page.h"

#include <fmt/format.h>

#include "app/manager_app.h"
#include "qa_client/qa_client.h"
#include "util/files.h"
#include "zyv/platform/process.h"
#include "zyv/platform/text.h"

namespace zyv::desktop {

namespace {

// A missing key, a null and a number all come out as the empty text; the type is tested first
// because get would throw on them.
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// 0 stands for "no usable id", so the panel's meta line then starts with "#0".
std::int64_t id_of(const Json& obj) {
  if (!obj.is_object()) return 0;
  auto it = obj.find("id");
  return it == obj.end() ? 0 : qa_client::json_exact_i64(*it).value_or(0);
}

std::string attached_text(const std::vector<std::string>& images) {
  return images.empty() ? std::string() : fmt::format("已加 {} 张", images.size());
}

}  // namespace

// The caller waits here until the dialog has closed, which is why pick_screenshot runs it in its
// background body. Only a missing dialog program is an error; an empty path is read there as
// nothing chosen.
std::expected<std::string, std::string> run_image_dialog(
    const std::function<bool(std::string_view)>& found) {
  auto cmd = image_dialog_command(found);
  if (!cmd) return std::unexpected(std::string(kNoFileDialogNotice));
  platform::SpawnOptions o;
  o.program = cmd->program;
  o.args = cmd->args;
  o.stdout_spec = platform::OutputSpec::capture();
  o.stderr_spec = platform::OutputSpec::capture();
  auto r = platform::run(std::move(o));
  // A dialog that cannot start or is cancelled chooses nothing; its exit code says no more.
  if (!r) return std::string();
  return platform::trim_unicode(util::utf8_lossy(r->out));
}

BoardApi real_board_api() {
  BoardApi b;
  b.list_issues = [](std::uint64_t limit, const std::string& status) {
    return qa_client::qa_list_issues(limit, status);
  };
  b.read_issue = [](std::int64_t id) { return qa_client::qa_read_issue(id); };
  b.ask = [](const std::string& q) { return qa_client::qa_ask(q); };
  b.new_issue = [](const std::string& title, const std::string& body,
                   const std::vector<std::string>& images, const std::string& uid,
                   const std::string& version) {
    return qa_client::qa_new_issue(title, body, images, uid, version);
  };
  b.reply = [](std::int64_t id, const std::string& body, const std::vector<std::string>& images,
               const std::string& uid) { return qa_client::qa_reply(id, body, images, uid); };
  b.upload_image = [](const std::string& bytes) { return qa_client::qa_upload_image(bytes); };
  // The error text is dropped: rendering only needs to know whether there is an address.
  b.image_url = [](std::string_view name) -> std::optional<std::string> {
    auto url = qa_client::qa_image_url(name);
    if (!url) return std::nullopt;
    return *url;
  };
  b.pick_image_file = [] {
    return run_image_dialog(
        [](std::string_view p) { return platform::find_program(std::string(p)).has_value(); });
  };
  return b;
}

QaButtonView qa_button(std::string id, std::string label, bool highlighted) {
  return {std::move(id), std::move(label), highlighted};
}

// "a\n\nb" gives "a", " ", "b", and a closing line break adds one more " ". Empty text still gives
// one line, so the result is never without lines.
TextLinesView text_lines(std::string_view text, std::string slot) {
  TextLinesView v;
  v.slot = std::move(slot);
  for (;;) {
    const auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    v.lines.push_back(line.empty() ? std::string(" ") : std::move(line));
    // Must stay ahead of remove_prefix: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return v;
}

std::optional<std::string> json_title(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("title");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Keeps the order of the references but skips those without a text title, so the result can be
// shorter than the input.
std::vector<std::string> answer_ref_titles(const std::vector<Json>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) {
    if (auto t = json_title(r)) out.push_back(std::move(*t));
  }
  return out;
}

namespace {

AskView render_ask(const ManagerApp& a) {
  AskView v;
  v.send = qa_button("qa-ask-send", a.asking ? "思考中…" : "发送", true);
  v.note =
      "回答由简单的 AI 根据教程文档生成，仅供参考，通常 5~15 秒。真 BUG "
      "到「问题区」，价格报名退款找真人。";
  // Taken from ask_notice rather than board_message, because a click on either sub-tab clears
  // board_message and the reason would be lost.
  v.notice = a.ask_notice;
  v.empty = a.answer.empty();
  if (v.empty) {
    v.empty_label = "问用法，不问订单";
    v.empty_hint = "可以问：依赖装不动、显存不够、怎么换数据盘、某个页面是干什么的。";
    return v;
  }
  v.pill = a.answer_mode == "llm" ? "AI 回答" : "回答";
  if (!a.reference_titles.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < a.reference_titles.size(); ++i) {
      if (i) joined += " · ";
      joined += a.reference_titles[i];
    }
    v.refs_line = "参考：" + joined;
  }
  v.answer = text_lines(a.answer, "text");
  v.disclaimer = a.disclaimer;
  return v;
}

std::vector<IssueRowView> topic_rows(const ManagerApp& a) {
  std::vector<IssueRowView> rows;
  // refresh_issues asks for up to 80 topics, so a full answer is cut to its first 60 here.
  const std::size_t n = std::min(a.topic_list.size(), kMaxTopicRows);
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    rows.push_back(render_issue_row(a.topic_list[i], a.open_topic));
  return rows;
}

TopicListView render_list(const ManagerApp& a) {
  TopicListView v;
  const bool open_only = a.status_filter == "open";
  v.filter = qa_button("qa-f-toggle", open_only ? "只看未解决 ✓" : "只看未解决", open_only);
  v.new_topic = qa_button("qa-new", "发新帖", true);
  // Rows already on screen stay without a state line while a refresh runs. After a failed load
  // neither branch holds, and board_message alone explains the empty list.
  if (a.board_busy && a.topic_list.empty()) {
    v.state_line = "正在拉取…";
  } else if (a.list_loaded && a.topic_list.empty()) {
    v.state_line = "还没有人报过问题";
  }
  v.notice = a.board_message;
  v.rows = topic_rows(a);
  return v;
}

TopicFormView render_form(const ManagerApp& a) {
  TopicFormView v;
  v.pick = qa_button("qa-pick", "选截图…", false);
  v.cancel = qa_button("qa-cancel", "取消", false);
  v.submit = qa_button("qa-submit", "发布", true);
  v.attached = attached_text(a.images_to_attach);
  v.notice = a.board_message;
  return v;
}

TopicPanelView render_panel(const ManagerApp& a, const Json& t) {
  TopicPanelView v;
  v.back = qa_button("qa-back", "返回列表", false);
  v.title = text_of(t, "title");
  // Only the exact text "closed" closes a topic; a missing or unknown status shows as unsolved and
  // keeps the reply button.
  const bool closed = text_of(t, "status") == "closed";
  v.status_label = closed ? "已解决" : "未解决";
  v.status_slot = closed ? "ok" : "warn";
  std::string client = "未知";
  if (t.is_object()) {
    auto it = t.find("client_ver");
    if (it != t.end() && it->is_string()) client = it->get<std::string>();
  }
  v.meta = fmt::format("#{} · {} · {} · 客户端 {}", id_of(t), text_of(t, "author"),
                       short_time(text_of(t, "created_at")), client);
  v.body = text_lines(text_of(t, "body"), "text");
  const auto& url = a.deps().board.image_url;
  v.images = render_topic_images(t, [&url](std::string_view name) -> std::optional<std::string> {
    // The closure may be unset in a BoardApi filled only in part, and calling an empty
    // std::function throws.
    return url ? url(name) : std::nullopt;
  });
  const Json* replies = nullptr;
  if (t.is_object()) {
    auto it = t.find("replies");
    if (it != t.end() && it->is_array()) replies = &*it;
  }
  v.replies_title = fmt::format("回复 {}", replies ? replies->size() : 0);
  if (replies) {
    for (const auto& r : *replies) {
      ReplyView rv;
      rv.by_admin = bool_of(r, "by_admin");
      rv.author = rv.by_admin ? std::string("官方") : text_of(r, "author");
      rv.author_slot = rv.by_admin ? "accent" : "text";
      rv.time = short_time(text_of(r, "created_at"));
      rv.body = text_lines(text_of(r, "body"), "text");
      v.replies.push_back(std::move(rv));
    }
  }
  v.pick = qa_button("qa-rpick", "选截图…", false);
  v.attached = attached_text(a.images_to_attach);
  if (closed) {
    v.closed_note = "话题已关闭，不能再回复";
  } else {
    v.send = qa_button("qa-send", "回复", true);
  }
  v.notice = a.board_message;
  return v;
}

}  // namespace

// The order decides: the ask tab hides everything else, and the form hides an open topic.
// open_issue sets the id before the text has arrived, so the panel needs both members; until then
// the list stays. This test also makes the dereference of topic_detail in render_issues_page
// valid.
HelpContent help_content(const ManagerApp& a) {
  if (a.help_tab == 0) return HelpContent::ask;
  if (a.new_topic_form_open) return HelpContent::form;
  if (a.open_topic && a.topic_detail) return HelpContent::panel;
  return HelpContent::list;
}

HelpPageView render_issues_page(const ManagerApp& a) {
  HelpPageView v;
  v.ask_tab = qa_button("qa-tab-ask", "AI 快问", a.help_tab == 0);
  v.issues_tab = qa_button("qa-tab-issues", "问题区", a.help_tab != 0);
  v.content = help_content(a);
  switch (v.content) {
    case HelpContent::ask:
      v.ask = render_ask(a);
      break;
    case HelpContent::form:
      v.form = render_form(a);
      break;
    case HelpContent::panel:
      v.panel = render_panel(a, *a.topic_detail);
      break;
    case HelpContent::list:
      v.list = render_list(a);
      break;
  }
  return v;
}

// Uses the same test as the full page, so the rows cannot show beside a form or a panel.
std::vector<IssueRowView> render_topic_rows(const ManagerApp& a) {
  if (help_content(a) != HelpContent::list) return {};
  return topic_rows(a);
}

}  // namespace zyv::desktop
