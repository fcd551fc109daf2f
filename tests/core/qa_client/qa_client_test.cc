// The issue-board and question client against the board double: request lines and byte-exact
// bodies, the reply reader's failure texts, lenient records and the image addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "doubles/board/board.h"
#include "net/http.h"
#include "qa_client/qa_client.h"
#include "support/deep_json.h"
#include "support/temp.h"

namespace zyv::qa_client {
namespace {

using test::BoardDouble;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Reply = BoardDouble::Reply;

// Each test gets its own board with both service addresses pointing at it, so scripts and recorded
// requests don't carry over between tests.
class QaClient : public ::testing::Test {
 protected:
  BoardDouble board;
  testing::ScopedEnv env;
  void SetUp() override {
    // Keeps a proxy from the surrounding environment out of the way of requests to the local
    // board.
    env.set("no_proxy", "127.0.0.1");
    env.set("ZYV_QA_ENDPOINT", board.base());
    env.set("ZYV_AI_ENDPOINT", board.base());
  }
  // The one request the board got since the last call.
  BoardDouble::Recorded last() const {
    auto all = board.requests();
    // EXPECT rather than ASSERT, because ASSERT can be used only in functions returning void. The
    // empty record returned below lets the caller's own checks fail instead of reading past an
    // empty list.
    EXPECT_FALSE(all.empty());
    return all.empty() ? BoardDouble::Recorded{} : all.back();
  }
};

TEST(QaEndpoint, FromTheEnvironmentOrBuiltIn) {
  struct Row {
    std::optional<std::string> value;
    std::string board, ai;
  };
  // A value that is all whitespace, including the wide space U+3000, counts as unset and gives the
  // built-in address. Otherwise only slashes at the very end are cut: "5/ " ends in a space and
  // stays as it is, and a leading space stays too. "///" is not blank, so it becomes an empty
  // address and does not fall back.
  const Row rows[] = {
      {std::nullopt, "http://board.zyv.example:18080", "http://board.zyv.example:18081"},
      {"http://127.0.0.1:5///", "http://127.0.0.1:5", "http://127.0.0.1:5"},
      {"   ", "http://board.zyv.example:18080", "http://board.zyv.example:18081"},
      {"\u3000\t", "http://board.zyv.example:18080", "http://board.zyv.example:18081"},
      {"http://127.0.0.1:5/ ", "http://127.0.0.1:5/ ", "http://127.0.0.1:5/ "},
      {" http://127.0.0.1:5", " http://127.0.0.1:5", " http://127.0.0.1:5"},
      {"///", "", ""},
  };
  for (const auto& row : rows) {
    testing::ScopedEnv env;
    // An unset variable and a blank one are separate rows that must give the same result.
    if (row.value) {
      env.set("ZYV_QA_ENDPOINT", *row.value);
      env.set("ZYV_AI_ENDPOINT", *row.value);
    } else {
      env.unset("ZYV_QA_ENDPOINT");
      env.unset("ZYV_AI_ENDPOINT");
    }
    EXPECT_EQ(qa_endpoint(), row.board) << row.value.value_or("(unset)");
    EXPECT_EQ(ai_endpoint(), row.ai) << row.value.value_or("(unset)");
  }
}

TEST_F(QaClient, TrailingSlashesOfTheBaseAreNotSent) {
  // Without the cut the target would begin with more than one slash.
  env.set("ZYV_QA_ENDPOINT", board.base() + "///");
  ASSERT_TRUE(qa_list_issues(20, ""));
  EXPECT_EQ(last().target, "/api/issues?limit=20");
}

TEST_F(QaClient, ATopicFromUploadToReplies) {
  // The length is passed because the data contains a zero byte, at which a plain C string would
  // end.
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  auto name = qa_upload_image(png);
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "up1.png");
  auto up = last();
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.target, "/api/upload");
  // 10 bytes are three groups of three plus one byte, hence 16 characters ending in "==".
  EXPECT_EQ(up.body, R"({"data":"iVBORw0KGgoA/w=="})");
  EXPECT_EQ(up.header("Content-Type"), "application/json");
  EXPECT_EQ(up.header("User-Agent"), "zyv-manager/0.1.0");
  EXPECT_EQ(board.image("up1.png"), png);

