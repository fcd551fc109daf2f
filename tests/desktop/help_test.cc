// The Help page: its view built from ManagerApp's members, and its actions through the real
// board client on the board double (a fake zenity first on PATH for the screenshot dialog).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/desktop_support.h"
#include "doubles/board/board.h"
#include "support/temp.h"

namespace zyv::desktop::testing {
namespace {

namespace fs = std::filesystem;

// Drives the Help page without a window: each test sets ManagerApp's members or clicks by button
// id, then compares what render_issues_page builds from those members. A click can change state at
// once, while its board request waits in exec until run_ready, so checks placed before that call
// see the pending state and checks after it see the outcome. HelpTest points both endpoints at the
// board double, whose scripted answers shape the results and whose request log shows what was
// sent. HelpPickTest adds a fake dialog program that reads its answer from a file, so one test can
// make several different picks.
Json topic(std::int64_t id, const char* title) {
  return {{"id", id}, {"title", title}, {"status", "open"}, {"replies", 0}};
}

// text_lines turns an empty line into a single space, so "a\n" gives two lines and an empty text
// still gives one. A lone carriage return does not split a line.
TEST(HelpPieces, TextLinesAndReferenceTitles) {
  struct Row {
    const char* text;
    std::vector<std::string> lines;
  } rows[] = {{"a\n\nb", {"a", " ", "b"}}, {"a\n", {"a", " "}}, {"", {" "}}, {"a\rb", {"a\rb"}}};
  for (const auto& r : rows) EXPECT_EQ(text_lines(r.text).lines, r.lines) << r.text;
  // Entries that are not objects, have no title or have a title that is not a string are skipped.
  // An empty string is still a string, so it keeps its place between "B" and "C".
  const std::vector<Json> refs = {{{"title", "A"}}, {{"title", 3}}, Json("x"),
                                  {{"title", "B"}}, Json::object(), {{"title", ""}},
                                  {{"title", "C"}}};
  EXPECT_EQ(answer_ref_titles(refs), (std::vector<std::string>{"A", "B", "", "C"}));
  EXPECT_TRUE(answer_ref_titles({Json(1), Json::object()}).empty());
  EXPECT_EQ(qa_button("x", "发送", true), (QaButtonView{"x", "发送", true}));
}

class HelpTest : public AppTest {
 protected:
  // The endpoints and the real board client must be in place before make() builds the app. The
  // closing run_ready works off whatever start-up queued, so a test begins with nothing pending.
  void SetUp() override {
    AppTest::SetUp();
    env.set("ZYV_QA_ENDPOINT", board_double.base());
    env.set("ZYV_AI_ENDPOINT", board_double.base());
    board = real_board_api();
    make();
    exec.run_ready();
  }
  // Scripts the list answer in the board's shape, an object with the rows under "items". A
  // scripted answer is not used up by one request: later tests get the same reply twice from one
  // script.
  void list_of(const Json& items) {
    board_double.script("/api/issues", {200, Json{{"items", items}}.dump()});
  }
  HelpPageView view() const { return render_issues_page(*app); }

