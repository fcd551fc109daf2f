/*
 * Checks reading and writing JSON. The lenient file readers turn anything unreadable into an empty
 * object, while the strict parsers report an error and refuse text nested deeper than 64 levels
 * before parsing it. The writers are checked for layout, escaping and the choice between document
 * and sorted order. The strict parsers are also compared with the JSON library's own reader, on
 * results for valid text and on error messages for broken text.
 */
#include "util/json_io.h"

#include <gtest/gtest.h>

#include "support/temp.h"
#include "zyv/platform/text.h"

namespace {

using namespace zyv::util;
using zyv::Json;
using zyv::JsonOrder;
using zyv::testing::TempDir;
using zyv::testing::write_text;

TEST(ReadJsonValue, LenientReading) {
  TempDir t;
  // `value` is what any JSON is read as and `object` what remains when an object is required, so
  // the array and the number differ between the two. Whitespace around the value is accepted. A
  // byte-order mark, text after the value, a form feed, a comment or invalid UTF-8 makes the whole
  // file read as {}.
  struct Case {
    const char* name;
    std::string bytes;
    Json value;
    Json object;
  } cases[] = {
      {"bom", "\xEF\xBB\xBF{\"a\":1}", Json::object(), Json::object()},
      {"array", "[1,2]", Json::array({1, 2}), Json::object()},
      {"number", " 42\r\n", Json(42), Json::object()},
      {"object", "\t{\"a\": 1}\n", Json{{"a", 1}}, Json{{"a", 1}}},
      {"trailing", "{} x", Json::object(), Json::object()},
      {"two_values", "{}{}", Json::object(), Json::object()},
      {"form_feed", "\f{}", Json::object(), Json::object()},
      {"comment", "{} // c", Json::object(), Json::object()},
      {"bad_utf8", "\"\xff\"", Json::object(), Json::object()},
      {"empty", "", Json::object(), Json::object()},
  };
  for (const auto& c : cases) {
    write_text(t / c.name, c.bytes);
    EXPECT_EQ(read_json_value(t / c.name), c.value) << c.name;
    EXPECT_EQ(read_json_object(t / c.name), c.object) << c.name;
  }
  EXPECT_EQ(read_json_value(t / "missing"), Json::object());
  // Callers cannot tell a missing file or a folder from a file that holds {}.
  EXPECT_EQ(read_json_value(t.path()), Json::object());  // a folder
}

TEST(JsonI64, IntegersAndDecimalTexts) {
  // Parsed from text so that each number keeps the type the parser gives it: 4.0 stays a float and
  // is not taken as an integer. Decimal texts may carry a sign but no blanks or other characters.
  // "over" is one above the largest signed value and is refused, not clamped.
  Json o = Json::parse(R"({
    "n": 42, "plus": "+42", "neg": "-7", "blank": " 42", "frac": 4.2, "whole_float": 4.0,
    "bool": true, "sign": "-", "empty": "", "big": "9223372036854775807",
    "over": "9223372036854775808", "min": "-9223372036854775808", "huge": 18446744073709551615,
    "x": "4x", "null": null
  })");
  struct Case {
    const char* key;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"n", 42},
      {"plus", 42},
      {"neg", -7},
      {"blank", std::nullopt},
      {"frac", std::nullopt},
      {"whole_float", std::nullopt},
      {"bool", std::nullopt},
      {"sign", std::nullopt},
      {"empty", std::nullopt},
      {"big", INT64_MAX},
      {"over", std::nullopt},
      {"min", INT64_MIN},
      {"huge", -1},  // unsigned above the signed range: taken bit for bit
      {"x", std::nullopt},
      {"null", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_i64(o, c.key), c.want) << c.key;
  // A container that is not an object gives no value instead of throwing.
  EXPECT_EQ(json_i64(Json::array(), "n"), std::nullopt);
}

// A missing member, one of another type and a text that is really empty all give "", so the caller
// cannot distinguish them here.
TEST(JsonStr, TextsOnly) {
  Json o = {{"s", "v"}, {"n", 1}, {"z", nullptr}, {"e", ""}};
  EXPECT_EQ(json_str(o, "s"), "v");
  EXPECT_EQ(json_str(o, "n"), "");
  EXPECT_EQ(json_str(o, "z"), "");
  EXPECT_EQ(json_str(o, "e"), "");
  EXPECT_EQ(json_str(o, "missing"), "");
}