  // The name returned by the upload is what ties the image to the topic; it is sent as an object
  // with a "name" key, not as a bare string.
  auto id = qa_new_issue("装不上", "第二步卡住", {*name}, "dev-0123456789abcdef", "1.0.37");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(last().target, "/api/issue/new");
  // The body is compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(last().body, R"({"title":"装不上","body":"第二步卡住","images":[{"name":"up1.png"}],)"
                         R"("uid":"dev-0123456789abcdef","ver":"1.0.37"})");

  ASSERT_TRUE(qa_reply(1, "我也是", {}, "dev-0123456789abcdef"));
  EXPECT_EQ(last().target, "/api/reply");
  // A reply carries no "ver", and an empty image list is still sent as [].
  EXPECT_EQ(last().body,
            R"({"issue_id":1,"body":"我也是","images":[],"uid":"dev-0123456789abcdef"})");
  EXPECT_EQ(last().header("User-Agent"), "zyv-manager/0.1.0");

  auto issue = qa_read_issue(1);
  ASSERT_TRUE(issue) << issue.error();
  EXPECT_EQ(last().target, "/api/issue?id=1");
  // qa_read_issue returns raw JSON; from_json turns it into the record.
  const Issue t = Issue::from_json(*issue);
  EXPECT_EQ(t.id, 1);
  EXPECT_EQ(t.title, "装不上");
  EXPECT_EQ(t.body, "第二步卡住");
  EXPECT_EQ(t.client_ver, "1.0.37");
  EXPECT_FALSE(t.closed());
  EXPECT_EQ(t.images, std::vector<std::string>{"up1.png"});
  ASSERT_EQ(t.replies.size(), 1u);
  EXPECT_EQ(t.replies[0].body, "我也是");
  EXPECT_EQ(t.replies[0].by_admin, false);
  // The reply count stays unset when a topic is read whole, because there "replies" is the array
  // itself. In the list below it is a number, so the count is set and the replies are empty.
  EXPECT_FALSE(t.reply_count);

  auto list = qa_list_issues(20, "open");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(last().target, "/api/issues?limit=20&status=open");
  ASSERT_TRUE((*list)["items"].is_array());
  const Issue entry = Issue::from_json((*list)["items"][0]);
  EXPECT_EQ(entry.reply_count, 1);
  EXPECT_EQ(entry.pinned, false);
  EXPECT_EQ(entry.updated_at, "2026-12-01 10:00");
  EXPECT_TRUE(entry.replies.empty());

  // The image as the Help page fetches it.
  auto url = qa_image_url(*name);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, board.base() + "/img/up1.png");
  // Fetches with the plain HTTP client, which shows that the address works without any help from
  // the question client.
  net::Request req;
  req.url = *url;
  auto img = net::Client().perform(req);
  ASSERT_TRUE(img) << img.error().full();
  EXPECT_EQ(img->status, 200);
  EXPECT_EQ(img->body, png);
}

TEST_F(QaClient, AQuestionGoesToTheQuestionService) {
  // Both services share one board here, so the target path is what tells this request from those
  // to the issue board.
  auto answer = qa_ask("怎么选目录？");
  ASSERT_TRUE(answer) << answer.error();
  auto req = last();
  EXPECT_EQ(req.target, "/api/ask");
  EXPECT_EQ(req.body, R"({"q":"怎么选目录？"})");
  EXPECT_EQ(req.header("User-Agent"), "zyv-manager/0.1.0");
  const AskAnswer a = AskAnswer::from_json(*answer);
  EXPECT_EQ(a.answer, "先在设置页选好数据目录。");
  EXPECT_TRUE(a.by_llm());
  EXPECT_EQ(a.disclaimer, "回答由模型生成，仅供参考");
  ASSERT_EQ(a.refs.size(), 1u);
  EXPECT_EQ(a.refs[0]["title"], "安装指南");
}

// Covers each padding length: one byte gives "==", two give "=", three give none, and empty input
// gives an empty string.
TEST_F(QaClient, UploadBodiesAreStandardBase64WithoutLineBreaks) {
  struct Row {
    std::string bytes, data;
  };
  std::string long_data;
  // 100 bytes are 33 groups of "aaa", each encoded as YWFh, and one last "a", YQ==. The 136
  // characters are longer than the 76 at which MIME encoders break lines.
  for (int i = 0; i < 33; ++i) long_data += "YWFh";
  long_data += "YQ==";
  const Row rows[] = {{"", ""},
                      {"f", "Zg=="},
                      {"fo", "Zm8="},
                      {"foo", "Zm9v"},
                      {"\xfb\xff\xbf", "+/+/"},
                      {std::string(100, 'a'), long_data}};
  for (const auto& row : rows) {
    ASSERT_TRUE(qa_upload_image(row.bytes));
    EXPECT_EQ(last().body, R"({"data":")" + row.data + R"("})");
  }
  // Every upload arrived whole.
  EXPECT_EQ(board.image("up6.png"), std::string(100, 'a'));
}

