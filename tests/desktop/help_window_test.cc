// The Help page in the real window, through the real board client on the board double: the
// first visit opens topic one, "返回列表" reaches the list, a row opens its topic, a picture
// button opens the board's image address, and the quick ask shows its answer.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "desktop/fixture_world.h"
#include "desktop/window_support.h"
#include "doubles/board/board.h"

namespace zyv::desktop::testing {
namespace {

// Drives the Help page through the real window: tests click items by their id and then read the
// items' visibility and properties, the calls recorded by the core and the requests logged by the
// board double. HelpWindowTest scripts a list of three topics and one topic answer, opens the
// window on the home screen and leaves each test to enter the Help tab itself. Its click helper
// also runs the queued work and gives Qt time to update, so a test can check the result on the
// next line. Where a test changes the app's members directly, the bridge has to be refreshed
// before the window follows.
QString text_of(QQuickItem* it) { return it ? it->property("text").toString() : QString(); }
QString qs(const char* s) { return QString::fromUtf8(s); }

class HelpWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    env.set("ZYV_QA_ENDPOINT", board_double.base());
    env.set("ZYV_AI_ENDPOINT", board_double.base());
    board = real_board_api();
    Json items = Json::array();
    for (int i = 1; i <= 3; ++i) {
      items.push_back({{"id", i},
                       {"title", "话题 " + std::to_string(i)},
                       {"replies", i},
                       {"updated_at", "2025-03-04T12:34:56Z"}});
    }
    board_double.script("/api/issues", {200, Json{{"items", items}}.dump()});
    // This answer is given for every id asked for, so tests that open another row check open_topic
    // or the request's target, not the title in the panel.
    board_double.script(
        "/api/issue",
        {200, Json{{"issue",
                    {{"id", 1},
                     {"title", "话题 1"},
                     {"author", "小王"},
                     {"body", "a\n\nb"},
                     {"images", Json::array({"text", {{"name", "a b.png"}}, {{"name", ""}}})},
                     {"replies", Json::array({{{"by_admin", true}, {"body", "收到"}}})}}}}
                  .dump()});
    load_fixture(core, clock, state_.path(), "ready");
    timings.cycle = std::chrono::hours(1);
    core.udp_check = varo_result(true);
    open();
    exec.run_ready();
    // The snapshot and the start screen are set by hand, so the refresh after them is what brings
    // both to the window.
    app->snapshot = std::make_shared<const StatusSnapshot>(collect_snapshot(core, clock));
    app->current_screen = Screen::home;
    bridge.refresh();
  }
  // The work queued by the click runs first, then the short wait lets Qt process events and create
  // or hide items. An ASSERT that fails in here leaves this helper but not the test that called
  // it.
  void click(const char* id) {
    QQuickItem* it = item(id);
    ASSERT_TRUE(it && it->isVisible()) << id;
    click_centre(it);
    exec.run_ready();
    QTest::qWait(20);
  }
  // False both for an item that does not exist and for one that is there but hidden; where the
  // difference matters, tests compare item() with nullptr.
  bool shown(const char* id) {
    QQuickItem* it = item(id);
    return it && it->isVisible();
  }

  zyv::testing::ScopedEnv env;
  test::BoardDouble board_double;
  zyv::testing::TempDir state_;
};

TEST_F(HelpWindowTest, FirstVisitOpensTopicOneAndBackReachesTheList) {
  click("tab-帮助");
  ASSERT_TRUE(shown("qa-tab-issues"));
  click("qa-tab-issues");
  ASSERT_TRUE(shown("qa-detail"));
  EXPECT_EQ(text_of(item("qa-detail-title")), qs("话题 1"));
  EXPECT_EQ(text_of(item("qa-images-hint")), qs("图片 3 张："));
  EXPECT_TRUE(shown("qa-img-1"));
  // The entries at 0 and 2 have no usable name, so no item is created for them at all. The number
  // in the id is the index in the array, counted from 0.
  EXPECT_EQ(item("qa-img-0"), nullptr);
  EXPECT_EQ(item("qa-img-2"), nullptr);
  save_shot(win, "help-panel.png");
  // Earlier calls are dropped so that the last one recorded must come from the picture button.
  core.clear_calls();
  click("qa-img-1");
  ASSERT_FALSE(core.calls().empty());
  EXPECT_EQ(core.calls().back(), "open_path(" + board_double.base() + "/img/a%20b.png)");
  click("qa-back");
  ASSERT_TRUE(shown("qa-list"));
  EXPECT_TRUE(shown("qa-item1") && shown("qa-item2") && shown("qa-item3"));
  save_shot(win, "help-list.png");
  click("qa-item2");
  EXPECT_EQ(app->open_topic, std::optional<std::int64_t>(2));
  EXPECT_TRUE(shown("qa-detail"));
}

TEST_F(HelpWindowTest, QuickAskShowsTheAnswerAndItsReferences) {
  click("tab-帮助");
  ASSERT_TRUE(shown("qa-ask-input"));
  // The question is put straight into the app's member; the click on send is what goes through the
  // window. No answer is scripted, so the reply comes from the board double itself.
  app->question_input = "怎么换盘";
  click("qa-ask-send");
  ASSERT_TRUE(shown("qa-answer-pill"));
  EXPECT_EQ(item("qa-answer-pill")->property("label").toString(), qs("AI 回答"));
  EXPECT_EQ(text_of(item("qa-answer-refs")), qs("参考：安装指南"));
  save_shot(win, "help-ask.png");
}