TEST(DumpPretty, LayoutAndEscaping) {
  Json v = Json::object();
  v["s"] = std::string("q\"b\\c\x01\x1f\b\t\n\f\r/中\x7f");
  v["e"] = Json::object();
  v["a"] = Json::array();
  v["l"] = Json::array({1, "x"});
  std::string want =
      "{\n"
      "  \"a\": [],\n"
      "  \"e\": {},\n"
      "  \"l\": [\n"
      "    1,\n"
      "    \"x\"\n"
      "  ],\n"
      "  \"s\": \"q\\\"b\\\\c\\u0001\\u001f\\b\\t\\n\\f\\r/中\x7f\"\n"
      "}";
  // The members were added as s, e, a, l, so the alphabetical result comes from the writer. Empty
  // containers stay on one line.
  EXPECT_EQ(dump_pretty(v, JsonOrder::sorted), want);
  EXPECT_EQ(dump_compact(Json{{"b", 1}, {"a", "\xff"}}, JsonOrder::sorted),
            "{\"a\":\"\xEF\xBF\xBD\",\"b\":1}");
  // Document order writes the members as they were added, at every depth; the value keeps
  // them so whichever order writes it.
  const Json nested = Json::parse(R"({"z":{"y":1,"x":[{"d":1,"c":2}]},"a":0})");
  EXPECT_EQ(dump_compact(nested, JsonOrder::document),
            R"({"z":{"y":1,"x":[{"d":1,"c":2}]},"a":0})");
  EXPECT_EQ(dump_compact(nested, JsonOrder::sorted), R"({"a":0,"z":{"x":[{"c":2,"d":1}],"y":1}})");
  // The opening bracket must survive, because `append_compact` adds to the text and does not
  // replace it.
  std::string appended = "[";
  append_compact(appended, nested, JsonOrder::sorted);
  EXPECT_EQ(appended, R"([{"a":0,"z":{"x":[{"c":2,"d":1}],"y":1}})");
  // `in_order` rearranges the value itself, so writing the result in document order gives the same
  // text as sorting while writing.
  EXPECT_EQ(dump_compact(in_order(nested, JsonOrder::sorted), JsonOrder::document),
            dump_compact(nested, JsonOrder::sorted));
  EXPECT_EQ(in_order(nested, JsonOrder::document), nested);
}

// With the default brackets, nested(3) gives "[[[]]]", which is three levels deep.
std::string nested(int levels, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// `levels` objects, each the only member of the one around it.
std::string objects(int levels) {
  // The innermost object is the "{}" in the middle, so the loops add one level less: objects(1) is
  // "{}" and objects(3) is {"a":{"a":{}}}.
  std::string s;
  for (int i = 1; i < levels; ++i) s += "{\"a\":";
  s += "{}";
  for (int i = 1; i < levels; ++i) s += "}";
  return s;
}

TEST(JsonDepth, DeeperThanTheLimitIsRefusedBeforeParsing) {
  ASSERT_EQ(kMaxJsonDepth, 64);
  EXPECT_EQ(kJsonTooDeep, "嵌套超过 64 层");
  // A thousand brackets inside a string are text and must not count as nesting. The escaped-quote
  // case checks that \" does not end the string early and expose the brackets after it.
  const std::string deep_string = "\"" + std::string(1000, '[') + "\"";
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  } cases[] = {
      {"64 arrays", nested(64), false},
      {"65 arrays", nested(65), true},
      {"64 objects", objects(64), false},
      {"65 objects", objects(65), true},
      {"64 mixed", "{\"a\":" + nested(63) + "}", false},
      {"65 mixed", "{\"a\":" + nested(64) + "}", true},
      {"100000 arrays", nested(100000), true},
      {"unclosed 65", std::string(65, '['), true},
      {"brackets inside a string", "[" + deep_string + "]", false},
      {"escaped quote inside a string", "[\"\\\"" + std::string(100, '{') + "\"]", false},
      {"65 inside a list", "[" + nested(64) + "," + nested(63) + "]", true},
      {"siblings at the limit", "[" + nested(63) + "," + nested(63) + "]", false},
  };
  // What counts is the depth at any one point, not the number of brackets: a list around two
  // values of 63 levels is 64 deep and passes, while a list around one of 64 is 65 deep. The
  // unclosed text is invalid anyway but must be reported as too deep, which shows that the depth
  // check runs before the parser.
  for (const auto& c : cases) {
    EXPECT_EQ(!json_depth_within_limit(c.text), c.refused) << c.name;
    EXPECT_EQ(!parse_json_strict(c.text).has_value(), c.refused) << c.name;
    auto r = parse_json_strict_reason(c.text);
    if (c.refused) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, kJsonTooDeep) << c.name;
      EXPECT_TRUE(is_json_too_deep(r.error())) << c.name;
      // The ordered and sorted parsers have to refuse the same texts for the same reason.
      auto ordered = parse_ordered_json_strict(c.text);
      ASSERT_FALSE(ordered) << c.name;
      EXPECT_TRUE(is_json_too_deep(ordered.error())) << c.name;
      EXPECT_TRUE(is_json_too_deep(parse_sorted_json_strict(c.text).error())) << c.name;
    } else if (r) {
      EXPECT_FALSE(dump_compact(*r, JsonOrder::document).empty()) << c.name;
    }
  }
  // A file reads as an empty object, like any other unreadable one.
  TempDir t;
  write_text(t / "deep.json", "{\"a\":" + nested(100000) + "}");
  EXPECT_EQ(read_json_value(t / "deep.json"), Json::object());
}