TEST_F(QaClient, ListLimitsAndFilters) {
  struct Row {
    std::uint64_t limit;
    std::string status, target;
  };
  // The limit is held between 1 and 100: 0 is sent as 1, and 101 or the largest 64-bit value as
  // 100. An empty status and "all" add no filter. The comparison minds letter case, so "All" is
  // passed on as an ordinary status.
  const Row rows[] = {
      {0, "", "/api/issues?limit=1"},
      {1, "", "/api/issues?limit=1"},
      {100, "", "/api/issues?limit=100"},
      {101, "", "/api/issues?limit=100"},
      {500, "all", "/api/issues?limit=100"},
      {std::numeric_limits<std::uint64_t>::max(), "open", "/api/issues?limit=100&status=open"},
      {7, "All", "/api/issues?limit=7&status=All"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(qa_list_issues(row.limit, row.status));
    EXPECT_EQ(last().target, row.target);
  }
}

// Scripted replies and what each operation makes of them.
TEST_F(QaClient, FailedRepliesBecomeOneText) {
  // Each operation has its own prefix, followed by the reply's "error" if that is a string and by
  // the HTTP status if not. An HTML page has no such member, so the status is used.
  board.script("/api/issues", Reply{502, "<html><body>Bad Gateway</body></html>", "text/html"});
  EXPECT_EQ(qa_list_issues(20, "").error(), "拉取列表失败：HTTP 502");

  board.script("/api/issue", Reply{404, R"({"error":"话题已删除"})"});
  EXPECT_EQ(qa_read_issue(9).error(), "读取话题失败：话题已删除");
  // An empty string is still a string: it is taken as it is and leaves nothing after the colon.
  board.script("/api/issue", Reply{404, R"({"error":""})"});
  EXPECT_EQ(qa_read_issue(9).error(), "读取话题失败：");
  // A number is not accepted as an error text, so the status is used again.
  board.script("/api/issue", Reply{404, R"({"error":5})"});
  EXPECT_EQ(qa_read_issue(9).error(), "读取话题失败：HTTP 404");
  board.script("/api/issue", Reply{302, ""});
  EXPECT_EQ(qa_read_issue(9).error(), "读取话题失败：HTTP 302");

  board.script("/api/reply", Reply{200, ""});
  EXPECT_EQ(qa_reply(1, "x", {}, "u").error(), "回复失败：返回不是 JSON");
  // null is valid JSON but is refused like a broken body, while the bare 0 further down is
  // accepted.
  board.script("/api/reply", Reply{200, "null"});
  EXPECT_EQ(qa_reply(1, "x", {}, "u").error(), "回复失败：返回不是 JSON");
  board.script("/api/reply", Reply{200, "{\"ok\":tr"});
  EXPECT_EQ(qa_reply(1, "x", {}, "u").error(), "回复失败：返回不是 JSON");
  // Nesting past the limit is refused with its cause, before anything is built from it.
  board.script("/api/reply",
               Reply{200, R"({"ok":true,"x":)" + zyv::testing::nested_arrays(64) + "}"});
  // The object around the arrays counts as one level: 64 arrays make 65 and are refused, 63 make
  // exactly 64 and pass.
  EXPECT_EQ(qa_reply(1, "x", {}, "u").error(), "回复失败：返回不是 JSON：嵌套超过 64 层");
  board.script("/api/reply",
               Reply{200, R"({"ok":true,"x":)" + zyv::testing::nested_arrays(63) + "}"});
  EXPECT_TRUE(qa_reply(1, "x", {}, "u"));
  // Any "error" member is ignored once the status means success, and 201 does so as well as 200.
  board.script("/api/reply", Reply{201, R"({"error":"ignored on success"})"});
  EXPECT_TRUE(qa_reply(1, "x", {}, "u"));
  board.script("/api/reply", Reply{200, "0"});
  EXPECT_TRUE(qa_reply(1, "x", {}, "u"));

  board.script("/api/ask", Reply{500, R"({"error":"模型忙"})"});
  EXPECT_EQ(qa_ask("q").error(), "提问失败：模型忙");
  board.script("/api/upload", Reply{413, ""});
  EXPECT_EQ(qa_upload_image("x").error(), "上传失败：HTTP 413");
  board.script("/api/issue/new", Reply{400, R"({"error":"标题太短"})"});
  EXPECT_EQ(qa_new_issue("t", "b", {}, "u", "v").error(), "发帖失败：标题太短");
}

TEST_F(QaClient, NewTopicIdsAndUploadNames) {
  struct IdRow {
    std::string body;
    std::int64_t id;
  };
  // Only a whole number that fits a signed 64-bit integer is taken as the id, and negative ones
  // are kept. A string, a fraction, a missing member, an array or the maximum plus one all give 0,
  // and the call still succeeds because the topic was posted.
  const IdRow ids[] = {{R"({"id":"12"})", 0},
                       {R"({"id":-3})", -3},
                       {R"({})", 0},
                       {R"([1])", 0},
                       {R"({"id":1.5})", 0},
                       {R"({"id":9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
                       {R"({"id":9223372036854775808})", 0}};
  for (const auto& row : ids) {
    board.script("/api/issue/new", Reply{200, row.body});
    auto id = qa_new_issue("t", "b", {}, "u", "v");
    ASSERT_TRUE(id) << row.body;
    EXPECT_EQ(*id, row.id) << row.body;
  }

  // Here, unlike with topic ids, a missing or non-string name is an error, since without it the
  // image can't be referred to.
  board.script("/api/upload", Reply{200, R"({"ok":true})"});
  EXPECT_EQ(qa_upload_image("x").error(), "上传成功但没拿到文件名");
  board.script("/api/upload", Reply{200, R"({"name":7})"});
  EXPECT_EQ(qa_upload_image("x").error(), "上传成功但没拿到文件名");
  board.script("/api/upload", Reply{200, R"({"name":""})"});
  // An empty name is a string and is returned as success.
  EXPECT_EQ(qa_upload_image("x"), std::string());
}

TEST_F(QaClient, ATopicReplyWithoutAnIssueIsNull) {
  board.script("/api/issue", Reply{200, "[]"});
  // A successful reply without an "issue" member gives null, not an error, so callers have to
  // check for it.
  EXPECT_EQ(qa_read_issue(-4).value(), Json());
  EXPECT_EQ(last().target, "/api/issue?id=-4");
  board.script("/api/issue", Reply{200, R"({"issue":5})"});
  // Whatever "issue" holds is handed on unchecked, even a plain number; from_json has to cope with
  // it.
  EXPECT_EQ(qa_read_issue(1).value(), Json(5));
  board.script("/api/issue", Reply{200, R"({"other":1})"});
  EXPECT_EQ(qa_read_issue(1).value(), Json());
}

TEST_F(QaClient, TimeOutsEndTheWait) {
  // Shorter than the 3000 ms for which the scripted replies below are held back.
  const QaTimings quick{5000, 1000, 1000};
  // No answer within the time-out: nothing was received.
  board.script("/api/issues", Reply{200, R"({"items":[]})", "application/json", 3000});
  EXPECT_THAT(qa_list_issues(5, "", quick).error(), StartsWith("连不上问题区："));
  board.script("/api/ask", Reply{200, R"({"answer":"a"})", "application/json", 3000});
  EXPECT_THAT(qa_ask("q", quick).error(), StartsWith("连不上教程问答："));
  // The status arrived, the body never finished: a reply whose body could not be read.
  board.script("/api/issue", Reply{200, R"({"issue":{"id":1}})", "application/json", 3000, true});
  EXPECT_EQ(qa_read_issue(1, quick).error(), "读取话题失败：返回不是 JSON");
  board.script("/api/issue", Reply{404, R"({"error":"gone"})", "application/json", 3000, true});
  // The body would have said "gone", but it never arrived whole, so only the status is left to
  // report.
  EXPECT_EQ(qa_read_issue(1, quick).error(), "读取话题失败：HTTP 404");
}

TEST(QaClientOffline, AClosedPortGivesTheSendFailureTexts) {
  std::string base;
  {
    // The board lives only in this block. Its address is copied out and then, with the board
    // destroyed, nothing listens there.
    BoardDouble gone;
    base = gone.base();
  }
  testing::ScopedEnv env;
  env.set("no_proxy", "127.0.0.1");
  env.set("ZYV_QA_ENDPOINT", base);
  env.set("ZYV_AI_ENDPOINT", base);
  // Listing and reading share one text; the other operations each have their own.
  EXPECT_THAT(qa_list_issues(1, "").error(), StartsWith("连不上问题区："));
  EXPECT_THAT(qa_read_issue(1).error(), StartsWith("连不上问题区："));
  EXPECT_THAT(qa_reply(1, "b", {}, "u").error(), StartsWith("回复发不出去："));
  EXPECT_THAT(qa_new_issue("t", "b", {}, "u", "v").error(), StartsWith("发不出去："));
  EXPECT_THAT(qa_upload_image("x").error(), StartsWith("上传失败："));
  EXPECT_THAT(qa_ask("q").error(), StartsWith("连不上教程问答："));
  // The client's own reason follows the colon.
  EXPECT_GT(qa_list_issues(1, "").error().size(), std::string("连不上问题区：").size());
}

TEST(QaRecords, ReadLeniently) {
  // Members of the wrong type are treated as missing and do not spoil the rest: the string id, the
  // number as title and the 1 for pinned are left unset, while body is still read.
  const Json v = Json::parse(R"({"id":"3","title":7,"status":"closed","replies":[{"author":"a",
      "by_admin":"yes"},5,{"body":"b","by_admin":true}],"pinned":1,"images":[{"name":"x.png"},
      {"name":3},"y.png",{"other":"z"}],"body":"d"})");
  const Issue t = Issue::from_json(v);
  EXPECT_FALSE(t.id);
  EXPECT_FALSE(t.title);
  EXPECT_TRUE(t.closed());
  // The bare 5 among the replies is dropped, leaving two of the three entries.
  ASSERT_EQ(t.replies.size(), 2u);
  EXPECT_EQ(t.replies[0].author, "a");
  EXPECT_FALSE(t.replies[0].by_admin);
  EXPECT_EQ(t.replies[1].by_admin, true);
  EXPECT_FALSE(t.pinned);
  // Only objects with a string "name" count, so one of the four images remains.
  EXPECT_EQ(t.images, std::vector<std::string>{"x.png"});
  EXPECT_EQ(t.body, "d");

  // Letter case matters: "Closed" does not close a topic.
  EXPECT_FALSE(Issue::from_json(Json::parse(R"({"status":"Closed"})")).closed());
  // A value that is not an object gives an empty record and no error.
  EXPECT_FALSE(Issue::from_json(Json::parse("[1,2]")).id);
  EXPECT_EQ(Issue::from_json(Json::parse(R"({"id":-7,"replies":2})")).reply_count, 2);

  const AskAnswer a = AskAnswer::from_json(
      Json::parse(R"({"answer":"x","answer_mode":"LLM","refs":[{"title":"t"},3,"s"]})"));
  // "LLM" in capitals is not recognised as the model's mode.
  EXPECT_FALSE(a.by_llm());
  // References are kept whatever their type, unlike replies; but "refs" must be an array, and a
  // lone object gives none.
  EXPECT_EQ(a.refs.size(), 3u);
  EXPECT_FALSE(a.disclaimer);
  EXPECT_TRUE(AskAnswer::from_json(Json::parse(R"({"refs":{"title":"t"}})")).refs.empty());

  EXPECT_EQ(qa_image_list({}).dump(), "[]");
  EXPECT_EQ(qa_image_list({"a", "b"}).dump(), R"([{"name":"a"},{"name":"b"}])");
}

