// The strict record reader and the compact writer.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "transport/records.h"

namespace zyv::varo {
namespace {

// Has the length of a SHA-256 in hex, but the readers take shorter texts such as "x" as well, so
// the length is not checked there.
const std::string kSha(64, 'a');

struct ReadCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // Handed to parse_manifest unchanged. Cases with raw bytes, such as a bad UTF-8 sequence or a
  // control character, use ordinary literals because raw strings do not process \x escapes.
  std::string json;
  bool ok;
  std::string error_has;  // a piece of the error text when !ok
};

class ManifestRead : public ::testing::TestWithParam<ReadCase> {};

// An accepted case checks only that parsing succeeds; the values are compared in
// ValuesAndDefaults. A refused case must also fail for the expected reason, so that a text with
// another mistake in it does not pass by accident.
TEST_P(ManifestRead, AcceptsOrRefuses) {
  const auto& c = GetParam();
  auto m = parse_manifest(c.json);
  if (c.ok) {
    ASSERT_TRUE(m.has_value()) << m.error().message;
  } else {
    ASSERT_FALSE(m.has_value()) << c.json;
    EXPECT_NE(m.error().message.find(c.error_has), std::string::npos) << m.error().message;
  }
}

// Declared fields are strict: a repeat is refused even with an equal value, null is no substitute,
// and total must be a plain integer from 0 to 18446744073709551615, so -0, 1.0 and 1e3 fail.
// Undeclared fields may repeat but must still be well-formed. In deep_undeclared the record is
// level 1 and its first array bracket stands at offset 5, so level 65 opens at 5 + 63 = 68, the
// column in the message.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestRead,
    ::testing::Values(
        ReadCase{"object", R"({"name":"a","id":"b","total":1,"files":[]})", true, ""},
        ReadCase{"positional4", R"(["a","b",1,[]])", true, ""},
        ReadCase{"positional5", R"(["a","b",1,[],"f"])", true, ""},
        ReadCase{"positional3", R"(["a","b",1])", false,
                 "invalid length 3, expected struct Manifest with 5 elements"},
        ReadCase{"positional6", R"(["a","b",1,[],"f","g"])", false, "struct Manifest"},
        ReadCase{"missing_name", R"({"id":"b","total":1,"files":[]})", false,
                 "missing field `name`"},
        ReadCase{"missing_total_and_files", R"({"name":"a","id":"b"})", false,
                 "missing field `total`"},
        ReadCase{"dup_name_equal", R"({"name":"a","name":"a","id":"b","total":1,"files":[]})",
                 false, "duplicate field `name`"},
        ReadCase{"dup_undeclared", R"({"x":1,"x":2,"name":"a","id":"b","total":1,"files":[]})",
                 true, ""},
        ReadCase{"deep_undeclared",
                 "{\"x\":" + std::string(5000, '[') + std::string(5000, ']') +
                     R"(,"name":"a","id":"b","total":1,"files":[]})",
                 false, "嵌套超过 64 层 at line 1 column 68"},
        ReadCase{"malformed_undeclared", R"({"x":[1,,2],"name":"a","id":"b","total":1,"files":[]})",
                 false, "expected value"},
        ReadCase{"u64_max", R"({"name":"a","id":"b","total":18446744073709551615,"files":[]})",
                 true, ""},
        ReadCase{"u64_over", R"({"name":"a","id":"b","total":18446744073709551616,"files":[]})",
                 false, "out of range"},
        ReadCase{"negative", R"({"name":"a","id":"b","total":-1,"files":[]})", false, "u64"},
        ReadCase{"minus_zero", R"({"name":"a","id":"b","total":-0,"files":[]})", false, "u64"},
        ReadCase{"fraction", R"({"name":"a","id":"b","total":1.0,"files":[]})", false,
                 "floating point"},
        ReadCase{"exponent", R"({"name":"a","id":"b","total":1e3,"files":[]})", false,
                 "floating point"},
        ReadCase{"total_string", R"({"name":"a","id":"b","total":"1","files":[]})", false,
                 "expected u64"},
        ReadCase{"leading_zero", R"({"name":"a","id":"b","total":01,"files":[]})", false,
                 "invalid number"},
        ReadCase{"cert_fp_null", R"({"name":"a","id":"b","total":1,"files":[],"cert_fp":null})",
                 false, "null"},
        ReadCase{"name_null", R"({"name":null,"id":"b","total":1,"files":[]})", false, "null"},
        ReadCase{"bom", "\xEF\xBB\xBF{\"name\":\"a\",\"id\":\"b\",\"total\":1,\"files\":[]}", false,
                 "expected value"},
        ReadCase{"whitespace",
                 " \n\t{ \"name\" : \"a\" ,\r\n \"id\":\"b\", \"total\" : 1 , "
                 "\"files\" : [ ] }\n ",
                 true, ""},
        ReadCase{"trailing", R"({"name":"a","id":"b","total":1,"files":[]} x)", false,
                 "trailing characters"},
        ReadCase{"two_values", R"({"name":"a","id":"b","total":1,"files":[]}{})", false,
                 "trailing characters"},
        ReadCase{"not_record", R"("a")", false, "expected struct Manifest"},
        ReadCase{"empty", "", false, "EOF"},
        ReadCase{"invalid_utf8_value",
                 "{\"name\":\"\xC3\x28\",\"id\":\"b\",\"total\":1,\"files\":[]}", false, "unicode"},
        ReadCase{"invalid_utf8_key",
                 "{\"n\xFF\":1,\"name\":\"a\",\"id\":\"b\",\"total\":1,\"files\":[]}", false,
                 "unicode"},
        ReadCase{"lone_surrogate", R"({"name":"\ud800","id":"b","total":1,"files":[]})", false,
                 "surrogate"},
        ReadCase{"surrogate_pair", R"({"name":"\ud83d\ude00","id":"b","total":1,"files":[]})", true,
                 ""},
        ReadCase{"raw_control_char", "{\"name\":\"a\x01\",\"id\":\"b\",\"total\":1,\"files\":[]}",
                 false, "control character"},
        ReadCase{"key_case", R"({"Name":"a","id":"b","total":1,"files":[]})", false,
                 "missing field `name`"},
        ReadCase{"files_bad_entry", R"({"name":"a","id":"b","total":1,"files":[{"path":"x"}]})",
                 false, "missing field `size`"},
        ReadCase{"files_positional_entry",
                 R"({"name":"a","id":"b","total":1,"files":[["x",1,"s"]]})", true, ""},
        ReadCase{"files_entry_short", R"({"name":"a","id":"b","total":1,"files":[["x",1]]})", false,
                 "struct FileEntry with 3 elements"},
        ReadCase{"unterminated", R"({"name":"a","id":"b","total":1,"files":[)", false, "EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table's tests are registered under Table/ManifestRead, so this plain test can share the name
// without a clash.
TEST(ManifestRead, ValuesAndDefaults) {
  auto m = parse_manifest(R"({"name":"a","id":"b","total":1,"files":[]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "a");
  EXPECT_EQ(m->id, "b");
  EXPECT_EQ(m->total, 1u);
  // cert_fp is the one manifest field that may be left out, and it then reads as empty; in the
  // positional form it is the optional fifth element.
  EXPECT_TRUE(m->cert_fp.empty());
  auto p = parse_manifest(R"(["a","b",1,[],"f"])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cert_fp, "f");
  auto big = parse_manifest(
      R"({"name":"\u6a21\ud83d\ude00","id":"b","total":18446744073709551615,"files":[{"path":"a/b","size":3,"sha256":"x"}]})");
  ASSERT_TRUE(big);
  // A detour through double would round this value up to 2^64, so an exact match shows that the
  // number is read as an integer.
  EXPECT_EQ(big->total, 18446744073709551615ull);
  EXPECT_EQ(big->name, "\xE6\xA8\xA1\xF0\x9F\x98\x80");
  ASSERT_EQ(big->files.size(), 1u);
  EXPECT_EQ(big->files[0], (FileEntry{"a/b", 3, "x"}));
}

// Replies are looser than manifests, since the fields of the outer record may be missing, but
// types stay strict. Bad UTF-8 is refused in a declared text and passed over in an undeclared
// value; an undeclared key gets no such leave, as invalid_utf8_key in the table above shows.
TEST(TrackerReplies, DefaultsNullAndTypes) {
  auto a = parse_announce_resp("{}");
  ASSERT_TRUE(a);
  // An empty object parses, yet reads as a refusal because ok defaults to false; callers have to
  // check ok as well as the parse result.
  EXPECT_FALSE(a->ok);
  EXPECT_TRUE(a->you.empty() && a->error.empty() && a->peers.empty());
  auto m = parse_manifest_resp("{}");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->ok);
  EXPECT_FALSE(m->manifest.has_value());
  // null is accepted for manifest and means none, unlike null for ok, which is refused below.
  auto mnull = parse_manifest_resp(R"({"ok":true,"manifest":null})");
  ASSERT_TRUE(mnull);
  EXPECT_TRUE(mnull->ok);
  EXPECT_FALSE(mnull->manifest.has_value());
  // Numbers and strings are not converted to a boolean.
  EXPECT_FALSE(parse_announce_resp(R"({"ok":1})"));
  EXPECT_FALSE(parse_announce_resp(R"({"ok":"true"})"));
  EXPECT_FALSE(parse_manifest_resp(R"({"ok":null})"));
  // A peer without addr fails the whole reply; it is not dropped from the list.
  EXPECT_FALSE(parse_announce_resp(R"({"ok":true,"peers":[{"cert_fp":"x"}]})"));
  auto only = parse_announce_resp(R"({"ok":true,"peers":[{"addr":"1.2.3.4:5"}]})");
  ASSERT_TRUE(only);
  ASSERT_EQ(only->peers.size(), 1u);
  EXPECT_EQ(only->peers[0], (Peer{"1.2.3.4:5", {}, "", "", ""}));
  // Positional records may sit inside a keyed one: the manifest is given with four elements,
  // without cert_fp, and the peer with all five.
  auto full = parse_manifest_resp(
      R"({"ok":true,"manifest":["n","i",0,[]],"peers":[["a:1",["10.0.0.1:2"],"fp","s","d"]],"error":"e"})");
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_TRUE(full->manifest);
  EXPECT_EQ(full->manifest->id, "i");
  EXPECT_EQ(full->peers[0], (Peer{"a:1", {"10.0.0.1:2"}, "fp", "s", "d"}));
  // Invalid UTF-8 in a declared text of a reply given as bytes.
  EXPECT_FALSE(parse_announce_resp("{\"ok\":true,\"you\":\"\xFF\"}"));
  // ...but an undeclared value is only skipped.
  EXPECT_TRUE(parse_announce_resp("{\"ok\":true,\"other\":\"\xFF\"}"));
}

// Every reader holds the manager's nesting limit, 64 levels with the record's own, skipped
// values included; the 65th bracket is refused where it stands.
TEST(RecordRead, NestingPastSixtyFourLevelsIsRefused) {
  // n levels of brackets; inside a record's own braces arrays(63) reaches level 64 and arrays(64)
  // level 65.
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The same depth built from objects, each the value of "k" in the one around it, with 0 in the
  // middle.
  auto objects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"k":)";
    s += "0";
    return s + std::string(n, '}');
  };
  // The members without their braces, so that the same text serves as a whole manifest and as one
  // nested in a reply.
  const std::string m = R"("name":"a","id":"b","total":1,"files":[])";
  // Whether a reader takes the text, with its error when it does not.
  auto via = [](auto parse) {
    return [parse](const std::string& j, std::string* e) {
      auto r = parse(j);
      if (!r) *e = r.error().message;
      return r.has_value();
    };
  };
  const struct {
    const char* name;
    std::string json;
    std::function<bool(const std::string&, std::string*)> read;
    // Counts the record's own braces. In a manifest reply the outer object is level 1 and the
    // manifest level 2, so arrays(62) reaches exactly 64.
    int levels;  // of the deepest bracket
  } cases[] = {
      {"manifest, skipped arrays", "{" + m + ",\"x\":" + arrays(63) + "}", via(parse_manifest), 64},
      {"manifest, skipped arrays", "{" + m + ",\"x\":" + arrays(64) + "}", via(parse_manifest), 65},
      {"manifest, skipped objects", "{" + m + ",\"x\":" + objects(64) + "}", via(parse_manifest),
       65},
      {"announce reply", R"({"ok":true,"x":)" + arrays(100000) + "}", via(parse_announce_resp), 65},
      {"manifest reply, inside the manifest",
       R"({"ok":true,"manifest":{)" + m + R"(,"x":)" + arrays(63) + "}}", via(parse_manifest_resp),
       65},
      {"manifest reply, inside the manifest",
       R"({"ok":true,"manifest":{)" + m + R"(,"x":)" + arrays(62) + "}}", via(parse_manifest_resp),
       64},
      {"frame, unclosed", R"({"t":"file","x":)" + std::string(200000, '['), via(parse_frame), 65},
  };
  for (const auto& c : cases) {
    // Some cases share a name and differ only in depth, so the trace shows both.
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.levels));
    std::string error;
    const bool read = c.read(c.json, &error);
    EXPECT_EQ(read, c.levels <= 64);
    if (c.levels > 64) {
      // The column is the offset of the bracket that opens the 65th level.
      std::size_t at = 0;
      // Counts brackets without looking at quotes, which works because no string in these cases
      // contains one. For the manifest with arrays(64), the first array bracket is at 1 + 40 + 5 =
      // 46, so level 65 opens at 46 + 63 = 109.
      for (int depth = 0; at < c.json.size(); ++at) {
        if (c.json[at] == ']' || c.json[at] == '}') --depth;
        if ((c.json[at] == '[' || c.json[at] == '{') && ++depth == 65) break;
      }
      // The unclosed frame must give this error too and not one about the end of input, which
      // shows that the reader stops at level 65.
      EXPECT_EQ(error, "嵌套超过 64 层 at line 1 column " + std::to_string(at));
    }
  }
}