TEST(JsonStrict, ParserTextIsValidUtf8AndBomRefused) {
  // The parser quotes what it read up to the failing byte, which can cut a character.
  for (std::string_view text : {"{\"apps\": 你}", "[é]", "{\"a\": \"\xff\"}", "😀"}) {
    // Building the message must neither fail nor pass on a broken character, because error texts
    // may be shown or written out as UTF-8 later.
    auto r = parse_json_strict_reason(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(zyv::platform::is_valid_utf8(r.error().message)) << text;
  }
  // The quote of a huge token (an unterminated string) is kept short.
  auto long_token = parse_json_strict_reason("{\"a\": \"" + std::string(100000, 'x'));
  // The token has 100000 characters, but the message stays under 500 bytes and ends in an ellipsis
  // to show that it was shortened.
  ASSERT_FALSE(long_token);
  EXPECT_LT(long_token.error().message.size(), 500u);
  EXPECT_TRUE(long_token.error().message.ends_with("…"));
  auto cut = parse_json_strict_reason("{\"apps\": 你}");
  ASSERT_FALSE(cut);
  // The parser stops within the bytes of the unexpected character, and the part it had read
  // appears in the message as U+FFFD.
  EXPECT_NE(cut.error().message.find("\xEF\xBF\xBD"), std::string::npos) << cut.error().message;
  for (auto r : {parse_json_strict_reason("\xEF\xBB\xBF{}").error(),
                 zyv::Error(parse_sorted_json_strict("\xEF\xBB\xBF{}").error()),
                 zyv::Error(parse_ordered_json_strict("\xEF\xBB\xBF{}").error())}) {
    EXPECT_EQ(r.message, "unexpected byte-order mark at the start");
  }
  // The first member in the text is "b" with the value 1. A parser that sorted its keys would give
  // 2, the value of "a".
  EXPECT_EQ(*parse_ordered_json_strict(R"({"b":1,"a":2})")->begin(), 1);
}

// Objects past the size from which a key's place is found through an index read as the
// library's own reader reads them: members in the text's order, a key given twice keeping its
// first place and its last value, at any depth; what it refuses is refused with its words.
TEST(JsonStrict, ReadsAsTheLibraryReads) {
  // The keys run downwards from k199 to k0, so a reader that sorted them would show. k199 is
  // repeated after ten members, while the object is still small, and k3 after all two hundred, so
  // duplicates are met both before and after the index is in use. The nested k200 repeats a key at
  // a second level.
  std::string big;
  for (int i = 199; i >= 0; --i) {
    big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    if (i == 190) big += R"("k199":"again early",)";
  }
  big += R"("k3":"again late","k200":{"z":1,"a":2,"z":3})";
  std::string wide;  // just at and just past the size where the index starts
  // Sixty-five members run from w64 down to w0. Repeating the last and the first of them then
  // checks that both ends can be found: w0 changes from 64 to "last" and w64 from 0 to "first
  // again", each in its old place.
  for (int i = 0; i < 65; ++i)
    wide += "\"w" + std::to_string(64 - i) + "\":" + std::to_string(i) + ",";
  wide += R"("w0":"last","w64":"first again")";
  const std::string texts[] = {
      "{" + big + "}",
      R"({"a":[{)" + big + R"(}],"b":{"x":{)" + wide + R"(}}})",
      "[{" + wide + "},{" + big + "}]",
      R"({"b":1,"a":2,"b":3})",
      "{}",
  };
  for (const auto& text : texts) {
    const Json want = Json::parse(text);
    for (const auto& got : {*parse_json_strict(text), *parse_json_strict_reason(text),
                            Json(*parse_ordered_json_strict(text))}) {
      // Comparing the dumped texts checks the order of the members along with their values.
      EXPECT_EQ(got.dump(), want.dump()) << text;
    }
  }
  // Covers an object that is never closed, a trailing comma in a large object and in a list, a
  // missing comma and empty text. The large ones fail only after the index has come into use.
  const std::string broken[] = {"{" + big, "{" + big + ",}", R"({"a":1 "b":2})", "[1,]", ""};
  for (const auto& text : broken) {
    auto got = parse_json_strict_reason(text);
    // This parser's message is the reference. It has an error type of its own, which is converted
    // to `zyv::Error` before the texts are compared.
    auto want = parse_sorted_json_strict(text);
    ASSERT_FALSE(got) << text;
    ASSERT_FALSE(want) << text;
    EXPECT_EQ(got.error().message, zyv::Error(want.error()).message) << text;
    EXPECT_FALSE(parse_json_strict(text)) << text;
  }
}

}  // namespace