TEST_F(QaClient, ImageNamesStayOneSegment) {
  board.put_image("a b#?.png", "bytes");
  auto url = qa_image_url("a b#?.png");
  ASSERT_TRUE(url);
  // Unescaped, "#" would start a fragment and "?" a query, and the server would look for a shorter
  // name.
  EXPECT_EQ(*url, board.base() + "/img/a%20b%23%3F.png");
  net::Request req;
  req.url = *url;
  auto got = net::Client().perform(req);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->body, "bytes");
  // The board sees the name decoded again, so the escaping changed nothing about which image is
  // meant.
  EXPECT_EQ(last().path, "/img/a b#?.png");

  // Escaping works on UTF-8 bytes: the one character becomes three escapes.
  EXPECT_EQ(qa_image_url("图.png").value(), board.base() + "/img/%E5%9B%BE.png");
  // Slashes and backslashes, control characters including 0x7f, and an empty name are refused. So
  // are two dots in a row anywhere, which also rules out "a..png".
  const std::vector<std::string> refused{"../x",  "a/b", "a\\b", "a\x01.png",
                                         "a\x7f", "",    "..",   "a..png"};
  for (const auto& bad : refused) {
    EXPECT_EQ(qa_image_url(bad).error(), "图片名不合法") << bad;
  }
}

}  // namespace
}  // namespace zyv::qa_client