TEST(FrameRead, Forms) {
  auto f = parse_frame(R"({"t":"file"})");
  ASSERT_TRUE(f);
  // Only t is required; the three numbers default to 0, so a frame without i is no different from
  // one with i set to 0.
  EXPECT_EQ(*f, (Frame{"file", 0, 0, 0}));
  EXPECT_FALSE(parse_frame(R"({"i":1})"));
  auto p = parse_frame(R"(["file",2,0,100])");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Frame{"file", 2, 0, 100}));
  // One text holds exactly one frame; a second value behind it is refused, even a valid one.
  EXPECT_FALSE(parse_frame(R"({"t":"manifest"}{"t":"manifest"})"));
  auto e = parse_frame("[]");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("struct Frame with 4 elements"), std::string::npos);
  EXPECT_FALSE(parse_frame(R"(["file",1,2,3,4])"));
  auto w = parse_frame(R"({"t":"file","i":1,"from":2,"to":3})");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (Frame{"file", 1, 2, 3}));
}

TEST(Writer, EscapingAndOrder) {
  Manifest m;
  // The non-ASCII text is to be written as it is; only the control character, the quote, the
  // backslash and the newline need escapes.
  m.name = "模型\x01\"\\\n";
  m.id = "id";
  m.total = 18446744073709551615ull;
  m.files = {{"a/b c.txt", 3, kSha}, {"x", 0, kSha}};
  // The output is compared as exact text, so field order and the lack of spaces are part of the
  // contract, as is writing cert_fp when it is empty.
  const std::string j = write_manifest_json(m);
  EXPECT_EQ(j,
            "{\"name\":\"模型\\u0001\\\"\\\\\\n\",\"id\":\"id\",\"total\":18446744073709551615,"
            "\"files\":[{\"path\":\"a/b c.txt\",\"size\":3,\"sha256\":\"" +
                kSha + "\"},{\"path\":\"x\",\"size\":0,\"sha256\":\"" + kSha +
                "\"}],\"cert_fp\":\"\"}");
  // Reading the text back checks that the escapes written here are ones the strict reader undoes.
  auto back = parse_manifest(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  std::string out;
  append_json_string(out, all);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
}

// Empty lists are written as [] and unset texts as "", so the receiver sees the same set of fields
// whatever is filled in.
TEST(Writer, AnnounceReqEmptyLists) {
  AnnounceReq r;
  r.id = "i";
  r.name = "n";
  r.port = 49000;
  r.nat = "cone";
  EXPECT_EQ(write_announce_req_json(r),
            R"({"id":"i","name":"n","total":0,"port":49000,"cert_fp":"","files":[],"priv_ip":[],)"
            R"("pub_addr":"","dev":"","complete":false,"nat":"cone"})");
  // The same record is filled in further, so the second comparison shows that only these three
  // fields change.
  r.priv_ip = {"10.0.0.5", "192.168.1.20"};
  r.files = {{"p", 1, "s"}};
  r.complete = true;
  EXPECT_EQ(write_announce_req_json(r),
            R"({"id":"i","name":"n","total":0,"port":49000,"cert_fp":"","files":[{"path":"p",)"
            R"("size":1,"sha256":"s"}],"priv_ip":["10.0.0.5","192.168.1.20"],"pub_addr":"",)"
            R"("dev":"","complete":true,"nat":"cone"})");
}

TEST(Writer, FileEntryComma) {
  // Both calls append to one string and add no enclosing brackets; the flag asks for a comma after
  // the entry, so the last one passes false.
  std::string out;
  write_file_entry_json(out, {"a", 1, "s"}, true);
  write_file_entry_json(out, {"b", 2, "t"}, false);
  EXPECT_EQ(out, R"({"path":"a","size":1,"sha256":"s"},{"path":"b","size":2,"sha256":"t"})");
}

}  // namespace
}  // namespace zyv::varo
