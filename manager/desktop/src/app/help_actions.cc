// The Help page's actions: each request to the board or the question service runs off the UI
// thread as a user action, and its result is written into the Help members on the UI thread.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <variant>

#include "app/manager_app.h"
#include "qa_client/qa_client.h"
#include "util/files.h"
#include "zyv/platform/text.h"

namespace zyv::desktop {

namespace {

inline constexpr std::uint64_t kListLimit = 80;

using ListResult = std::expected<Json, std::string>;

// The elements of the list value's "items" array; empty for anything else.
std::vector<Json> topics_of(const Json& list) {
  std::vector<Json> out;
  if (!list.is_object()) return out;
  auto it = list.find("items");
  if (it == list.end() || !it->is_array()) return out;
  out.assign(it->begin(), it->end());
  return out;
}

std::optional<std::int64_t> first_topic_id(const Json& list) {
  auto topics = topics_of(list);
  if (topics.empty() || !topics.front().is_object()) return std::nullopt;
  auto it = topics.front().find("id");
  if (it == topics.front().end()) return std::nullopt;
  return qa_client::json_exact_i64(*it);
}

// After a write to the board: the topic as it now reads and the list around it.
struct Reread {
  Json read, list;
};
std::expected<Reread, std::string> reread(const BoardApi& board, std::int64_t id,
                                          const std::string& filter) {
  auto read = board.read_issue(id);
  if (!read) return std::unexpected(read.error());
  auto list = board.list_issues(kListLimit, filter);
  if (!list) return std::unexpected(list.error());
  return Reread{std::move(*read), std::move(*list)};
}

}  // namespace

void ManagerApp::refresh_issues() {
  board_busy = true;
  struct Refreshed {
    Json list;
    std::optional<std::int64_t> first;
    std::optional<Json> first_read;
  };
  using Out = std::expected<Refreshed, std::string>;
  run_action<Out>(
      [board = deps_.board, filter = status_filter]() -> Out {
        auto list = board.list_issues(kListLimit, filter);
        if (!list) return std::unexpected(list.error());
        Refreshed r{std::move(*list), std::nullopt, std::nullopt};
        r.first = first_topic_id(r.list);
        if (r.first) {
          // A failed read of the first topic only means nothing opens by itself.
          if (auto read = board.read_issue(*r.first)) r.first_read = std::move(*read);
        }
        return r;
      },
      [](ManagerApp& app, Out out) {
        app.board_busy = false;
        // Only a list that came back counts as loaded: after a failure the list view keeps the
        // notice (not "还没有人报过问题") and the next "问题区" click asks again.
        app.list_loaded = out.has_value();
        if (!out) {
          app.board_message = out.error();
          app.topic_list.clear();
        } else {
          app.board_message.clear();
          app.topic_list = topics_of(out->list);
          if (!app.open_topic) {
            app.open_topic = out->first;
            app.topic_detail = out->first_read;
          }
        }
        app.redraw();
      });
}

void ManagerApp::open_issue(std::int64_t id) {
  open_topic = id;
  board_message.clear();
  board_busy = true;
  new_topic_form_open = false;
  run_action<ListResult>([board = deps_.board, id] { return board.read_issue(id); },
                         [](ManagerApp& app, ListResult out) {
                           app.board_busy = false;
                           if (out) {
                             app.topic_detail = std::move(*out);
                           } else {
                             app.board_message = out.error();
                           }
                           app.redraw();
                         });
}

void ManagerApp::ask_ai() {
  if (asking) return;
  std::string question = platform::trim_unicode(question_input);
  if (question.empty()) {
    board_message = "先把问题写进上面的输入框";
    ask_notice = board_message;
    redraw();
    return;
  }
  asking = true;
  board_message.clear();
  ask_notice.clear();
  answer.clear();
  answer_mode.clear();
  disclaimer.clear();
  reference_titles.clear();
  redraw();
  run_action<ListResult>(
      [board = deps_.board, question = std::move(question)] { return board.ask(question); },
      [](ManagerApp& app, ListResult out) {
        app.asking = false;
        if (!out) {
          app.board_message = out.error();
          app.ask_notice = out.error();
        } else {
          const auto a = qa_client::AskAnswer::from_json(*out);
          app.answer = a.answer.value_or("");
          app.answer_mode = a.answer_mode.value_or("");
          app.disclaimer = a.disclaimer.value_or("");
          app.reference_titles = answer_ref_titles(a.refs);
        }
        app.redraw();
      });
}

void ManagerApp::post_issue() {
  if (auto bad = topic_check(title_input, description_input)) {
    board_message = *bad;
    return;
  }
  board_busy = true;
  struct Posted {
    std::int64_t id = 0;
    Json read, list;
  };
  using Out = std::expected<Posted, std::string>;
  run_action<Out>(
      [board = deps_.board, title = title_input, body = description_input,
       images = images_to_attach, uid = device_id,
       version = snapshot ? snapshot->manager_version : std::string(),
       filter = status_filter]() -> Out {
        auto id = board.new_issue(title, body, images, uid, version);
        if (!id) return std::unexpected(id.error());
        auto now = reread(board, *id, filter);
        if (!now) return std::unexpected(now.error());
        return Posted{*id, std::move(now->read), std::move(now->list)};
      },
      [](ManagerApp& app, Out out) {
        app.board_busy = false;
        if (!out) {
          app.board_message = out.error();
        } else {
          app.board_message.clear();
          app.new_topic_form_open = false;
          app.images_to_attach.clear();
          app.open_topic = out->id;
          app.topic_detail = std::move(out->read);
          app.topic_list = topics_of(out->list);
          app.set_status("已发布");
        }
        app.redraw();
      });
}

void ManagerApp::send_reply(std::int64_t id) {
  if (platform::trim_unicode(reply_input).empty()) {
    board_message = "回复不能为空";
    return;
  }
  board_busy = true;
  using Out = std::expected<Reread, std::string>;
  run_action<Out>(
      [board = deps_.board, id, body = reply_input, images = images_to_attach, uid = device_id,
       filter = status_filter]() -> Out {
        if (auto r = board.reply(id, body, images, uid); !r) return std::unexpected(r.error());
        return reread(board, id, filter);
      },
      [](ManagerApp& app, Out out) {
        app.board_busy = false;
        if (!out) {
          app.board_message = out.error();
        } else {
          app.board_message.clear();
          app.images_to_attach.clear();
          app.topic_detail = std::move(out->read);
          app.topic_list = topics_of(out->list);
        }
        app.redraw();
      });
}

void ManagerApp::pick_screenshot() {
  if (images_to_attach.size() >= 4) {
    board_message = "一条话题最多 4 张图";
    return;
  }
  // Nothing chosen, an image name, or the text of what went wrong.
  using Out = std::variant<std::monostate, std::string, std::unexpected<std::string>>;
  run_action<Out>(
      [board = deps_.board]() -> Out {
        auto path = board.pick_image_file();
        if (!path) return std::unexpected(path.error());
        if (path->empty()) return std::monostate{};
        // The size first, so that a file too big is refused before any of it is read; the
        // read stops one byte past the limit (a file that grew since, or one without a size
        // such as a pipe, is not read to its end).
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(*path, ec);
        if (!ec) {
          if (auto big = image_size_check(size)) return std::unexpected(*big);
        }
        auto bytes = util::read_file_at_most(*path, kMaxImageBytes + 1);
        if (!bytes) {
          const auto& e = bytes.error();
          return std::unexpected(
              fmt::format("读不了这个文件：{}", e.causes.empty() ? e.message : e.causes.back()));
        }
        if (auto big = image_size_check(bytes->size())) return std::unexpected(*big);
        auto name = board.upload_image(*bytes);
        if (!name) return std::unexpected(name.error());
        return std::move(*name);
      },
      [](ManagerApp& app, Out out) {
        if (auto* err = std::get_if<std::unexpected<std::string>>(&out)) {
          app.board_message = err->error();
        } else if (auto* name = std::get_if<std::string>(&out)) {
          app.board_message.clear();
          app.images_to_attach.push_back(std::move(*name));
        }
        app.redraw();
      });
}

}  // namespace zyv::desktop
