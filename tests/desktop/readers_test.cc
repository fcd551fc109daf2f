/*
 * Feeds the desktop's readers good, odd and broken JSON and checks the views, fallback values and
 * log events they give. The first tests run on a fixture that watches the process-wide log and
 * replaces the throttle's clock, so they can count events and move time by hand. The later ones
 * pass no log, or go through a fake core whose answer texts they set, and compare whole views. The
 * clock is global: a test that installs its own has to remove it before its variables go away.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/readers.h"
#include "desktop/desktop_support.h"
#include "support/deep_json.h"

namespace zyv::desktop::testing {
namespace {

// Labels differ from test to test here, so no result hangs on whether a throttle record outlives
// the test that made it.
class ReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The event counts in the tests expect only what was logged after this point.
    plog.set_mark();
    // The lambda reads `now` at each call, so a test moves time just by changing the member.
    set_log_throttle_clock([this] { return now; });
  }
  // The installed clock holds this fixture's `this`; left in place it would read a destroyed
  // object in the next test that logs.
  void TearDown() override { set_log_throttle_clock({}); }
  ProcessLog& plog = ProcessLog::get();
  // Seconds. Only the distances from this start matter.
  std::uint64_t now = 1'700'000'000;
};

TEST_F(ReadersTest, BadJsonIsLoggedOncePerLabelPerMinute) {
  EXPECT_TRUE(parse_core_json("storage", "abc", plog.log()).is_null());
  auto ev = plog.events("bad_json");
  ASSERT_EQ(ev.size(), 1u);
  const std::string err = ev[0]["err"];
  EXPECT_TRUE(err.starts_with("storage 解析失败：")) << err;
  EXPECT_TRUE(err.ends_with("｜原文：abc")) << err;
  EXPECT_NE(err.find("parse error"), std::string::npos) << err;  // the parser's own message
  EXPECT_EQ(ev[0]["cat"], "error");

  // 59 s after the logged failure the label is still blocked. The caller gets its null all the
  // same: the throttle holds back the event, not the result.
  now += 59;
  EXPECT_TRUE(parse_core_json("storage", "abc", plog.log()).is_null());
  EXPECT_EQ(plog.events("bad_json").size(), 1u);
  // Another label has its own window.
  parse_core_json("migrate", "{", plog.log());
  EXPECT_EQ(plog.events("bad_json").size(), 2u);
  // Now exactly 60 s after the first event. The blocked try at 59 s must not have started a new
  // window, or this one would be held back too.
  now += 1;
  parse_core_json("storage", "abc", plog.log());
  EXPECT_EQ(plog.events("bad_json").size(), 3u);
}

// The limit is inclusive: 240 characters are quoted whole and without the mark, 300 are cut to 240
// and get it. Each text has its own label, so the throttle lets all three through.
TEST_F(ReadersTest, LongTextsAreQuotedCutAt240Characters) {
  const std::string s300(300, 'x');
  const std::string s240(240, 'y');
  parse_core_json("t300", s300, plog.log());
  parse_core_json("t240", s240, plog.log());
  // Characters, not bytes: 250 Chinese characters are cut after 240 of them.
  std::string cjk;
  // In UTF-8 this character takes 3 bytes, 750 in all. A cut by bytes would keep 80 characters, or
  // split one at another limit.
  for (int i = 0; i < 250; ++i) cjk += "字";
  parse_core_json("tcjk", cjk, plog.log());
  auto ev = plog.events("bad_json");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_TRUE(ev[0]["err"].get<std::string>().ends_with("｜原文：" + std::string(240, 'x') +
                                                        "…[truncated]"));
  EXPECT_TRUE(ev[1]["err"].get<std::string>().ends_with("｜原文：" + s240));
  std::string cjk240;
  for (int i = 0; i < 240; ++i) cjk240 += "字";
  EXPECT_TRUE(ev[2]["err"].get<std::string>().ends_with("｜原文：" + cjk240 + "…[truncated]"));
}

TEST_F(ReadersTest, CoreErrorsAreLoggedAndTheValueStillReturned) {
  // Only a non-empty string in `error` counts as a core error. An empty one, a number and null are
  // ordinary answers and log nothing.
  EXPECT_EQ(parse_core_json("a", R"({"error":""})", plog.log()), Json::parse(R"({"error":""})"));
  parse_core_json("b", R"({"error":5})", plog.log());
  parse_core_json("c", R"({"error":null})", plog.log());
  EXPECT_TRUE(plog.events().empty());
  const Json v = parse_core_json("service", R"({"error":"磁盘满了","ok":false})", plog.log());
  EXPECT_EQ(v["ok"], false);
  auto ev = plog.events("core_error");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["cat"], "ui");
  // A core error is a well-formed answer, so it is filed under `ui` at debug level, while
  // unreadable JSON goes under `error`.
  EXPECT_EQ(ev[0]["level"], "debug");
  EXPECT_EQ(ev[0]["what"], "service");
  EXPECT_EQ(ev[0]["err"], "磁盘满了");
  // The two kinds share the label's window.
  parse_core_json("service", "nope", plog.log());
  // Counted without a kind: the bad JSON came in the same second as the core error under the same
  // label, so it leaves no event of its own.
  EXPECT_EQ(plog.events().size(), 1u);
}

TEST_F(ReadersTest, ParserAcceptsOnlyOneValueInJsonWhiteSpace) {
  EXPECT_EQ(parse_core_json("ws", " \t\r\n{\"a\":1}\n ", plog.log()), Json::parse(R"({"a":1})"));
  // Text after the value spoils the whole answer; the object already read is not returned.
  EXPECT_TRUE(parse_core_json("trail", R"({"a":1} x)", plog.log()).is_null());
  // A UTF-8 byte order mark is refused as well, even before a valid object.
  EXPECT_TRUE(parse_core_json("bom", "\xEF\xBB\xBF{}", plog.log()).is_null());
  EXPECT_EQ(plog.events("bad_json").size(), 2u);
}

// The outer object is a level itself: with 64 arrays inside the text is 65 deep and refused, with
// 63 it is exactly 64 and passes. The message names the depth, so such an answer can be told from
// a plain syntax error.
TEST_F(ReadersTest, NestingPastTheLimitIsBadJsonWithItsCause) {
  const std::string deep = R"({"ok":true,"x":)" + zyv::testing::nested_arrays(64) + "}";
  EXPECT_TRUE(parse_core_json("deep", deep, plog.log()).is_null());
  auto ev = plog.events("bad_json");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0]["err"].get<std::string>().starts_with("deep 解析失败：嵌套超过 64 层｜原文："))
      << ev[0]["err"];
  const std::string limit = R"({"ok":true,"x":)" + zyv::testing::nested_arrays(63) + "}";
  EXPECT_EQ(parse_core_json("limit", limit, plog.log())["ok"], true);
}

TEST(LogThrottle, LetsAKeyThroughOncePerMinute) {
  std::uint64_t now = 1000;
  // Captures a local by reference, so the clock has to be reset before the test returns.
  set_log_throttle_clock([&] { return now; });
  std::vector<bool> got;
  for (std::uint64_t t : {0, 30, 59, 60}) {
    now = 1000 + t;
    got.push_back(log_throttle_allow("k"));
  }
  EXPECT_EQ(got, (std::vector<bool>{true, false, false, true}));
  EXPECT_TRUE(log_throttle_allow("other"));
  // A clock set back keeps the key blocked until more than 59 s after the recorded time.
  now = 900;
  // The key's record stands at 1060. In unsigned arithmetic 900 - 1060 wraps to a huge number,
  // which a bare difference would take for a minute long past.
  EXPECT_FALSE(log_throttle_allow("k"));
  // 1119 is 59 s after the record at 1060 and still blocked; 1120 is 60 s after it and passes.
  now = 1000 + 60 + 59;
  EXPECT_FALSE(log_throttle_allow("k"));
  now = 1000 + 60 + 60;
  EXPECT_TRUE(log_throttle_allow("k"));
  set_log_throttle_clock({});
}

TEST(Readers, VaroResult) {
  EXPECT_FALSE(varo_view(std::nullopt).present);
  // An empty result is still a result: `present` alone tells it from no check at all.
  EXPECT_EQ(varo_view(state::VaroResult{}), (VaroView{true, false, "", "", "", ""}));
  EXPECT_EQ(varo_view(state::VaroResult{true, "PASS", "CONE", "SKIP", "d", 12}),
            (VaroView{true, true, "PASS", "CONE", "SKIP", "d"}));
  // Bytes that are not UTF-8 read as they did through the core's JSON text.
  const std::string bad = "启动\xff\xfe失败";
  // Writes the string with replacement characters for the bad bytes and reads it back, which gives
  // the text the view has to show.
  const std::string through_text =
      Json::parse(Json(bad).dump(-1, ' ', false, Json::error_handler_t::replace))
          .get<std::string>();
  // Makes sure the sample really changes on the way; otherwise the next check would prove nothing.
  EXPECT_NE(through_text, bad);
  EXPECT_EQ(varo_view(varo_result(false, "", bad)).detail, through_text);
  EXPECT_EQ(json_writer_text("启动失败"), "启动失败");
}

// A string is shown without quotes, any other value as compact JSON. A null member therefore reads
// "null", while a missing member, a text that is no object and unreadable JSON all give an empty
// string.
TEST(Readers, PrecisionMembersAsDisplayText) {
  struct Row {
    const char* text;
    const char* member;
    const char* want;
  } rows[] = {
      {R"({"mode":"auto"})", "mode", "auto"},
      {R"({"mode":3})", "mode", "3"},
      {R"({"note":"x"})", "mode", ""},
      {R"({"mode":null})", "mode", "null"},
      {R"({"mode":true})", "mode", "true"},
      {R"({"mode":2.5})", "mode", "2.5"},
      {R"({"mode":[1, "a"]})", "mode", R"([1,"a"])"},
      {R"({"mode":{"z":1,"a":2}})", "mode", R"({"z":1,"a":2})"},  // document order kept
      {R"("mode")", "mode", ""},
      {"not json", "mode", ""},
  };
  for (const auto& r : rows) {
    // A null log is allowed; the unreadable row still gets its empty view.
    const PrecisionView v = parse_precision(r.text, nullptr);
    EXPECT_EQ(std::string_view(r.member) == "mode" ? v.mode : v.note, r.want) << r.text;
  }
  EXPECT_EQ(parse_precision(R"({"mode":"on","note":{"a":1}})", nullptr),
            (PrecisionView{"on", R"({"a":1})"}));
}

TEST(Readers, KeyStatusesOfEachProviderObject) {
  // A provider whose value is not an object is left out. One with members of the wrong type stays,
  // with the defaults: 1 is not true and 2 is not a mask.
  EXPECT_EQ(parse_key_statuses(R"({"siliconflow":{"set":true,"mask":"****"},"telecom":"x",)"
                               R"("zhisheng":{"set":1,"mask":2}})",
                               nullptr),
            (KeyStatuses{{"siliconflow", {true, "****"}}, {"zhisheng", {false, ""}}}));
  EXPECT_EQ(parse_key_statuses("{not json", nullptr), KeyStatuses{});
  EXPECT_EQ(parse_key_statuses("[]", nullptr), KeyStatuses{});
}

TEST(Readers, InstallStatus) {
  FakeCore core;
  core.install_status = "[1,2,3,4,5,6,7,8]";
  // The error text quotes the answer's length in bytes, so the sample's length is pinned first.
  ASSERT_EQ(core.install_status.size(), 17u);
  EXPECT_EQ(core.core_install_status(),
            (InstallStatusView{"unknown", "读不出安装状态（core 返回 17 字节）", 0, 0, false}));
  core.install_status = "";
  EXPECT_EQ(core.core_install_status().error, "读不出安装状态（core 返回 0 字节）");
  // Without a policy the view says "full", and a number given as a string counts as 0.
  core.install_status = R"({"ok":true,"have":3,"want":"4"})";
  EXPECT_EQ(core.core_install_status(), (InstallStatusView{"full", "", 3, 0, true}));
  // An empty policy is a given one and stays empty; the "full" default is for a missing member
  // only. Negative counts pass unchanged.
  core.install_status = R"({"policy":"","have":-2})";
  EXPECT_EQ(core.core_install_status(), (InstallStatusView{"", "", -2, 0, false}));
  core.install_status = R"({"policy":"lite"})";
  EXPECT_EQ(core.core_install_status().policy, "lite");
  EXPECT_EQ(core.count("core_install_status"), 5u);
}

TEST(Readers, ReuseRoots) {
  FakeCore core;
  // Each array item gives a row, even the bare 3, so the rows match the array in number and order.
  // Wrong types fall back per member. `files` is unsigned: -1 becomes 0, while the largest 64-bit
  // value is kept.
  core.reuse_roots = R"([{"path":"/mnt/a/qormel_ZYV","bytes":-5,"files":7,"layout_rev":"2"},3,)"
                     R"({"path":1,"bytes":1.5,"files":-1},{"files":18446744073709551615}])";
  EXPECT_EQ(
      core.core_reuse_roots(),
      (std::vector<ReuseRootRow>{
          {"/mnt/a/qormel_ZYV", -5, 7}, {"", 0, 0}, {"", 0, 0}, {"", 0, 18446744073709551615ull}}));
  for (const char* text : {"[ ]", R"({"path":"x"})", "oops", ""}) {
    core.reuse_roots = text;
    EXPECT_TRUE(core.core_reuse_roots().empty()) << text;
  }
}

// A report the core hands over as a value reads as its text did: strings that are not UTF-8
// come out as the core's writer writes them.
TEST(Readers, ReportValuesReadAsTheirTexts) {
  // Two bytes that never occur in UTF-8, and at the end a lead byte without its continuation.
  const std::string bad = "盘\xff\xfe/x\xc3";
  const auto text_of = [](const Json& v) {
    return Json::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace));
  };
  const Json storage = {{"ok", true},
                        {"data_root", bad},
                        {"drive", bad},
                        {"error", bad},
                        {"usage", Json::array({Json{{"name", bad}, {"path", bad}, {"bytes", 3}}})}};
  EXPECT_EQ(storage_view(storage), storage_view(text_of(storage)));
  // Equal views alone would also pass if both kept the raw bytes; this shows that they were
  // replaced.
  EXPECT_NE(storage_view(storage).data_root, bad);
  const Json roots = Json::array({Json{{"path", bad}, {"bytes", 5}, {"files", 2}}});
  EXPECT_EQ(reuse_root_rows(roots), reuse_root_rows(text_of(roots)));
  const Json status = {{"ok", true}, {"have", 2}, {"want", 2}, {"policy", bad}};
  EXPECT_EQ(install_status_view(status), install_status_view(text_of(status)));
  const Json clean = {{"ok", false}, {"freed", 1}, {"blocked", 2}, {"error", bad}};
  EXPECT_EQ(clean_space_view(clean), clean_space_view(text_of(clean)));
  const Json reply = {{"ok", false}, {"msg", bad}, {"need_restart", true}};
  EXPECT_EQ(set_data_root_view(reply), set_data_root_view(text_of(reply)));
  // Checks the text itself, as two views that both lost the message would be equal too.
  EXPECT_EQ(set_data_root_view(reply).msg, text_of(reply)["msg"].get<std::string>());
  const Json advice = {{"mode", "auto"}, {"note", bad}};
  EXPECT_EQ(precision_view(advice), precision_view(text_of(advice)));
  const Json keys = {{"siliconflow", {{"set", true}, {"mask", bad}}}};
  EXPECT_EQ(key_statuses(keys), key_statuses(text_of(keys)));
}

TEST(Readers, CleanSpaceAndSetDataRootAnswers) {
  EXPECT_EQ(clean_space_view(Json::parse(R"({"ok":true,"freed":-4,"blocked":"2","error":3})")),
            (CleanSpaceView{"", -4, 0, true}));
  EXPECT_EQ(clean_space_view(Json::parse(R"(["ok"])")), CleanSpaceView{});
  EXPECT_EQ(set_data_root_view(Json::parse(R"({"ok":true,"need_restart":true})")),
            (SetDataRootView{std::nullopt, true, true}));
  // `ok` has to be a real true, and a message that is not a string counts as absent. The next line
  // shows that an empty message is present.
  EXPECT_EQ(set_data_root_view(Json::parse(R"({"ok":1,"msg":5})")), SetDataRootView{});
  EXPECT_EQ(set_data_root_view(Json::parse(R"({"msg":""})")).msg, std::string());
}

// Zero and less give a dash, fractions of a byte are dropped, not rounded (1023.9 gives 1023), and
// NaN reads as 0 bytes. TB is the last unit, so 2^51 stays 2048.0 TB. Infinity is held at the
// signed 64-bit maximum, about 2^63, and 2^63 / 2^40 is 8388608.
TEST(Readers, FormatBytes) {
  struct Row {
    double rate;
    const char* want;
  } rows[] = {
      {0, "-"},
      {-3, "-"},
      {0.5, "0 B/s"},
      {512, "512 B/s"},
      {1023.9, "1023 B/s"},
      {1024, "1.0 KB/s"},
      {1536, "1.5 KB/s"},
      {1048576, "1.0 MB/s"},
      {1024.0 * 1024 * 1024 * 3, "3.0 GB/s"},
      {std::ldexp(2048.0, 40), "2048.0 TB/s"},
      {std::nan(""), "0 B/s"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_bytes(r.rate), r.want) << r.rate;
  // Above the signed 64-bit range: the largest value, in TB.
  EXPECT_EQ(format_bytes(std::numeric_limits<double>::infinity()), "8388608.0 TB/s");
}

TEST(Readers, MemberConventions) {
  const Json v = Json::parse(
      R"({"t":"x","n":5,"neg":-2,"big":18446744073709551615,"f":2.5,"b":true,"s":"7"})");
  EXPECT_EQ(json_text(v, "t"), "x");
  // Unlike the precision view, this reader does not turn a number into text.
  EXPECT_EQ(json_text(v, "n"), "");
  EXPECT_EQ(json_int(v, "n"), 5);
  EXPECT_EQ(json_int(v, "neg"), -2);
  // Too large for a signed 64-bit value: the answer is 0, not a wrapped -1. A fraction gives 0 as
  // well and is not cut to 2.
  EXPECT_EQ(json_int(v, "big"), 0);
  EXPECT_EQ(json_int(v, "f"), 0);
  EXPECT_EQ(json_int(v, "s"), 0);
  EXPECT_TRUE(json_flag(v, "b"));
  EXPECT_FALSE(json_flag(v, "n"));
  EXPECT_EQ(json_number(v, "f"), 2.5);
  // The one reader here that takes both whole numbers and fractions.
  EXPECT_EQ(json_number(v, "n"), 5.0);
  EXPECT_EQ(json_number(v, "s"), 0.0);
  EXPECT_EQ(json_int(Json::array(), "n"), 0);
}

}  // namespace
}  // namespace zyv::desktop::testing
