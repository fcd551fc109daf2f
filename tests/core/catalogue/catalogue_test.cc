// The catalogue as it is kept: its texts are those of the value reader byte for byte (in both
// builds), it refuses what the value reader refuses with the same words, and it finds and
// sums up entries as the readers of the whole value do.
#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "catalogue/dist.h"
#include "util/json_io.h"

using zyv::Json;
using zyv::catalogue::Catalogue;
using zyv::catalogue::EntrySummary;
using zyv::catalogue::summarize_entry;

namespace {

// The order the catalogues of this binary are read in: the library's sorted one, or the desktop
// program's document order for the binary built with ZYV_TEST_DOCUMENT_ORDER.
#ifdef ZYV_TEST_DOCUMENT_ORDER
constexpr zyv::JsonOrder kOrder = zyv::JsonOrder::document;
#else
constexpr zyv::JsonOrder kOrder = zyv::JsonOrder::sorted;
#endif
constexpr bool kSortedBuild = kOrder == zyv::JsonOrder::sorted;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZYV_CATALOGUE_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Catalogue parsed(std::string_view text) {
  auto c = Catalogue::parse(text, {}, kOrder);
  EXPECT_TRUE(c) << text << ": " << c.error().full();
  return c ? *c : Catalogue();
}

// What the value reader makes of a text: its compact dump in this binary's order, and the
// sorted one.
std::string value_compact(std::string_view text) {
  return zyv::util::dump_compact(*zyv::util::parse_json_strict(text), kOrder);
}
// The value reader's value with its objects in this binary's order.
Json value_read(std::string_view text) {
  return zyv::util::in_order(*zyv::util::parse_json_strict(text), kOrder);
}
std::string value_sorted(std::string_view text) { return nlohmann::json::parse(text).dump(); }

}  // namespace

// The output of the code that kept the whole value, stored beside the input: unknown keys,
// large and odd numbers, escapes, keys given twice and an order unlike the sorted one.
TEST(Catalogue, OddCatalogueGivesTheBytesOfTheWholeValue) {
  const std::string text = fixture("odd_catalogue.json");
  const std::string sorted = fixture("odd_catalogue.sorted.json");
  const std::string compact = kSortedBuild ? sorted : fixture("odd_catalogue.ordered.json");
  ASSERT_FALSE(sorted.empty());
  const Catalogue read = parsed(text);
  EXPECT_EQ(read.sorted_text(), sorted);
  EXPECT_EQ(read.compact_text(), compact);
  const Catalogue from_value(*zyv::util::parse_json_strict(text), kOrder);
  EXPECT_EQ(from_value.sorted_text(), sorted);
  EXPECT_EQ(from_value.compact_text(), compact);
  EXPECT_EQ(zyv::util::dump_compact(read.to_json(), zyv::JsonOrder::document), compact);
}

TEST(Catalogue, TextsAreThoseOfTheValueReader) {
  const char* texts[] = {
      "{}",
      "[]",
      "  \"just a text\"\n",
      "-0.0",
      "null",
      R"([{"b":1,"a":[2,{"d":1,"c":2}]},3,"x",[],{}])",
      R"({"b":[],"a":{},"c":[[1],[2,[3]]]})",
      R"({"apps":[{"id":"1"}],"x":1,"apps":[{"id":"2"},{"id":"3"}]})",
      R"({"apps":[{"id":"1"}],"apps":"no longer an array"})",
      R"({"apps":{"id":"1"},"z":0,"apps":[{"id":"2"}]})",
      R"({"k":1,"k":[1],"k":{"a":1},"k":[2]})",
      "{\"\\u00e9\":1,\"e\":2,\"\\u0000\":3,\"E\":4,\"\\ud83d\\ude00\":5}",
      R"({"deep":[[[[[[[[[[[[{"a":[{"b":{}}]}]]]]]]]]]]]]})",
      // Elements whose keys need escapes or sort on bytes above ASCII, keys given twice.
      R"({"apps":[{"q\"k":1,"b\\s":2,"\u007f":3,"\u00e9":4,"/":5,"\t":6,"B":7,"a":8}]})",
      R"({"apps":[{"k":1,"a":{"z":1,"z":[2]},"k":{"y":0,"x":[{}]}},{"\ud83d\ude00":"\u0001"}]})",
      R"({"m":[{"f":1.5e300,"e":-0.0,"d":18446744073709551615,"c":-9223372036854775808,)"
      R"("b":0.1,"a":1E2,"files":{"z":"1","a":"2"}}]})",
  };
  for (const char* text : texts) {
    const Catalogue c = parsed(text);
    EXPECT_EQ(c.compact_text(), value_compact(text)) << text;
    EXPECT_EQ(c.sorted_text(), value_sorted(text)) << text;
    EXPECT_EQ(c.to_json(), value_read(text)) << text;
  }
  // An element with many members, some given twice (its keys are placed through an index).
  std::string element;
  for (int i = 149; i >= 0; --i)
    element += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  element += R"("m149":"again","m7":{"b":1,"a":2,"b":3})";
  const std::string text = R"({"apps":[{)" + element + R"(}],"n":{)" + element + "}}";
  const Catalogue c = parsed(text);
  EXPECT_EQ(c.compact_text(),
            zyv::util::dump_compact(zyv::util::in_order(Json::parse(text), kOrder), kOrder));
  EXPECT_EQ(c.sorted_text(), value_sorted(text));
}

