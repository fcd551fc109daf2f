#include "util/json_io.h"

#include <gtest/gtest.h>

#include "support/temp.h"

namespace {

using namespace zyv::util;
using zyv::Json;
using zyv::testing::TempDir;
using zyv::testing::write_text;

TEST(ReadJsonValue, LenientReading) {
  TempDir t;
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
  EXPECT_EQ(read_json_value(t.path()), Json::object());  // a folder
}

TEST(JsonI64, IntegersAndDecimalTexts) {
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
  EXPECT_EQ(json_i64(Json::array(), "n"), std::nullopt);
}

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
  EXPECT_EQ(dump_pretty(v), want);
  EXPECT_EQ(dump_compact(Json{{"b", 1}, {"a", "\xff"}}), "{\"a\":\"\xEF\xBF\xBD\",\"b\":1}");
}

}  // namespace
