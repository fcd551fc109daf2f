/*
 * Turns a store's settings object into a ConfigDto and checks what each kind of input becomes. A
 * test opens a Store through the StoreTest fixture, here called ConfigView, puts JSON into its
 * config or opens it on a given text, then calls config_dto_from_store and compares the result.
 * The settings are mostly of the wrong type or absent, since the conversion has to give a default
 * instead of failing. The expected order of lists depends on ZYV_TEST_DOCUMENT_ORDER.
 */
#include "store/config_dto.h"

#include <gtest/gtest.h>

#include "core/store/store_fixture.h"

namespace {

using namespace zyv::store;
using zyv::Json;
using zyv::records::DepEntry;
using zyv::testing::StoreTest;

using ConfigView = StoreTest;

TEST_F(ConfigView, EmptySettings) {
  Store s = open_store();
  // With no members at all, two fields still get non-empty defaults, and the others must equal
  // those of a fresh ConfigDto.
  s.config = Json::object();
  ConfigDto want;
  want.log_endpoint = default_log_endpoint();
  want.website = std::string(kDefaultWebsite);
  EXPECT_EQ(config_dto_from_store(s), want);
}

// A non-empty string counts as a key and gives the same four asterisks for 1 character as for 35,
// so the mask does not show the length. An empty string, a number or a section that is no object
// reads as no key.
TEST_F(ConfigView, KeyIsMaskedAndNeverCopied) {
  Store s = open_store();
  struct Case {
    Json deepseek;
    bool set;
    const char* masked;
  } cases[] = {
      {Json{{"api_key", "k"}}, true, "****"},
      {Json{{"api_key", "sk-0123456789abcdef0123456789abcdef"}, {"base_url", "u"}}, true, "****"},
      {Json{{"api_key", ""}}, false, ""},
      {Json{{"api_key", 5}}, false, ""},
      {Json("text"), false, ""},
  };
  for (const auto& c : cases) {
    s.config["deepseek"] = c.deepseek;
    ConfigDto dto = config_dto_from_store(s);
    EXPECT_EQ(dto.deepseek_key_set, c.set) << c.deepseek;
    EXPECT_EQ(dto.deepseek_key_masked, c.masked) << c.deepseek;
    if (c.deepseek.is_object() && c.deepseek.contains("base_url")) {
      EXPECT_EQ(dto.deepseek_base_url, "u");
    }
    // No field of the record holds the key.
    std::string key = c.deepseek.is_object() && c.deepseek["api_key"].is_string()
                          ? c.deepseek["api_key"].get<std::string>()
                          : "";
    // A one-letter key could occur in a URL by chance, so only the 35-character one is searched
    // for.
    if (key.size() > 1) {
      for (const auto& f : {dto.deepseek_base_url, dto.deepseek_key_masked, dto.jianying_draft_dir,
                            dto.precision_default, dto.log_endpoint, dto.website}) {
        EXPECT_EQ(f.find(key), std::string::npos);
      }
    }
  }
}

// An entry of the wrong type stays in its list with empty values: the dependency "runtime" and the
// app "d" are plain text and are still listed.
TEST_F(ConfigView, ListsAndTheirFields) {
  Store s = open_with_config(R"({
    "schema": 1,
    "website": "",
    "log_endpoint": "logs.example:1",
    "jianying": {"draft_dir": "D:\\d"},
    "precision": {"fp16": true, "default": "fp16",
                  "models": {"m2": "fp32", "m1": {"mode": "fp16"}}},
    "deps": {"runtime": "text", "ffmpeg": {"version": "6", "installed": true, "sha256": "ab"},
             "libtorch": {"installed": "yes", "version": 7}},
    "apps": {"b": {"version": "1", "sha256": "s", "installed_at": "1700000000",
                   "mcp": {"port": 8080}},
             "A": {"installed_at": 1.5, "mcp": {"port": 70000}},
             "a": {"installed_at": 42, "mcp": {"port": -1}},
             "c": {"mcp": {"port": 8.0}},
             "d": "not an object"}
  })");
  ConfigDto dto = config_dto_from_store(s);
  EXPECT_EQ(dto.website, kDefaultWebsite);
  EXPECT_EQ(dto.log_endpoint, "logs.example:1");
  EXPECT_EQ(dto.jianying_draft_dir, "D:\\d");
  EXPECT_TRUE(dto.fp16);
  EXPECT_EQ(dto.precision_default, "fp16");

  // The mode comes from a plain string; the object given for "m1" yields "".
  PrecisionEntry m1{"m1", ""}, m2{"m2", "fp32"};
  DepEntry runtime{"runtime", "", false, ""}, ffmpeg{"ffmpeg", "6", true, "ab"},
      libtorch{"libtorch", "", false, ""};
  // A time is taken from an integer or from digits in a string, while 1.5 gives 0. A port outside
  // the valid range (70000, -1) or written as 8.0 gives 0.
  InstalledApp b{"b", "1", "s", 1700000000, 8080}, A{"A", "", "", 0, 0}, a{"a", "", "", 42, 0},
      c{"c", "", "", 0, 0}, d{"d", "", "", 0, 0};
#ifdef ZYV_TEST_DOCUMENT_ORDER
  // The desktop build lists members in the file's order.
  EXPECT_EQ(dto.precision_models, (std::vector<PrecisionEntry>{m2, m1}));
  EXPECT_EQ(dto.deps, (std::vector<DepEntry>{runtime, ffmpeg, libtorch}));
  EXPECT_EQ(dto.installed_apps, (std::vector<InstalledApp>{b, A, a, c, d}));
#else
  // Keys sort by their bytes: "A" before "a".
  EXPECT_EQ(dto.precision_models, (std::vector<PrecisionEntry>{m1, m2}));
  EXPECT_EQ(dto.deps, (std::vector<DepEntry>{ffmpeg, libtorch, runtime}));
  EXPECT_EQ(dto.installed_apps, (std::vector<InstalledApp>{A, a, b, c, d}));
#endif
}

TEST_F(ConfigView, AddedMembersComeLastInTheDesktopBuild) {
  Store s = open_with_config(R"({"schema":1,"apps":{"z":{"version":"1"}}})");
  // "m" sorts before "z" but is added after it, so the first entry tells the two orders apart.
  s.record_app_installed("m", "2", "", "/m");
  ConfigDto dto = config_dto_from_store(s);
  ASSERT_EQ(dto.installed_apps.size(), 2u);
#ifdef ZYV_TEST_DOCUMENT_ORDER
  EXPECT_EQ(dto.installed_apps[0].id, "z");
#else
  EXPECT_EQ(dto.installed_apps[0].id, "m");
#endif
}

}  // namespace