TEST_F(HelpWindowTest, AnUnreachableBoardKeepsItsNoticeAndIsAskedAgain) {
  // The change takes effect although the board client and the window already exist, so the
  // endpoint is looked up when a request is made.
  env.set("ZYV_QA_ENDPOINT", "http://127.0.0.1:9");  // nothing listens there
  click("tab-帮助");
  click("qa-tab-issues");
  ASSERT_TRUE(shown("qa-list"));
  EXPECT_TRUE(shown("qa-list-notice"));
  EXPECT_EQ(text_of(item("qa-list-notice")).toStdString(), app->board_message);
  EXPECT_NE(app->board_message, "");
  EXPECT_FALSE(shown("qa-list-state"));  // no "还没有人报过问题": nobody was asked
  save_shot(win, "help-board-unreachable.png");
  // The board is back: the next click asks again and opens the first topic.
  env.set("ZYV_QA_ENDPOINT", board_double.base());
  click("qa-tab-issues");
  // The count is one because the failed attempts went to the other address and never reached the
  // board double.
  EXPECT_EQ(board_double.requests_to("/api/issues").size(), 1u);
  EXPECT_TRUE(shown("qa-detail"));
}

TEST_F(HelpWindowTest, AFailedQuickAskShowsItsTextInTheAskView) {
  board_double.script("/api/ask", {500, R"({"error":"答不了"})"});
  click("tab-帮助");
  app->question_input = "怎么换盘";
  click("qa-ask-send");
  ASSERT_TRUE(shown("qa-ask-notice"));
  EXPECT_NE(app->board_message, "");
  EXPECT_EQ(text_of(item("qa-ask-notice")).toStdString(), app->board_message);
  EXPECT_FALSE(shown("qa-answer-pill"));
  save_shot(win, "help-ask-failed.png");
}

TEST_F(HelpWindowTest, ARowPastTwoToThe53OpensExactlyItsTopic) {
  const Json items =
      Json::array({{{"id", 1}, {"title", "一"}}, {{"id", 9007199254740993ull}, {"title", "大号"}}});
  board_double.script("/api/issues", {200, Json{{"items", items}}.dump()});
  click("tab-帮助");
  click("qa-tab-issues");
  // The first visit has opened topic 1 from the list, so the test must go back before a row can be
  // clicked.
  click("qa-back");
  ASSERT_TRUE(shown("qa-item9007199254740993"));
  click("qa-item9007199254740993");
  EXPECT_EQ(app->open_topic, std::optional<std::int64_t>(9007199254740993));
  const auto reads = board_double.requests_to("/api/issue");
  ASSERT_FALSE(reads.empty());
  EXPECT_NE(reads.back().target.find("id=9007199254740993"), std::string::npos)
      << reads.back().target;
}

// A topic that changes changes only its row: the other rows' delegates stay the same items.
TEST_F(HelpWindowTest, AChangedTopicChangesOnlyItsRow) {
  click("tab-帮助");
  click("qa-tab-issues");
  click("qa-back");
  ASSERT_TRUE(shown("qa-item1") && shown("qa-item2") && shown("qa-item3"));
  // The item pointers are kept so that identity can be compared later; a rebuilt delegate would
  // show the same text at a different address.
  QQuickItem* const first = item("qa-item1");
  QQuickItem* const third = item("qa-item3");
  QSignalSpy changed(bridge.helpTopics(), &RowListModel::dataChanged);
  QSignalSpy added(bridge.helpTopics(), &RowListModel::rowsInserted);
  QSignalSpy removed(bridge.helpTopics(), &RowListModel::rowsRemoved);
  ASSERT_EQ(app->topic_list.size(), 3u);
  app->topic_list[1]["title"] = "话题 2（改过）";
  bridge.refresh();
  QTest::qWait(20);
  // The first two arguments of dataChanged are the top-left and bottom-right index. Both must name
  // row 1, so the one signal covers that row alone.
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0].at(0).value<QModelIndex>().row(), 1);
  EXPECT_EQ(changed[0].at(1).value<QModelIndex>().row(), 1);
  EXPECT_TRUE(added.isEmpty());
  EXPECT_TRUE(removed.isEmpty());
  EXPECT_EQ(item("qa-item1"), first);
  EXPECT_EQ(item("qa-item3"), third);
  ASSERT_TRUE(shown("qa-item2"));
  // The delegate's entry map must carry the new title, which shows that the model's signal reached
  // the item on screen.
  EXPECT_EQ(item("qa-item2")->property("entry").toMap().value("title").toString(),
            qs("话题 2（改过）"));
}

TEST_F(HelpWindowTest, TheNoticeShowsInTheForm) {
  click("tab-帮助");
  click("qa-tab-issues");
  click("qa-back");
  click("qa-new");
  ASSERT_TRUE(shown("qa-new-form"));
  // The form is still empty, so the title check refuses it and its notice must appear inside the
  // form.
  click("qa-submit");
  EXPECT_EQ(text_of(item("qa-form-notice")), qs("标题不能为空"));
}

}  // namespace
}  // namespace zyv::desktop::testing