  zyv::testing::ScopedEnv env;
  test::BoardDouble board_double;
};

TEST_F(HelpTest, FirstLoadShowsSixtyRowsAndOpensTopicOne) {
  Json items = Json::array();
  for (int i = 1; i <= 80; ++i) items.push_back(topic(i, "t"));
  list_of(items);
  board_double.script("/api/issue", {200, Json{{"issue", topic(1, "第一个")}}.dump()});
  EXPECT_TRUE(app->click("tab-帮助"));
  // The click has only queued the load, so the busy flag and the loading line can be seen here,
  // before run_ready lets the request go out.
  EXPECT_TRUE(app->board_busy);
  // The sub-tab is set through the member, not by clicking it, because a click on "qa-tab-issues"
  // may send a list request of its own and upset the count of two below.
  app->help_tab = 1;
  EXPECT_EQ(view().content, HelpContent::list);
  EXPECT_EQ(view().list.state_line, "正在拉取…");
  exec.run_ready();
  // All 80 topics stay in the app; the limit of kMaxTopicRows applies when the view is built.
  EXPECT_EQ(app->topic_list.size(), 80u);
  ASSERT_EQ(app->open_topic, std::optional<std::int64_t>(1));
  auto v = view();
  ASSERT_EQ(v.content, HelpContent::panel);
  EXPECT_EQ(v.panel.title, "第一个");
  EXPECT_EQ(v.panel.back, (QaButtonView{"qa-back", "返回列表", false}));
  // Back to the list, which shows 60 rows, the opened one selected.
  EXPECT_TRUE(app->click("qa-back"));
  v = view();
  ASSERT_EQ(v.content, HelpContent::list);
  EXPECT_EQ(v.list.rows.size(), kMaxTopicRows);
  // Row 0 is topic 1, which "qa-back" has just left, so its row is not marked as selected.
  EXPECT_FALSE(v.list.rows[0].selected);
  EXPECT_EQ(v.list.state_line, "");
  // The list is asked for with 80 on every visit to the Help tab.
  EXPECT_TRUE(app->click("tab-帮助"));
  exec.run_ready();
  auto lists = board_double.requests_to("/api/issues");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_NE(lists[0].target.find("limit=80"), std::string::npos) << lists[0].target;
  // A row click opens its topic.
  board_double.script("/api/issue", {200, Json{{"issue", topic(7, "七")}}.dump()});
  EXPECT_TRUE(app->click("qa-back"));
  EXPECT_TRUE(app->click("qa-item7"));
  // The id is set by the click itself, while the panel's title has to wait for the topic's answer
  // in the next run_ready.
  EXPECT_EQ(app->open_topic, std::optional<std::int64_t>(7));
  exec.run_ready();
  EXPECT_EQ(view().panel.title, "七");
}

TEST_F(HelpTest, ListStatesAndAFailedList) {
  app->help_tab = 1;
  // With nothing loaded yet the page cannot say that nobody has reported anything, so the line
  // stays empty until a list has come back.
  EXPECT_EQ(view().list.state_line, "");  // before the first load
  list_of(Json::array());
  app->refresh_issues();
  exec.run_ready();
  EXPECT_EQ(view().list.state_line, "还没有人报过问题");
  board_double.script("/api/issues", {500, R"({"error":"坏了"})"});
  app->click("qa-f-toggle");
  // The filter's label changes with the click, before the new list is fetched. The request it
  // queues carries status=open, which is checked below on the latest list request.
  EXPECT_EQ(view().list.filter.label, "只看未解决 ✓");
  exec.run_ready();
  EXPECT_NE(view().list.notice.find("坏了"), std::string::npos) << view().list.notice;
  EXPECT_TRUE(app->topic_list.empty());
  EXPECT_NE(board_double.requests_to("/api/issues").back().target.find("status=open"),
            std::string::npos);
}

// A list that never came back is not a loaded list: no "nobody reported anything", and the
// next "问题区" click asks again.
TEST_F(HelpTest, AFailedFirstLoadKeepsItsNoticeAndIsTriedAgain) {
  board_double.script("/api/issues", {503, R"({"error":"维护中"})"});
  app->click("tab-帮助");
  exec.run_ready();
  EXPECT_FALSE(app->list_loaded);
  app->click("qa-tab-issues");
  exec.run_ready();
  // One request comes from opening the page and one from the sub-tab click, which asks again
  // because list_loaded is still false.
  EXPECT_EQ(board_double.requests_to("/api/issues").size(), 2u);
  auto v = view();
  ASSERT_EQ(v.content, HelpContent::list);
  EXPECT_EQ(v.list.state_line, "");
  EXPECT_NE(v.list.notice.find("维护中"), std::string::npos) << v.list.notice;
  // Also after a list that had loaded before: the failure unloads it.
  list_of(Json::array());
  app->click("qa-tab-issues");
  exec.run_ready();
  EXPECT_TRUE(app->list_loaded);
  EXPECT_EQ(view().list.state_line, "还没有人报过问题");
  board_double.script("/api/issues", {503, R"({"error":"维护中"})"});
  // The toggle is used here because it fetches even when a list is loaded, which lets a failure
  // follow a success.
  app->click("qa-f-toggle");
  exec.run_ready();
  EXPECT_FALSE(app->list_loaded);
  EXPECT_EQ(view().list.state_line, "");
  EXPECT_NE(view().list.notice.find("维护中"), std::string::npos);
}

TEST_F(HelpTest, TopicPanel) {
  // The topic leaves out "status" and the client's version, so the panel has to fall back to "未解决"
  // and "未知". Of the three images entries only the middle one has a usable name.
  const Json t = {{"id", 42},
                  {"title", "装不上"},
                  {"author", "小王"},
                  {"created_at", "2025-03-04T12:34:56Z"},
                  {"body", "a\n\nb"},
                  {"images", Json::array({"text", {{"name", "a b.png"}}, {{"name", ""}}})},
                  {"replies", Json::array({{{"author", "x"}, {"by_admin", true}, {"body", "好"}},
                                           {{"author", "y"}, {"body", "我也是"}}})}};
  // The members are filled in directly, so the panel is built from them with no request to the
  // board.
  app->help_tab = 1;
  app->open_topic = 42;
  app->topic_detail = t;
  app->board_message = "一条话题最多 4 张图";
  app->images_to_attach = {"up1.png"};
  auto p = view().panel;
  EXPECT_EQ(p.meta, "#42 · 小王 · 03-04 12:34 · 客户端 未知");
  EXPECT_EQ(p.status_label, "未解决");
  EXPECT_EQ(p.status_slot, "warn");
  EXPECT_EQ(p.body.lines, (std::vector<std::string>{"a", " ", "b"}));
  ASSERT_TRUE(p.images);
  // The hint counts every entry of the array, while a button needs a usable name. The button keeps
  // its entry's place in the array: index 1 becomes "看第 2 张", although it is the only button.
  EXPECT_EQ(p.images->hint, "图片 3 张：");
  ASSERT_EQ(p.images->buttons.size(), 1u);
  EXPECT_EQ(p.images->buttons[0].label, "看第 2 张");
  // The name is percent-encoded for the address, so the space in "a b.png" becomes %20.
  EXPECT_EQ(p.images->buttons[0].url, board_double.base() + "/img/a%20b.png");
  EXPECT_EQ(p.replies_title, "回复 2");
  // A reply marked by_admin is shown as "官方" in place of its own author "x"; the second reply has
  // no such mark and keeps "y".
  EXPECT_EQ(p.replies[0].author, "官方");
  EXPECT_EQ(p.replies[0].author_slot, "accent");
  EXPECT_EQ(p.replies[1].author, "y");
  EXPECT_EQ(p.attached, "已加 1 张");
  EXPECT_EQ(p.notice, "一条话题最多 4 张图");
  ASSERT_TRUE(p.send);
  // "../x" is no safe name: no button; a closed topic has no send button.
  app->topic_detail = Json{{"id", 1}, {"status", "closed"}, {"images", {{{"name", "../x"}}}}};
  p = view().panel;
  EXPECT_TRUE(p.images->buttons.empty());
  EXPECT_EQ(p.closed_note, "话题已关闭，不能再回复");
  EXPECT_FALSE(p.send);
  EXPECT_EQ(p.replies_title, "回复 0");
}

TEST_F(HelpTest, AskShowsTheAnswer) {
  board_double.script("/api/ask",
                      {200, R"({"answer":"a\n\nb","answer_mode":"llm","disclaimer":"仅供参考",
               "refs":[{"title":"A"},{"title":"B"},{"x":1},{"title":"C"}]})"});
  auto v = view();
  ASSERT_EQ(v.content, HelpContent::ask);
  EXPECT_TRUE(v.ask.empty);
  EXPECT_EQ(v.ask.empty_label, "问用法，不问订单");
  app->question_input = "   ";
  // A question of spaces is refused before anything is sent, so it does not count among the
  // requests checked below.
  app->click("qa-ask-send");
  EXPECT_EQ(app->board_message, "先把问题写进上面的输入框");
  app->question_input = "  怎么换盘  ";
  app->click("qa-ask-send");
  EXPECT_EQ(view().ask.send.label, "思考中…");
  app->click("qa-ask-send");  // ignored while asking
  exec.run_ready();
  auto asks = board_double.requests_to("/api/ask");
  // Three clicks on send give one request: the blank question was refused, and the third click
  // came while the second one's answer was pending.
  ASSERT_EQ(asks.size(), 1u);
  // The quotes in the searched text prove that the question was trimmed before sending. The input
  // itself keeps its spaces, as checked further down.
  EXPECT_NE(asks[0].body.find("\"怎么换盘\""), std::string::npos) << asks[0].body;
  v = view();
  EXPECT_FALSE(v.ask.empty);
  EXPECT_EQ(v.ask.pill, "AI 回答");
  // The third reference has no title and is left out of the line without leaving an empty place
  // between the separators.
  EXPECT_EQ(v.ask.refs_line, "参考：A · B · C");
  EXPECT_EQ(v.ask.answer.lines, (std::vector<std::string>{"a", " ", "b"}));
  EXPECT_EQ(v.ask.disclaimer, "仅供参考");
  EXPECT_EQ(app->question_input, "  怎么换盘  ");
  // The mode is compared with its case: "llm" gives the AI label, while "LLM" falls back to the
  // plain one.
  app->answer_mode = "LLM";
  EXPECT_EQ(view().ask.pill, "回答");
}

TEST_F(HelpTest, AQuestionWithoutAnAnswerSaysWhyInTheAskView) {
  app->question_input = " ";
  app->click("qa-ask-send");
  EXPECT_EQ(view().ask.notice, "先把问题写进上面的输入框");
  board_double.script("/api/ask", {500, R"({"error":"答不了"})"});
  app->question_input = "怎么换盘";
  app->click("qa-ask-send");
  EXPECT_EQ(view().ask.notice, "");  // a new question clears the last reason
  exec.run_ready();
  auto v = view();
  EXPECT_TRUE(v.ask.empty);
  EXPECT_NE(v.ask.notice, "");
  EXPECT_EQ(v.ask.notice, app->board_message);
  // Another sub-tab's notice is not the question's.
  app->click("qa-tab-issues");
  app->click("qa-tab-ask");
  // Changing sub-tabs clears board_message, but the ask view keeps its own copy of the reason, so
  // the failed question still explains itself on return.
  EXPECT_EQ(app->board_message, "");
  EXPECT_NE(view().ask.notice, "");
}

TEST_F(HelpTest, ChecksOfPostAndReply) {
  struct Row {
    const char* title;
    const char* body;
    const char* notice;  // empty: passes
  } rows[] = {{"  ", "abcd", "标题不能为空"},
              {"t", " abcd ", "描述太短，至少写一句发生了什么"},
              {"t", "abcde", ""},
              {"t", "出错", ""}};
  app->help_tab = 1;
  app->new_topic_form_open = true;
  for (const auto& r : rows) {
    // Without this, a notice from the row before could still be there when a row that passes
    // expects an empty one.
    app->board_message.clear();
    app->title_input = r.title;
    app->description_input = r.body;
    app->click("qa-submit");
    EXPECT_EQ(app->board_message, r.notice) << r.body;
    EXPECT_EQ(view().form.notice, r.notice);
    exec.run_ready();
  }
  // The two rows with an empty notice are the ones that reach the board; the refused rows send
  // nothing.
  EXPECT_EQ(board_double.requests_to("/api/issue/new").size(), 2u);
  app->open_topic = 1;
  app->topic_detail = topic(1, "t");
  app->reply_input = " \t";
  app->click("qa-send");
  EXPECT_EQ(app->board_message, "回复不能为空");
  // Four attached images already fill a topic, so the pick is refused at the click, without
  // running the queue or needing a dialog program.
  app->images_to_attach = {"1", "2", "3", "4"};
  app->click("qa-rpick");
  EXPECT_EQ(app->board_message, "一条话题最多 4 张图");
}

// A fake zenity prints the path of a PNG; it is uploaded and goes with the new topic.
class HelpPickTest : public HelpTest {
 protected:
  void SetUp() override {
    HelpTest::SetUp();
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    png = dir.path() / "shot 1.png";
    std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "pixels";
    // The script saves its arguments for a test to inspect, then prints the current content of
    // "choice". That file is read at each run, so choose() can change the answer between picks.
    std::ofstream(bin / "zenity") << "#!/bin/sh\necho \"$@\" > \"" << (dir.path() / "args").string()
                                  << "\"\ncat \"" << (dir.path() / "choice").string() << "\"\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    choose(png.string());
    const char* path = std::getenv("PATH");
    // The fake's folder goes first so that it wins over an installed zenity. The old PATH stays
    // behind it because the script itself needs cat.
    env.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  void choose(const std::string& text) {
    std::ofstream(dir.path() / "choice", std::ios::binary) << text << "\n";
  }
  zyv::testing::TempDir dir;
  fs::path png;
};

TEST_F(HelpPickTest, APickedPngIsUploadedAndAttached) {
  app->help_tab = 1;
  app->click("qa-new");
  app->click("qa-pick");
  exec.run_ready();
  ASSERT_EQ(app->images_to_attach.size(), 1u) << app->board_message;
  EXPECT_EQ(view().form.attached, "已加 1 张");
  // The stored bytes must equal the file's: the 8 signature bytes and the 6 of "pixels" make 14.
  EXPECT_EQ(board_double.image(app->images_to_attach[0]),
            std::optional<std::string>(std::string("\x89PNG\r\n\x1a\npixels", 14)));
  std::ifstream args(dir.path() / "args");
  std::string line;
  std::getline(args, line);
  EXPECT_NE(line.find("--title=选择截图"), std::string::npos) << line;
  EXPECT_NE(line.find("*.webp"), std::string::npos) << line;
  // Posting sends the name along and opens the new topic.
  app->title_input = "截图";
  app->description_input = "装到一半停了";
  app->click("qa-submit");
  exec.run_ready();
  ASSERT_EQ(app->board_message, "");
  auto posts = board_double.requests_to("/api/issue/new");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find("up1.png"), std::string::npos) << posts[0].body;
  EXPECT_TRUE(app->images_to_attach.empty());
  EXPECT_EQ(app->status_line, "已发布");
  EXPECT_EQ(view().content, HelpContent::panel);
  EXPECT_EQ(view().panel.title, "截图");
}

TEST_F(HelpPickTest, CancelUnreadableAndTooLarge) {
  // The dialog then prints just a newline. An empty choice counts as a cancel, so nothing is
  // attached and no notice appears.
  choose("");
  app->click("qa-pick");
  exec.run_ready();
  EXPECT_TRUE(app->images_to_attach.empty());
  EXPECT_EQ(app->board_message, "");
  choose((dir.path() / "missing.png").string());
  app->click("qa-pick");
  exec.run_ready();
  EXPECT_TRUE(app->board_message.starts_with("读不了这个文件：")) << app->board_message;
  struct Row {
    std::size_t size;
    const char* notice;
  } rows[] = {{8'388'608, ""}, {8'388'609, "图片超过 8 MB，压小一点"}};
  for (const auto& r : rows) {
    const fs::path big = dir.path() / "big.png";
    std::ofstream(big, std::ios::binary) << std::string(r.size, 'x');
    choose(big.string());
    app->board_message.clear();
    app->images_to_attach.clear();
    app->click("qa-pick");
    exec.run_ready();
    EXPECT_EQ(app->board_message, r.notice);
    EXPECT_EQ(app->images_to_attach.size(), r.notice[0] ? 0u : 1u);
  }
  // The one upload is the file at the limit. The cancelled pick, the missing file and the larger
  // file were all stopped before reaching the board.
  EXPECT_EQ(board_double.requests_to("/api/upload").size(), 1u);
}

// A pipe has no size: the read stops one byte past the limit instead of taking in all the
// writer offers.
TEST_F(HelpPickTest, AFileWithoutASizeIsReadOnlyUpToTheLimit) {
  const fs::path fifo = dir.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  choose(fifo.string());
  // 32 MiB is four times the limit, so a reader that stops just past 8 MiB leaves the writer well
  // short of it, even with what the pipe buffers.
  constexpr std::size_t kOffered = 32u << 20;
  std::size_t written = 0;
  // Opening a pipe for writing blocks until a reader opens it, so the writer needs its own thread
  // while run_ready reads on this one.
  std::thread writer([&] {
    // Writing to a pipe whose reader has closed raises SIGPIPE, which by default ends the whole
    // process. Ignored, it makes write return -1 and the loop ends. The setting is process-wide,
    // so the old one is put back.
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string chunk(64 * 1024, 'x');
    while (fd >= 0 && written < kOffered) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;  // the reader has gone
      written += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    std::signal(SIGPIPE, old);
  });
  app->click("qa-pick");
  exec.run_ready();
  // The join comes before the checks because written belongs to the writer thread until that
  // thread has ended.
  writer.join();
  EXPECT_EQ(app->board_message, "图片超过 8 MB，压小一点");
  EXPECT_LT(written, kOffered);
  EXPECT_TRUE(board_double.requests_to("/api/upload").empty());
}

// A file too big that its reader may not open: the size is known without reading it, so the
// size is what the user is told.
TEST_F(HelpPickTest, TheSizeIsCheckedBeforeTheFileIsRead) {
  zyv::testing::TempDir locked;
  fs::permissions(locked.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path big = locked.path() / "big.png";
  std::ofstream(big).close();
  // Resizing gives the file its length without writing the data. It must come before the
  // permissions are removed, since an ordinary account could not resize the file afterwards.
  fs::resize_file(big, kMaxImageBytes + 1);
  fs::permissions(big, fs::perms::none);
  choose(big.string());
  // As root the pick reads as an ordinary account does: once the dialog has answered, this
  // thread's file-system uid is nobody's (which takes away root's way past file modes) until
  // the body has ended.
  const bool root = ::geteuid() == 0;
  auto& pick = app->deps().board.pick_image_file;
  // The init-capture copies the real dialog function before the assignment replaces it. The uid
  // changes after the dialog has run, because the fake program and its answer file belong to the
  // account running the test.
  pick = [dialog = pick, root] {
    auto chosen = dialog();
    if (root) ::setfsuid(65534);
    return chosen;
  };
  app->click("qa-pick");
  exec.run_ui();  // the chain starts
  ASSERT_EQ(exec.pending_background(), 1u);
  // The background body runs on this thread, and setfsuid affects the calling thread alone, so the
  // uid can be restored right after it and before the rest of the queue runs.
  exec.run_one_background();
  if (root) ::setfsuid(0);
  exec.run_ready();
  EXPECT_EQ(app->board_message, "图片超过 8 MB，压小一点");
}

TEST_F(HelpTest, WithoutADialogProgramTheUserIsTold) {
  zyv::testing::TempDir empty;
  // PATH holds one empty folder, so neither dialog program can be found.
  env.set("PATH", empty.path().string());
  app->help_tab = 1;
  app->click("qa-new");
  app->click("qa-pick");
  exec.run_ready();
  EXPECT_EQ(view().form.notice, "没有找到选文件的对话框（需要 zenity 或 kdialog）");
}

}  // namespace
}  // namespace zyv::desktop::testing