TEST(Catalogue, RefusesWhatTheValueReaderRefusesWithTheSameWords) {
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const std::string long_cut = "{\"apps\":[\"" + std::string(5000, 'x');
  const std::string texts[] = {
      "\xEF\xBB\xBF{}",
      deep,
      R"({"apps":[1e400]})",
      "{} x",
      R"({"a":1,})",
      "",
      R"({"apps":[{"id":"a")",
      "{\"apps\":[\"a\x01\"]}",
      R"({"apps":[{"id":"\ud800"}]})",
      R"({"a" 1})",
      "[1,2",
      R"({"apps":[-]})",
      R"({"apps":[01]})",
      "nul",
      "{\"apps\":[\"\xC3\"]}",
      long_cut,
  };
  for (const auto& text : texts) {
    auto got = Catalogue::parse(text, {}, kOrder);
    auto want = zyv::util::parse_json_strict_reason(text);
    ASSERT_FALSE(want) << text;
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().full(), want.error().full()) << text;
  }
}

TEST(Catalogue, MembersAndSections) {
  const Catalogue c = parsed(
      R"({"version":"v1","mirrors":["a",{"url":"b"}],"manager":{"version":"2"},"n":3,
          "apps":[{"id":"x","version":"1"},7]})");
  EXPECT_TRUE(c.is_object());
  EXPECT_EQ(c.str("version"), "v1");
  EXPECT_EQ(c.str("n"), "");
  EXPECT_EQ(c.str("absent"), "");
  ASSERT_NE(c.member("manager"), nullptr);
  EXPECT_EQ(*c.member("manager"), Json::parse(R"({"version":"2"})"));
  EXPECT_EQ(c.member("mirrors"), nullptr);  // an array is a section
  EXPECT_EQ(c.value("mirrors"), Json::parse(R"(["a",{"url":"b"}])"));
  EXPECT_EQ(c.value("n"), Json(3));
  EXPECT_FALSE(c.value("absent"));
  EXPECT_EQ(c.section("apps").size(), 2u);
  EXPECT_EQ(c.section("apps").entry(0), Json::parse(R"({"id":"x","version":"1"})"));
  EXPECT_EQ(c.section("apps").entry_text(1), "7");
  EXPECT_TRUE(c.section("version").empty());
  EXPECT_TRUE(c.section("absent").empty());
  EXPECT_TRUE(c.section("").empty());

  const Catalogue root_array = parsed(R"([{"id":"a"}])");
  EXPECT_FALSE(root_array.is_object());
  EXPECT_EQ(root_array.member("id"), nullptr);
  EXPECT_TRUE(root_array.section("apps").empty());
  EXPECT_EQ(root_array.section("").size(), 1u);

  const Catalogue text = parsed(R"("apps")");
  EXPECT_FALSE(text.is_object());
  EXPECT_EQ(text.str("apps"), "");
  EXPECT_TRUE(text.section("apps").empty());

  EXPECT_TRUE(Catalogue().is_object());
  EXPECT_EQ(Catalogue().compact_text(), "{}");
}

