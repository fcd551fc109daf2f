/*
 * Exercises the settings of a Store from file to memory and back: layout, getters, setters,
 * reloading, and saving beside other copies and processes. A Store holds the settings in config
 * and what it last read or wrote in config_base; a save applies the difference between the two to
 * the file as it is at that moment. Several tests therefore open two stores on one file and let
 * them write in turn. Setters change memory, and a save_config call must follow, except for
 * set_app_mcp_port, which reloads and saves by itself. A settings file of a newer schema is read
 * but left unwritten.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/store/store_fixture.h"
#include "store/store.h"
#include "util/files.h"
#include "util/json_io.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::store;
using zyv::Json;
using zyv::testing::read_text;
using zyv::testing::replace_keeping_mtime;
using zyv::testing::StoreTest;
using zyv::testing::write_text;

using Config = StoreTest;

// Reads the file itself, past the store's memory, so that a test can tell a saved change from one
// that is only set.
Json saved(const Store& s) { return zyv::util::read_json_value(s.config_path); }

// "007" for 7: record names that sort as their numbers do.
std::string fmt_index(int i) {
  // The minimum keeps the unsigned subtraction from wrapping when a number has more than three
  // digits; such a number comes back unpadded. For 7 the count is 3 - 1, so two zeros go in front.
  std::string n = std::to_string(i);
  return std::string(3 - std::min<std::size_t>(3, n.size()), '0') + n;
}

// The canonical layout has two spaces per level, empty containers on one line and no newline at
// the end. Control characters are escaped, while "/", the byte 0x7f and UTF-8 text are written as
// they are.
TEST_F(Config, FileLayoutIsByteExact) {
  // Read in one layout, written back in the canonical one.
  Store s = open_with_config(
      R"({"zeta":{"b":[],"a":{}},"schema":1,"apps":{"x":{"dir":"C:\\A\\b","n":[1,"二"]}},)"
      R"("udp.port":"49000","ctl":"\u0001\u001f\t\n\r\b\f\"/\u007f","中文":"值"})");
  // "jianying" is absent from the text above, so this also shows where a new member is placed.
  s.set_jianying_draft_dir("D:\\drafts");
  ASSERT_TRUE(s.save_config());
#ifdef ZYV_TEST_DOCUMENT_ORDER
  // The desktop build keeps the file's order; members it adds go last.
  const std::string want =
      "{\n"
      "  \"zeta\": {\n"
      "    \"b\": [],\n"
      "    \"a\": {}\n"
      "  },\n"
      "  \"schema\": 1,\n"
      "  \"apps\": {\n"
      "    \"x\": {\n"
      "      \"dir\": \"C:\\\\A\\\\b\",\n"
      "      \"n\": [\n"
      "        1,\n"
      "        \"二\"\n"
      "      ]\n"
      "    }\n"
      "  },\n"
      "  \"udp.port\": \"49000\",\n"
      "  \"ctl\": \"\\u0001\\u001f\\t\\n\\r\\b\\f\\\"/\x7f\",\n"
      "  \"中文\": \"值\",\n"
      "  \"jianying\": {\n"
      "    \"draft_dir\": \"D:\\\\drafts\"\n"
      "  }\n"
      "}";
#else
  // Members are sorted by their bytes at each level, so "a" comes before "b" inside "zeta". The
  // Chinese key comes last because its UTF-8 bytes are above the ASCII ones.
  const std::string want =
      "{\n"
      "  \"apps\": {\n"
      "    \"x\": {\n"
      "      \"dir\": \"C:\\\\A\\\\b\",\n"
      "      \"n\": [\n"
      "        1,\n"
      "        \"二\"\n"
      "      ]\n"
      "    }\n"
      "  },\n"
      "  \"ctl\": \"\\u0001\\u001f\\t\\n\\r\\b\\f\\\"/\x7f\",\n"
      "  \"jianying\": {\n"
      "    \"draft_dir\": \"D:\\\\drafts\"\n"
      "  },\n"
      "  \"schema\": 1,\n"
      "  \"udp.port\": \"49000\",\n"
      "  \"zeta\": {\n"
      "    \"a\": {},\n"
      "    \"b\": []\n"
      "  },\n"
      "  \"中文\": \"值\"\n"
      "}";
#endif
  EXPECT_EQ(read_text(config_file()), want);
}

// An empty string counts as missing and gives the fallback. A name with a dot is the name of one
// top-level member, not a path: the "port" inside "udp" is not consulted.
TEST_F(Config, ConfigStrFallsBack) {
  Store s = open_with_config(
      R"({"schema":1,"website":"","udp.port":49000,"udp":{"port":"1"},"log_endpoint":"h:1",)"
      R"("udp.tracker":"http://t.example:1/p2p"})");
  EXPECT_EQ(s.config_str("website", kDefaultWebsite), kDefaultWebsite);
  EXPECT_EQ(s.config_str("udp.port", kDefaultUdpPort), "49000");
  EXPECT_EQ(s.config_str("log_endpoint", default_log_endpoint()), "h:1");
  EXPECT_EQ(s.config_str("udp.tracker", kDefaultTracker), "http://t.example:1/p2p");
  EXPECT_EQ(s.config_str("missing", "d"), "d");
  EXPECT_EQ(default_log_endpoint(), std::string(kDefaultLogHost) + ":14448");
  EXPECT_TRUE(std::string_view(kDefaultTracker).ends_with(":18080/p2p"));
  EXPECT_FALSE(std::string_view(kDefaultWebsite).ends_with("/"));
}

// A getter gives a value just for a non-empty string inside a record that is an object. Text in
// place of a record, a number as version and an unknown id give nullopt instead of an exception.
TEST_F(Config, AppGetters) {
  Store s = open_with_config(
      R"({"schema":1,"apps":{"a":{"version":"1.2","dir":"/x","sha256":""},"b":"text",)"
      R"("c":{"version":3}}})");
  EXPECT_EQ(s.app_version("a"), "1.2");
  EXPECT_EQ(s.app_dir("a"), "/x");
  EXPECT_EQ(s.app_sha256("a"), std::nullopt);  // empty
  EXPECT_EQ(s.app_version("b"), std::nullopt);
  EXPECT_EQ(s.app_version("c"), std::nullopt);
  EXPECT_EQ(s.app_version("none"), std::nullopt);
  // Even the whole group may have the wrong type, and a lookup in it then finds nothing.
  s.config["apps"] = Json::array();
  EXPECT_EQ(s.app_version("a"), std::nullopt);
}

// For each argument nullopt means "leave as it is", while an empty string is a value and is
// stored. Members the setter does not know, such as "extra", stay.
TEST_F(Config, SetDeepseek) {
  Store s = open_with_config(R"({"schema":1,"deepseek":{"api_key":"sk-old","extra":1}})");
  s.set_deepseek(std::nullopt, "https://api.example");
  EXPECT_EQ(s.config["deepseek"],
            Json({{"api_key", "sk-old"}, {"extra", 1}, {"base_url", "https://api.example"}}));
  // This is how a key is cleared: the member remains with "", which config_dto_from_store reports
  // as not set.
  s.set_deepseek("", std::nullopt);
  EXPECT_EQ(s.config["deepseek"]["api_key"], "");
  EXPECT_EQ(s.config["deepseek"]["base_url"], "https://api.example");
  // A section that is no object cannot take members, so the setter starts a new one in its place.
  s.config["deepseek"] = "junk";
  s.set_deepseek("k", std::nullopt);
  EXPECT_EQ(s.config["deepseek"], Json({{"api_key", "k"}}));
}

// Unlike set_deepseek, this setter builds the section anew, so "other" is lost. Memory holds
// single backslashes; the file has them doubled by JSON escaping.
TEST_F(Config, SetJianyingDraftDirReplacesTheObject) {
  Store s = open_with_config(R"({"schema":1,"jianying":{"draft_dir":"a","other":true}})");
  s.set_jianying_draft_dir("D:\\JianyingPro\\drafts");
  EXPECT_EQ(s.config["jianying"], Json({{"draft_dir", "D:\\JianyingPro\\drafts"}}));
  ASSERT_TRUE(s.save_config());
  EXPECT_NE(read_text(config_file()).find(R"("draft_dir": "D:\\JianyingPro\\drafts")"),
            std::string::npos);
}

// A model's entry is removed by "auto" or by an empty string and set by other text, unchecked:
// "AUTO" and "x" are stored as given. Removing a model that has no entry is harmless.
TEST_F(Config, Precision) {
  Store s = open_with_config(R"({"schema":1})");
  s.set_model_precision("m1", "auto");  // creates "precision" even when removing
  EXPECT_EQ(s.config["precision"], Json({{"models", Json::object()}, {"fp16", false}}));
  s.set_model_precision("m1", "AUTO");  // only exactly "auto" removes
  s.set_model_precision("m2", "fp16");
  EXPECT_EQ(s.config["precision"]["models"], Json({{"m1", "AUTO"}, {"m2", "fp16"}}));
  s.set_model_precision("m1", "");
  s.set_model_precision("gone", "auto");
  EXPECT_EQ(s.config["precision"]["models"], Json({{"m2", "fp16"}}));

  // The switch writes two members that have to agree, "fp16" and "default", and leaves the choices
  // per model alone. set_model_precision in turn leaves the switch alone.
  s.set_fp16(true);
  EXPECT_EQ(s.config["precision"]["default"], "fp16");
  s.set_model_precision("m3", "fp32");
  EXPECT_EQ(s.config["precision"]["fp16"], true);  // kept
  s.set_fp16(false);
  EXPECT_EQ(s.config["precision"]["default"], "fp32");
  EXPECT_EQ(s.config["precision"]["fp16"], false);
  EXPECT_EQ(s.config["precision"]["models"], Json({{"m2", "fp16"}, {"m3", "fp32"}}));

  // Wrong types are repaired on the way: "yes" is not a boolean and becomes false, and "bad" gives
  // way to an object holding the new entry. No "default" is added.
  s.config["precision"] = Json{{"fp16", "yes"}, {"models", "bad"}};
  s.set_model_precision("m", "x");
  EXPECT_EQ(s.config["precision"], Json({{"fp16", false}, {"models", {{"m", "x"}}}}));
}

// "fast" and "stable" are other names for "on" and "off" and are stored as those. Other text,
// including "ON" and an empty string, selects "auto", which leaves fp16 false.
TEST_F(Config, DesktopPrecisionMode) {
  Store s = open_with_config(R"({"schema":1,"precision":{"models":{"a":"fp16"}}})");
  struct Case {
    const char* in;
    const char* mode;
    bool fp16;
    const char* def;
  } cases[] = {
      {"on", "on", true, "fp16"},    {"fast", "on", true, "fp16"},
      {"off", "off", false, "fp32"}, {"stable", "off", false, "fp32"},
      {"ON", "auto", false, "auto"}, {"", "auto", false, "auto"},
  };
  // One store goes through the rows in turn, so each call also has to overwrite what the previous
  // one set.
  for (const auto& c : cases) {
    s.set_precision_mode(c.in);
    EXPECT_EQ(s.config["precision"]["mode"], c.mode) << c.in;
    EXPECT_EQ(s.config["precision"]["fp16"], c.fp16) << c.in;
    EXPECT_EQ(s.config["precision"]["default"], c.def) << c.in;
    EXPECT_EQ(s.config["precision"]["models"], Json({{"a", "fp16"}}));
  }
}

// refresh_install_records takes the "apps" and "deps" groups from the file and leaves the other
// members as this copy holds them. A full reload would drop the edited website.
TEST_F(Config, InstallRecordsOfAnotherProcessAreTakenWithoutLosingUnsavedSettings) {
  Store window = open_with_config(R"({"schema":1,"website":"a"})");
  Store service = open_store();
  window.config["website"] = "edited, not saved";
  // (record_app_installed reloads and saves on its own.)
  service.record_app_installed("demo", "1.0", "", "demo@1.0");
  // Has to follow record_app_installed, which reloads the settings and would discard a dependency
  // record not yet saved.
  service.record_dep_installed("model:m", "1", "abc");
  ASSERT_TRUE(service.save_config());
  EXPECT_FALSE(window.dep_recorded("model:m", "1", "abc"));
  window.refresh_install_records();
  EXPECT_TRUE(window.dep_recorded("model:m", "1", "abc"));
  EXPECT_TRUE(window.config["apps"].contains("demo"));
  EXPECT_EQ(window.config["website"], "edited, not saved");
  // A broken file changes nothing.
  write_text(config_file(), "{broken");
  // Text that cannot be parsed is no news about the records, so those in memory stay instead of
  // being emptied.
  window.refresh_install_records();
  EXPECT_TRUE(window.dep_recorded("model:m", "1", "abc"));
}

// record_dep_installed writes a whole new record: the old "note" goes, and an empty checksum
// leaves no "sha256" member. dep_recorded compares just the arguments that are not empty.
TEST_F(Config, DependencyRecords) {
  Store s = open_with_config(
      R"({"schema":1,"deps":{"ffmpeg":{"version":"6","installed":true,"note":1}}})");
  s.record_dep_installed("ffmpeg", "7", "");
  EXPECT_EQ(s.config["deps"]["ffmpeg"], Json({{"version", "7"}, {"installed", true}}));
  // A checksum is asked for but the record has none, which counts as a mismatch.
  EXPECT_FALSE(s.dep_recorded("ffmpeg", "7", "abc"));
  // With both arguments empty the question is merely whether the dependency is installed.
  EXPECT_TRUE(s.dep_recorded("ffmpeg", "", ""));
  EXPECT_TRUE(s.dep_recorded("ffmpeg", "7", ""));
  EXPECT_FALSE(s.dep_recorded("ffmpeg", "6", ""));

  s.record_dep_installed("model:m", "", "abc");
  EXPECT_EQ(s.config["deps"]["model:m"],
            Json({{"version", ""}, {"installed", true}, {"sha256", "abc"}}));
  EXPECT_TRUE(s.dep_recorded("model:m", "", "abc"));
  // An empty version was stored above, and it does not match a version that is asked for.
  EXPECT_FALSE(s.dep_recorded("model:m", "1.0", "abc"));

  // Only the boolean true means installed; the text "true" does not.
  s.config["deps"]["x"] = Json{{"installed", "true"}};
  EXPECT_FALSE(s.dep_recorded("x", "", ""));
  // The number 1 is not the text "1", so the version does not match, yet the record still counts
  // when no version is asked for.
  s.config["deps"]["y"] = Json{{"installed", true}, {"version", 1}};
  EXPECT_FALSE(s.dep_recorded("y", "1", ""));
  EXPECT_TRUE(s.dep_recorded("y", "", ""));
  EXPECT_FALSE(s.dep_recorded("none", "", ""));
  // Lookups in a group that is no object find nothing, and the next record replaces the group.
  s.config["deps"] = "bad";
  EXPECT_FALSE(s.dep_recorded("y", "", ""));
  s.record_dep_installed("z", "1", "");
  EXPECT_EQ(s.config["deps"], Json({{"z", {{"version", "1"}, {"installed", true}}}}));
}

// The new values go into the record as it stands in the file, so members set by others, here "mcp"
// and "x", survive an update of the app.
TEST_F(Config, RecordAppInstalledReloadsFirst) {
  Store s = open_with_config(
      R"({"schema":1,"apps":{"a":{"version":"1","installed_at":5,"mcp":{"port":7},"x":1}}})");
  // Another process saves a setting meanwhile; an unsaved change here is discarded.
  s.config["unsaved"] = true;
  // The other process is played by changing the parsed file and writing it back, past the store.
  Json other = saved(s);
  other["website"] = "https://other.example";
  write_text(config_file(), other.dump());

  s.record_app_installed("a", "2", "beef", "/apps/a");
  EXPECT_FALSE(s.config.contains("unsaved"));
  EXPECT_EQ(s.config["website"], "https://other.example");
  Json rec = s.config["apps"]["a"];
  EXPECT_EQ(rec["version"], "2");
  EXPECT_EQ(rec["sha256"], "beef");
  EXPECT_EQ(rec["dir"], "/apps/a");
  EXPECT_EQ(rec["mcp"], Json({{"port", 7}}));
  EXPECT_EQ(rec["x"], 1);
  // The old value was 5; the time of the call, in seconds, takes its place.
  EXPECT_GT(rec["installed_at"].get<std::int64_t>(), 1700000000);
  // The record is in memory only, so the caller has to save it.
  EXPECT_EQ(saved(s)["apps"]["a"]["version"], "1");  // nothing saved

  s.record_app_installed("new", "1.0", "", "/apps/new");
  ASSERT_TRUE(s.save_config());
#ifdef ZYV_TEST_DOCUMENT_ORDER
  std::string file = read_text(config_file());
  // rfind gives the last occurrence, which belongs to "new", the app added last. This relies on
  // its empty checksum being written too; otherwise the search would land on the one of "a", ahead
  // of the time of "new".
  auto pos = [&](const char* k) { return file.rfind(k); };
  EXPECT_LT(pos("\"version\""), pos("\"installed_at\""));
  EXPECT_LT(pos("\"installed_at\""), pos("\"sha256\""));
  EXPECT_LT(pos("\"sha256\""), pos("\"dir\""));
#endif
}

// A file without a usable object does not wipe the settings. The copy in memory goes on, and the
// next save writes it out.
TEST_F(Config, ReloadKeepsMemoryWhenTheFileIsNotAnObject) {
  Store s = open_with_config(
      R"({"schema":1,"apps":{"keep":{"version":"1"}},"deepseek":{"api_key":"k"}})");
  write_text(config_file(), "[]");
  s.record_app_installed("b", "2", "", "/b");
  EXPECT_EQ(s.config["apps"]["keep"]["version"], "1");
  EXPECT_EQ(s.config["deepseek"]["api_key"], "k");
  // After this the settings exist in memory alone. The save inside set_app_mcp_port must bring
  // back the key and both apps, not just the port.
  fs::remove(config_file());
  EXPECT_TRUE(s.set_app_mcp_port("keep", 9));
  Json j = saved(s);
  EXPECT_EQ(j["apps"]["b"]["version"], "2");
  EXPECT_EQ(j["apps"]["keep"]["mcp"]["port"], 9);
  EXPECT_EQ(j["deepseek"]["api_key"], "k");
}

// The id "manager" stands for the "mcp" section at the top level; other ids are looked up in
// "apps". A section that is no object is replaced.
TEST_F(Config, SetAppMcpPort) {
  Store s = open_with_config(R"({"schema":1,"apps":{"a":{"version":"1","mcp":"x"},"t":"text"}})");
  ASSERT_TRUE(s.set_app_mcp_port("manager", 8100));
  EXPECT_EQ(saved(s)["mcp"], Json({{"port", 8100}}));

  // Written past the store, so the next call meets a section of the wrong type.
  write_text(config_file(), R"({"schema":1,"mcp":"text","apps":{"a":{"version":"1","mcp":"x"}}})");
  ASSERT_TRUE(s.set_app_mcp_port("manager", 1));
  EXPECT_EQ(saved(s)["mcp"], Json({{"port", 1}}));

  // 65535 is the highest port number and has to fit unchanged.
  ASSERT_TRUE(s.set_app_mcp_port("a", 65535));
  EXPECT_EQ(saved(s)["apps"]["a"]["mcp"], Json({{"port", 65535}}));
  EXPECT_EQ(saved(s)["apps"]["a"]["version"], "1");

  std::string before = read_text(config_file());
  // Without a record that is an object there is nowhere to put the port. The call returns false,
  // and the file keeps its bytes.
  EXPECT_FALSE(s.set_app_mcp_port("missing", 1));
  EXPECT_FALSE(s.set_app_mcp_port("t", 1));
  EXPECT_EQ(read_text(config_file()), before);

  // A failed save is reported.
  fs::create_directories(zyv::util::atomic_temp_path(config_file()));
  // A directory now stands where the save puts its temporary file. The new content cannot be
  // written there, so the result is false.
  EXPECT_FALSE(s.set_app_mcp_port("a", 2));
}

// The return value is true although nothing reaches the disk: leaving a newer file alone is not
// treated as a failure. A caller cannot tell from it that the change was kept.
TEST_F(Config, NewerSchemaIsNeverWritten) {
  const std::string file = R"({"schema":2,"apps":{"a":{"version":"1"}}})";
  Store s = open_with_config(file);
  ASSERT_TRUE(s.config_newer_schema);
  // The change lasts until the next reload, and the following call starts with one, so two such
  // calls do not add up.
  EXPECT_TRUE(s.set_app_mcp_port("a", 5));
  EXPECT_EQ(s.config["apps"]["a"]["mcp"]["port"], 5);  // in memory only
  EXPECT_TRUE(s.set_app_mcp_port("manager", 6));
  EXPECT_EQ(s.config["mcp"]["port"], 6);
  EXPECT_FALSE(s.config["apps"]["a"].contains("mcp"));  // the reload discarded the unsaved one
  EXPECT_EQ(read_text(config_file()), file);
}

// A member that is equal in base and mine keeps what the file says, and a member that differs is
// set or removed in the file. Where the three values are objects, the comparison goes on inside
// them.
TEST_F(Config, ASaveWritesItsChangesIntoTheFileAsItIsNow) {
  // `base` is what this copy read, `mine` what it holds now, `file` what the other process
  // saved meanwhile.
  struct Case {
    const char* what;
    const char* base;
    const char* mine;
    const char* file;
    // When the file has lost an object that this copy changed, the whole object comes back,
    // including the unchanged "w". An object replaced by text in the file is likewise written
    // over.
    const char* want;
  } cases[] = {
      {"a changed member", R"({"a":1,"b":1})", R"({"a":2,"b":1})", R"({"a":1,"b":3})",
       R"({"a":2,"b":3})"},
      {"an added member", R"({"a":1})", R"({"a":1,"n":true})", R"({"a":1,"o":1})",
       R"({"a":1,"n":true,"o":1})"},
      {"a removed member", R"({"a":1,"b":1})", R"({"b":1})", R"({"a":1,"b":1,"c":1})",
       R"({"b":1,"c":1})"},
      {"records on both sides", R"({"deps":{"x":{"v":"1"}}})",
       R"({"deps":{"x":{"v":"1"},"mine":{"v":"2"}}})",
       R"({"deps":{"x":{"v":"1"},"theirs":{"v":"3"}}})",
       R"({"deps":{"mine":{"v":"2"},"theirs":{"v":"3"},"x":{"v":"1"}}})"},
      {"an object both added", R"({})", R"({"deps":{"m":1}})", R"({"deps":{"t":1}})",
       R"({"deps":{"m":1,"t":1}})"},
      {"a member removed deep down", R"({"p":{"models":{"a":"x","b":"y"}}})",
       R"({"p":{"models":{"b":"y"}}})", R"({"p":{"models":{"a":"x","b":"z"}}})",
       R"({"p":{"models":{"b":"z"}}})"},
      {"a member removed by the other that this copy left", R"({"a":1,"k":{"v":1}})",
       R"({"a":2,"k":{"v":1}})", R"({"a":1})", R"({"a":2})"},
      {"a member the other removed and this copy changed", R"({"k":{"v":1,"w":1}})",
       R"({"k":{"v":2,"w":1}})", R"({})", R"({"k":{"v":2,"w":1}})"},
      {"a value that is no longer an object", R"({"k":{"v":1}})", R"({"k":{"v":2}})",
       R"({"k":"text"})", R"({"k":{"v":2}})"},
      {"nothing changed", R"({"a":1})", R"({"a":1})", R"({"a":5,"b":[1]})", R"({"a":5,"b":[1]})"},
  };
  for (const auto& c : cases) {
    // current starts as the file's content and is changed in place. In the removal deep down, "a"
    // is in base but not in mine and is erased, while "b" is "y" in both and keeps the file's "z".
    Json current = Json::parse(c.file);
    apply_config_changes(current, Json::parse(c.base), Json::parse(c.mine));
    // Compared as sorted objects: the desktop build keeps the file's order.
    EXPECT_EQ(nlohmann::json::parse(current.dump()), nlohmann::json::parse(c.want)) << c.what;
  }
}

// Both stores start from the same file and each changes something else. The second save must not
// undo the first, although its copy has not seen the draft folder.
TEST_F(Config, ASaveKeepsWhatAnotherCopySavedAndRefreshesItsOwnCopy) {
  Store window = open_with_config(R"({"schema":1,"website":"w"})");
  Store service = open_store();
  window.set_jianying_draft_dir("/drafts");
  ASSERT_TRUE(window.save_config());
  service.record_dep_installed("model:m", "1", "abc");
  // A removal is a change too: the member is in config_base but no longer in config, so the save
  // takes it out of the file.
  service.config.erase("website");
  ASSERT_TRUE(service.save_config());
  Json file = saved(service);
  EXPECT_EQ(file["jianying"]["draft_dir"], "/drafts");
  EXPECT_TRUE(file["deps"].contains("model:m"));
  EXPECT_FALSE(file.contains("website"));
  // Each copy holds the file it wrote.
  EXPECT_EQ(service.config, file);
  // The base moves on with each save. If it stayed behind, the next save would count old changes
  // as new and put them over later writes by others.
  EXPECT_EQ(service.config_base, file);
  EXPECT_EQ(service.config["jianying"]["draft_dir"], "/drafts");
}

// Large objects are read as the value reader reads them, in either order: members in the
// text's order (document) or by key (sorted), a key given twice keeping its first place and
// its last value, whether it comes again among few members or among many.
TEST_F(Config, LargeObjectsReadAsTheValueReaderReadsThem) {
  std::string apps;
  // Counting down makes the order of the text differ from the order of the keys, so a reader that
  // mixes them up is noticed.
  for (int i = 299; i >= 0; --i) {
    apps += "\"app-" + std::to_string(i) + "\":{\"version\":\"" + std::to_string(i) + "\"},";
    // At this point ten members have been read, 299 down to 290, so the repeated key comes while
    // the object is still small. "app-5" below is repeated after 300 members.
    if (i == 290) apps += R"("app-299":{"version":"again early"},)";
  }
  // "app-300" holds an array whose object repeats "z", so repeated keys are also checked in a
  // small object below a large one.
  apps += R"("app-5":{"version":"again late","dir":"d"},"app-300":[{"z":1,"a":2,"z":3}])";
  std::string many;  // a large object below an array below another object
  for (int i = 0; i < 100; ++i)
    many += "\"k" + std::to_string(99 - i) + "\":" + std::to_string(i) + ",";
  // The loop already gave "k0" the value 99; this second one has to win while the first place is
  // kept.
  many += R"("k0":"last")";
  const std::string text = R"({"schema":1,"apps":{)" + apps + R"(},"x":[{)" + many +
                           R"(}],"apps2":{"b":1,"a":2,"b":3}})";
  Store st = open_with_config(text);
  // The plain parser sets the standard: its result is brought into the order the store under test
  // uses.
  const Json expected = zyv::util::in_order(Json::parse(text), zyv::testing::kStoreOrder);
  // Dumping in document order writes the members as they lie in memory, so the comparison covers
  // their order as well as their values.
  EXPECT_EQ(zyv::util::dump_compact(st.config.get(), zyv::JsonOrder::document),
            zyv::util::dump_compact(expected, zyv::JsonOrder::document));
  EXPECT_EQ(st.app_version("app-299"), "again early");
  EXPECT_EQ(st.app_version("app-5"), "again late");
  EXPECT_EQ(st.app_dir("app-5"), "d");
  // The ids run from 0 to 300, which makes 301 members; the two repeated keys add none.
  EXPECT_EQ(st.config.get()["apps"].size(), 301u);
}

// The records of a large catalogue's installs take the file past the bound of other shared
// files: it is still the settings, neither kept aside as damaged nor read as missing by a save.
TEST_F(Config, AFileGrownPastSixteenMiBByInstallRecordsStaysTheSettings) {
  // Few members, so that a store in document order reads it quickly too.
  Json apps = Json::object();
  // 2000 records of 9000 characters are 18,000,000 bytes, which is more than 16 MiB (16,777,216).
  const std::string digest(9000, 'a');
  for (int i = 0; i < 2000; ++i) {
    apps["app-" + std::to_string(i)] = Json{{"version", "1.2.3"},
                                            {"installed_at", 1700000000},
                                            {"sha256", digest},
                                            {"dir", "app@1.2.3"}};
  }
  const std::string bytes =
      config_bytes(Json{{"schema", 1}, {"apps", std::move(apps)}}, zyv::testing::kStoreOrder);
  // Guards the test itself: below the bound it would pass without showing anything.
  ASSERT_GT(bytes.size(), zyv::util::kSharedFileMax);
  Store window = open_with_config(bytes);
  EXPECT_EQ(window.app_version("app-1999"), "1.2.3");
  EXPECT_TRUE(std::filesystem::is_regular_file(config_file()));
  // Opened before the window saves, so its later save has to read the large file again and merge
  // into it. Reading it as missing would lose the draft folder.
  Store service = open_store();
  window.set_jianying_draft_dir("/drafts");
  ASSERT_TRUE(window.save_config());
  service.record_dep_installed("model:m", "1", "abc");
  ASSERT_TRUE(service.save_config());
  Json file = saved(service);
  EXPECT_EQ(file["jianying"]["draft_dir"], "/drafts");
  EXPECT_TRUE(file["deps"].contains("model:m"));
  EXPECT_EQ(file["apps"].size(), 2000u);
  int aside = 0;
  // A file taken as damaged would have been kept under a name with this beginning.
  for (const auto& e : std::filesystem::directory_iterator(config_file().parent_path()))
    aside += e.path().filename().string().starts_with("zyv_config.json.bad-");
  EXPECT_EQ(aside, 0);
}

// A read takes the object a copy already holds only while the file is the very file it read:
// every write made since by another copy or process is seen, even one that keeps the file's
// size and modification time.
TEST_F(Config, AReadSeesEveryWriteMadeSinceTheLastOne) {
  Store s = open_with_config(R"({"schema":1,"website":"aaaa","apps":{"a":{"version":"aaaa"}}})");
  Store window = open_store();
  Store other = open_store();
  // Each write names a new four-letter value for the website and the record of "a".
  auto set_in = [](Store& st, const std::string& v) {
    // The value goes to two places, one outside the install records and one inside, because a full
    // reload and a refresh of the records take different parts.
    st.config["website"] = v;
    st.config["apps"]["a"]["version"] = v;
  };
  struct Case {
    const char* what;
    std::string value;
    std::function<void(const std::string&)> write;
  };
  const Case cases[] = {
      {"another copy's save", "bbbb",
       [&](const std::string& v) {
         set_in(other, v);
         ASSERT_TRUE(other.save_config());
       }},
      {"another process's save", "cccc",
       [&](const std::string& v) {
         // The child opens a store of its own and leaves through _exit, so the test runner's
         // cleanup does not run a second time in it. Exit codes 2 and 3 tell a failed open from a
         // failed save.
         const pid_t pid = ::fork();
         if (pid == 0) {
           auto st = Store::open(root().string());
           if (!st) ::_exit(2);
           set_in(*st, v);
           ::_exit(st->save_config() ? 0 : 3);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(pid, &status, 0), pid);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
       }},
      {"a replacement of the same size and modification time", "dddd",
       [&](const std::string& v) {
         std::string bytes = read_text(config_file());
         const std::string was = saved(s)["website"].get<std::string>();
         // Both places hold the old value, so the search repeats until none is left. It ends
         // because the new value does not contain the old one, and equal lengths keep the file's
         // size.
         for (auto at = bytes.find(was); at != std::string::npos; at = bytes.find(was))
           bytes.replace(at, was.size(), v);
         // Neither size nor time gives this write away, so a check of those two alone would go on
         // using the old object.
         replace_keeping_mtime(config_file(), bytes);
       }},
      {"a rewrite in place", "eeee",
       [&](const std::string& v) {
         write_text(config_file(), R"({"schema":1,"website":")" + v +
                                       R"(","apps":{"a":{"version":")" + v + R"("}},"more":true})");
       }},
  };
  for (const auto& c : cases) {
    // Brings both copies up to date first, so that what they see afterwards can come only from
    // this row's write.
    s.reload_config();
    window.refresh_install_records();
    // Unchanged, the file is not read again.
    const Json* held = &s.config.get();
    s.reload_config();
    // The same address means that the object held before is still in use and no new one was built.
    EXPECT_EQ(&s.config.get(), held) << c.what;
    c.write(c.value);
    s.reload_config();
    EXPECT_EQ(s.config["website"], c.value) << c.what;
    // The base has to follow the reload; otherwise the next save would compare with content that
    // is no longer in the file.
    EXPECT_EQ(s.config_base["apps"]["a"]["version"], c.value) << c.what;
    window.refresh_install_records();
    EXPECT_EQ(window.app_version("a"), c.value) << c.what;
    EXPECT_EQ(window.config["website"], "aaaa") << c.what;  // only the records are taken
  }
}

// The install records of a grown catalogue are looked up through an index of each group;
// every change of the records, by this copy, by another or in the file, is seen through it.
TEST_F(Config, ALookupInManyRecordsSeesEveryChangeOfThem) {
  // 300 records in each group make the lookups go through an index. The padded numbers keep the
  // order by key equal to the order by number.
  Json config = {{"schema", 1}, {"apps", Json::object()}, {"deps", Json::object()}};
  for (int i = 0; i < 300; ++i) {
    const std::string n = fmt_index(i);
    config["apps"]["app-" + n] = {{"version", "1"}, {"dir", "d" + n}};
    config["deps"]["model:m-" + n] = {{"version", "1"}, {"installed", true}};
  }
  Store s = open_with_config(config.dump());
  Store other = s.clone();
  // The first `from` after `key` in the file becomes `to`, by a rename to a file of the same
  // size and modification time.
  auto replace_after = [&](const std::string& key, const std::string& from, const std::string& to) {
    std::string bytes = read_text(config_file());
    // The search starts at the record's key, because the same version text stands in many records.
    const auto at = bytes.find(from, bytes.find(key));
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, from.size(), to);
    replace_keeping_mtime(config_file(), bytes);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a record added to the shared records",
       [&] {
         s.config["apps"]["app-new"] = {{"version", "3"}};
       },
       [&] { EXPECT_EQ(s.app_version("app-new"), "3"); }},
      {"a record added to this copy's own",
       [&] {
         s.config["apps"]["app-new2"] = {{"version", "4"}};
       },
       [&] { EXPECT_EQ(s.app_version("app-new2"), "4"); }},
      {"a record removed in place", [&] { s.config["apps"].erase("app-149"); },
       [&] {
         // An index that notes positions would be off by one behind the removed record, so its
         // neighbour is looked up too.
         EXPECT_EQ(s.app_version("app-149"), std::nullopt);
         EXPECT_EQ(s.app_dir("app-150"), "d150");
       }},
      {"a dependency recorded", [&] { s.record_dep_installed("model:m-new", "2", ""); },
       [&] { EXPECT_TRUE(s.dep_recorded("model:m-new", "2", "")); }},
      {"another copy's change", [&] { other.config["apps"]["app-010"]["version"] = "9"; },
       [&] {
         // The clone was made from s, so its change must show in itself and must not reach s.
         EXPECT_EQ(other.app_version("app-010"), "9");
         EXPECT_EQ(s.app_version("app-010"), "1");
       }},
      {"a replacement of the same size and modification time",
       [&] {
         // The search text has a space after the colon, as a save writes it; the file made by
         // dump() has none. The replacement also needs the changes of the earlier cases to be on
         // disk before the reload.
         ASSERT_TRUE(s.save_config());
         replace_after(R"("model:m-020")", R"("version": "1")", R"("version": "7")");
         s.reload_config();
       },
       [&] {
         EXPECT_TRUE(s.dep_recorded("model:m-020", "7", ""));
         EXPECT_FALSE(s.dep_recorded("model:m-020", "1", ""));
       }},
  };
  // The cases run in order on the same two stores, and their changes add up.
  for (const auto& c : cases) {
    // Looked at before the change, so that the index is made from what it changes.
    for (int i = 0; i < 300; i += 50) {
      EXPECT_TRUE(s.app_version("app-" + fmt_index(i))) << c.what;
      EXPECT_TRUE(other.app_version("app-" + fmt_index(i))) << c.what;
    }
    c.change();
    // Adds the case's name to failures reported inside check, which does not know it.
    SCOPED_TRACE(c.what);
    c.check();
  }
}

// The schema is looked at again when saving, not just when opening: the store read schema 1, but
// the file has moved on since.
TEST_F(Config, AFileOfANewerSchemaSavedMeanwhileIsNotWritten) {
  Store s = open_with_config(R"({"schema":1})");
  const std::string newer = R"({"schema":2,"future":true})";
  write_text(config_file(), newer);
  s.set_fp16(true);
  EXPECT_TRUE(s.save_config());
  EXPECT_EQ(read_text(config_file()), newer);
  // The save noticed the newer schema and remembers it. The second save goes the same way and also
  // returns true without writing.
  EXPECT_TRUE(s.config_newer_schema);
  EXPECT_TRUE(s.save_config());
  EXPECT_EQ(read_text(config_file()), newer);
}

}  // namespace