// The first element whose "id" equals the key, or whose "name" does, whichever comes first:
// the search the readers of the whole value made, element by element.
TEST(Catalogue, FindsTheFirstElementByIdOrName) {
  const Json apps = Json::parse(R"([{"name":"a","n":0},{"id":"a","n":1},{"id":"b","name":"a","n":2},
      5,{"id":"","n":4},{"id":"c","n":5},{"name":"c","n":6},{"id":7,"name":"d","n":7}])");
  const Catalogue c(Json{{"apps", apps}}, kOrder);
  auto linear = [&](std::string_view key) -> std::optional<Json> {
    for (const auto& e : apps) {
      if (zyv::util::json_str(e, "id") == key || zyv::util::json_str(e, "name") == key)
        return zyv::util::in_order(e, kOrder);
    }
    return std::nullopt;
  };
  for (const char* key : {"a", "b", "c", "d", "", "7", "none"}) {
    EXPECT_EQ(c.find_entry("apps", key), linear(key)) << key;
  }
  EXPECT_FALSE(c.find_entry("models", "a"));
}

// The summary gives what the entry readers give of the whole value, whichever of an entry's
// own texts and its files decide.
TEST(Catalogue, SummariesAgreeWithTheEntryReaders) {
  const char* entries[] = {
      R"({"url":"u","sha256":"s"})",
      R"({"url":"u"})",
      R"({"url":"","sha256":"s"})",
      R"({"url":7,"files":[{"path":"a","sha256":"1","size":2}]})",
      R"({"files":[{"path":"a","sha256":"1","size":2},{"path":"b","sha256":"2","size":"3"}]})",
      R"({"sha256":"own","files":[{"path":"a","sha256":"1","size":2,"raw_size":9}]})",
      R"({"files":[{"path":"a","sha256":"1","size":-4},{"path":"","sha256":"2","size":5}]})",
      R"({"files":[{"path":"a","sha256":"","size":5},3,{"sha256":"x"}]})",
      R"({"files":[{"path":"a","sha256":"1","size":2},{"path":"../b","sha256":"2","size":3}]})",
      R"({"files":[{"path":"a","sha256":"1","size":2,"raw_size":4611686018427387905}]})",
      R"({"files":{"a/b":"1","c":"2","":"3","d":""}})",
      R"({"files":{"../a":"1"},"url":"u"})",
      R"({"base_url":"http://b/","files":[{"path":"x\\y","sha256":"1","size":1}]})",
      R"({"files":"a"})",
      R"({})",
  };
  for (const char* text : entries) {
    const Json e = Json::parse(text);
    const EntrySummary s = summarize_entry(e);
    EXPECT_EQ(s.has_payload, zyv::catalogue::entry_has_payload(e)) << text;
    EXPECT_EQ(s.sha256, zyv::catalogue::entry_sha256(e)) << text;
    std::uint64_t total = 0;
    if (auto files = zyv::catalogue::dist_files(e)) {
      for (const auto& f : *files)
        if (f.size && *f.size > 0) total += static_cast<std::uint64_t>(*f.size);
    }
    EXPECT_EQ(s.total_size, total) << text;
  }
}

TEST(Catalogue, SummariesAndTheElementHook) {
  const Json entry = Json::parse(R"({"id":"x","name":"n","version":"1.2","exe":"x.exe",
      "install_dir":"xd","revoked":true,"files":[{"path":"a/b","sha256":"ab","size":3,"url":"u"},
      {"path":"c","sha256":"cd","size":4}]})");
  EntrySummary s = summarize_entry(entry);
  EXPECT_EQ(s.id, "x");
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.version, "1.2");
  EXPECT_EQ(s.exe, "x.exe");
  EXPECT_EQ(s.install_dir, "xd");
  EXPECT_TRUE(s.revoked);
  EXPECT_TRUE(s.has_payload);
  EXPECT_EQ(s.sha256, zyv::catalogue::entry_sha256(entry));
  EXPECT_EQ(s.total_size, 7u);
  EXPECT_EQ(summarize_entry(Json::parse(R"({"id":5,"revoked":"yes"})")), EntrySummary{});
  EXPECT_EQ(summarize_entry(Json("x")), EntrySummary{});

  std::vector<std::string> seen;
  auto c = Catalogue::parse(
      R"({"apps":[{"id":"a"},2],"v":[true],"o":{"x":[1]}})",
      [&](std::string_view key, std::size_t index, const Json& e) {
        seen.push_back(std::string(key) + "#" + std::to_string(index) + "=" + e.dump());
      });
  ASSERT_TRUE(c);
  EXPECT_EQ(seen, (std::vector<std::string>{R"(apps#0={"id":"a"})", "apps#1=2", "v#0=true"}));
  EXPECT_EQ(c->section("apps").summary(0).id, "a");
}
