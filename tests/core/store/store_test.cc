/*
 * Opens stores on throwaway data roots and compares what lands on disk with what the Store object
 * holds. The tests go from choosing the root, through the folders, device id and consent record,
 * to the settings file, including damaged input and writes that fail. Files are usually put in
 * place first, because opening a store reads them and may rewrite or move them. Within one test
 * the root persists, so a second opening sees what the first one left behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/store/store_fixture.h"
#include "service_protocol/service_json.h"
#include "store/store.h"
#include "support/deep_json.h"
#include "util/files.h"
#include "util/json_io.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::store;
using zyv::Json;
using zyv::service::read_deployed_service_version;
using zyv::service::service_json_path;
using zyv::service::write_service_json;
using zyv::testing::digit_shape;
using zyv::testing::is_device_id;
using zyv::testing::read_text;
using zyv::testing::StoreTest;
using zyv::testing::write_text;

// Directory iteration has no fixed order, so the names are sorted to let callers compare whole
// lists and index into them.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using DataRoot = StoreTest;

TEST_F(DataRoot, EnvironmentComesFirstTrimmed) {
  env_.set("ZYV_RUNTIME_DIR", "  /data/run \t");
  env_.set("ZYV_HOME", "/data/home");
  EXPECT_EQ(resolve_data_root("/fallback"), "/data/run");
  // A variable holding only blanks counts as unset, so the choice passes on to ZYV_HOME. Once that
  // is gone too, the argument is used, trimmed in the same way.
  env_.set("ZYV_RUNTIME_DIR", "   ");
  EXPECT_EQ(resolve_data_root("/fallback"), "/data/home");
  env_.unset("ZYV_HOME");
  EXPECT_EQ(resolve_data_root("  /fallback  "), "/fallback");
  EXPECT_EQ(resolve_data_root("   "), std::nullopt);
  EXPECT_EQ(resolve_data_root(std::nullopt), std::nullopt);
}

TEST_F(DataRoot, LocationJsonPath) {
  EXPECT_EQ(location_json_path(), tmp_ / "localappdata" / "ZYV" / "location.json");
  // A blank LOCALAPPDATA is skipped like a missing one, which brings APPDATA into play.
  env_.set("LOCALAPPDATA", " ");
  env_.set("APPDATA", tmp_.path().string() + "/roaming");
  EXPECT_EQ(location_json_path(), tmp_ / "roaming" / "ZYV" / "location.json");
}

TEST_F(DataRoot, LocationJsonIsReadLeniently) {
  // The temporary folder's own name makes this path unique, so no disk on the test machine is
  // likely to be mounted there.
  const std::string absent = "/media/zyv-absent-" + tmp_.path().filename().string() + "/data";
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"data_root": "  )" + tmp_.path().string() + R"(/not-yet  "})",
       tmp_.path().string() + "/not-yet"},  // a folder that does not exist yet is fine
      {R"({"data_root": ")" + absent + R"("})", std::nullopt},  // on an unmounted disk
      {R"({"data_root": "   "})", std::nullopt},
      {R"({"data_root": 5})", std::nullopt},
      {R"({"other": "/x"})", std::nullopt},
      {R"(["/x"])", std::nullopt},
      {"not json", std::nullopt},
      {"\xEF\xBB\xBF{\"data_root\": \"/tmp\"}", std::nullopt},
  };
  // Blanks around the path are cut. A blank or non-text value, a missing key, an array, broken
  // text and a leading byte-order mark all give no value instead of an error.
  for (const auto& c : cases) {
    write_text(location_json_path(), c.bytes);
    EXPECT_EQ(read_location_data_root(), c.want) << c.bytes;
  }
  fs::remove(location_json_path());
  EXPECT_EQ(read_location_data_root(), std::nullopt);
}

TEST_F(DataRoot, StoreFallsBackToLocationJsonThenTheProgramFolder) {
  fs::path chosen = tmp_ / "chosen";
  write_text(location_json_path(), R"({"data_root": ")" + chosen.string() + R"("})");
  // A blank argument counts as none, so the root comes from location.json. The chosen folder did
  // not exist before; opening creates it.
  auto s = Store::open("  ");
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(s->root, chosen);
  EXPECT_TRUE(fs::is_directory(chosen / "state"));

  // location.json still names the other folder here, so this shows that the environment outranks
  // it.
  env_.set("ZYV_HOME", (tmp_ / "home-root").string());
  EXPECT_EQ(Store::open(std::nullopt)->root, tmp_ / "home-root");
}

TEST_F(DataRoot, GroupRoot) {
  struct Case {
    const char* root;
    const char* group;
  } cases[] = {
      {"/d/Apps/Zyv", "/d/Apps"},
      {"/d/Apps/zyv-data", "/d/Apps/zyv-data"},
      {"/ZYV", "/"},
      {"/d/zyv/", "/d"},
      {"zyv", "zyv"},
      {"/d/zyv/.", "/d"},
  };
  // The parent is taken when the last folder is named zyv in any letter case, and otherwise the
  // root is its own group. A trailing slash or "/." is ignored, so "/d/zyv/." gives "/d". A bare
  // "zyv" has no parent to give and stays as it is.
  for (const auto& c : cases) EXPECT_EQ(group_root_for(c.root), fs::path(c.group)) << c.root;
  env_.set("ZYV_GROUP_ROOT", "  /groups  ");
  EXPECT_EQ(group_root_for("/d/Apps/Zyv"), fs::path("/groups"));
  // A blank override is ignored, and the result comes from the path again.
  env_.set("ZYV_GROUP_ROOT", " ");
  EXPECT_EQ(group_root_for("/d/Apps/Zyv"), fs::path("/d/Apps"));
}

TEST_F(DataRoot, FirstOpeningLaysOutTheRoot) {
  Store s = open_store();
  EXPECT_EQ(entries(root()),
            (std::vector<std::string>{"config", "downloads", "logs", "state", "status"}));
  EXPECT_EQ(entries(root() / "state"), (std::vector<std::string>{"consent.json", "device.id"}));
  // The lock that every writer of the settings file takes stays beside it.
  EXPECT_EQ(entries(root() / "config"),
            (std::vector<std::string>{"zyv_config.json", "zyv_config.json.lock"}));
  EXPECT_EQ(read_text(config_file()), "{\n  \"schema\": 1\n}");
  EXPECT_TRUE(s.fresh);
  EXPECT_TRUE(s.consent);
  EXPECT_FALSE(s.config_newer_schema);
  EXPECT_EQ(s.state_dir, root() / "state");
  EXPECT_EQ(s.deps_dir, root() / "deps");
  // The path is filled in, but opening does not create the folder.
  EXPECT_FALSE(fs::exists(s.deps_dir));
  EXPECT_EQ(s.config_path, config_file());
  EXPECT_TRUE(is_device_id(s.device_id)) << s.device_id;
  EXPECT_EQ(read_text(root() / "state/device.id"), s.device_id);  // no line end

  // The second opening must take the id from device.id and no longer report a fresh root. The
  // absent boot.log shows that neither opening had a problem to note.
  Store again = open_store();
  EXPECT_FALSE(again.fresh);
  EXPECT_EQ(again.device_id, s.device_id);
  EXPECT_FALSE(fs::exists(crash_file("boot.log")));
}

TEST_F(DataRoot, OpeningFailsWithTheSystemMessage) {
  // A regular file stands where a parent folder is needed, so creating the root fails with "not a
  // directory" whatever rights the user has.
  write_text(tmp_ / "file", "x");
  auto s = Store::open((tmp_ / "file" / "root").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, std::make_error_code(std::errc::not_a_directory).message());
}

TEST_F(DataRoot, DeviceIdIsDerivedFromTheMachine) {
  fs::path state = tmp_ / "s1";
  // Each identity gets its own state folder, because an id already stored in a folder would be
  // returned instead of a new one.
  auto id = load_or_create_device_id(state, MachineIdentity{"guid-1", "PC"});
  ASSERT_TRUE(id);
  // The id is "dev-" plus the first 16 hex digits of the hash, 20 characters in all, the form
  // is_device_id checks.
  EXPECT_EQ(*id, "dev-" + zyv::util::sha256_hex("zyv|guid-1|PC").substr(0, 16));
  // Only the name known.
  auto named = load_or_create_device_id(tmp_ / "s2", MachineIdentity{"", "PC"});
  // An unknown machine id leaves its place empty but keeps both separators.
  EXPECT_EQ(*named, "dev-" + zyv::util::sha256_hex("zyv||PC").substr(0, 16));
  // Nothing known: random.
  auto a = load_or_create_device_id(tmp_ / "s3", MachineIdentity{});
  auto b = load_or_create_device_id(tmp_ / "s4", MachineIdentity{});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_device_id(*a)) << *a;
  // With nothing to derive from, a fixed input would give every such machine the same id, so two
  // calls must differ.
  EXPECT_NE(*a, *b);
  // The default identity is this machine's.
  auto m = MachineIdentity::of_this_machine();
  EXPECT_EQ(m.computer_name, "test-pc");
  EXPECT_EQ(*load_or_create_device_id(tmp_ / "s5"),
            "dev-" + zyv::util::sha256_hex("zyv|" + m.machine_guid + "|test-pc").substr(0, 16));
}

TEST_F(DataRoot, DeviceIdFileIsKeptOrReplaced) {
  fs::path state = root() / "state";
  write_text(state / "device.id", "abcde");  // too short
  Store s = open_store();
  EXPECT_NE(s.device_id, "abcde");
  EXPECT_EQ(s.device_id.size(), 20u);
  EXPECT_EQ(read_text(state / "device.id"), s.device_id);
  EXPECT_FALSE(s.fresh);  // the file was there

  write_text(state / "device.id", "abcdefgh\xff");  // not text: replaced
  EXPECT_NE(open_store().device_id, "abcdefgh\xff");

  // Eight characters are enough once the blanks and line end are cut. The trimmed id is used in
  // memory while the file keeps its bytes, so reading an id does not cause a write.
  write_text(state / "device.id", "  abcdefgh \r\n");
  Store t = open_store();
  EXPECT_EQ(t.device_id, "abcdefgh");
  EXPECT_EQ(read_text(state / "device.id"), "  abcdefgh \r\n");
}

TEST_F(DataRoot, ConsentIsRecordedWhenMissingOrOutdated) {
  fs::path consent = root() / "state" / "consent.json";
  Store s = open_store();
  Json rec = zyv::util::read_json_value(consent);
  EXPECT_EQ(rec["version"], "2026-11-21");
  EXPECT_EQ(rec["accepted"], true);
  EXPECT_TRUE(rec["accepted_at"].is_number_integer());
  EXPECT_EQ(rec.size(), 3u);
  EXPECT_TRUE(consent_accepted(s.state_dir));
#ifdef ZYV_TEST_DOCUMENT_ORDER
  // Members stand in the order they are written when the store opens in document order; the other
  // branch expects them sorted by name. The fixture picks the store's order with the same macro.
  const char* layout =
      "{\n  \"version\": \"9999-99-99\",\n  \"accepted\": true,\n  \"accepted_at\": 9999999999\n}";
#else
  const char* layout =
      "{\n  \"accepted\": true,\n  \"accepted_at\": 9999999999,\n  \"version\": \"9999-99-99\"\n}";
#endif
  // The date and the time vary, so digits are compared by shape: each becomes a 9. Ten of them fit
  // a time in seconds, where milliseconds would show thirteen.
  EXPECT_EQ(digit_shape(read_text(consent)), layout);

  struct Case {
    const char* bytes;
    bool accepted;
  } cases[] = {
      {R"({"version": "2026-11-20", "accepted": true, "accepted_at": 1})", false},
      {R"({"version": "2026-11-21", "accepted": false})", false},
      {R"({"version": "2026-11-21", "accepted": "true"})", false},
      {R"({"version": "2026-11-21", "accepted": true})", true},
  };
  // Consent counts only with the current version and a real boolean true; the text "true" is not
  // enough. The check runs before the store is reopened, since opening replaces a record that
  // fails it.
  for (const auto& c : cases) {
    write_text(consent, c.bytes);
    EXPECT_EQ(consent_accepted(s.state_dir), c.accepted) << c.bytes;
    Store again = open_store();
    EXPECT_TRUE(again.consent);
    if (c.accepted) {
      // The time of acceptance is missing here and is not required, so the record stays byte for
      // byte.
      EXPECT_EQ(read_text(consent), c.bytes);  // not rewritten
    } else {
      EXPECT_TRUE(consent_accepted(s.state_dir)) << c.bytes;
    }
  }
}

TEST_F(DataRoot, UnwritableConsentOpensWithoutConsent) {
  fs::path consent = root() / "state" / "consent.json";
  // A folder on the temporary name used for atomic writes makes the write fail. Opening must still
  // succeed and report the missing consent, with no partial file left behind.
  fs::create_directories(zyv::util::atomic_temp_path(consent));
  Store s = open_store();
  EXPECT_FALSE(s.consent);
  EXPECT_FALSE(fs::exists(consent));
}

TEST_F(DataRoot, SchemaIsRepairedOrRespected) {
  struct Case {
    const char* file;
    bool rewritten;
    bool newer;
  } cases[] = {
      {"{\"schema\": 3, \"x\": 1}", false, true},
      {"{\"schema\": 2}", false, true},
      {"{\"schema\": 1, \"b\": 1}", false, false},
      {"{\"schema\": -4}", false, false},
      {"{\"schema\": 9223372036854775807}", false, true},
      {"{\"schema\": \"1\"}", true, false},
      {"{\"schema\": 0}", true, false},
      {"{\"schema\": 1.5}", true, false},
      {"{\"schema\": 2.0}", true, false},
      {"{\"schema\": 18446744073709551615}", true, false},
      {"{\"schema\": null}", true, false},
      {"{\"x\": \"y\"}", true, false},
  };
  // A nonzero whole number that fits a signed 64-bit integer is left alone, even -4, and counts as
  // newer when above 1. Anything else becomes 1: 2.0 is a floating-point value, and
  // 18446744073709551615 is too large for the signed type.
  for (const auto& c : cases) {
    Store s = open_with_config(c.file);
    EXPECT_EQ(s.config_newer_schema, c.newer) << c.file;
    std::string now = read_text(config_file());
    if (c.rewritten) {
      Json j = zyv::util::read_json_value(config_file());
      EXPECT_EQ(j["schema"], 1) << c.file;
      EXPECT_TRUE(j["schema"].is_number_integer());
      EXPECT_EQ(s.config["schema"], 1);
    } else {
      // Comparing raw bytes proves there was no rewrite, since saving would change the spacing.
      EXPECT_EQ(now, c.file);
    }
  }
}

TEST_F(DataRoot, SchemaSaveFailureIsNotedInBootLog) {
  // The missing schema is what makes opening want to save. The folder on the temporary name then
  // makes that save fail, so the file must keep its old content.
  write_text(config_file(), "{\"a\": 1}");
  fs::create_directories(zyv::util::atomic_temp_path(config_file()));
  Store s = open_store();
  EXPECT_EQ(s.config["schema"], 1);  // repaired in memory
  EXPECT_EQ(read_text(config_file()), "{\"a\": 1}");
  std::string boot = read_text(crash_file("boot.log"));
  EXPECT_NE(boot.find(" 补 config schema 写盘失败 "), std::string::npos) << boot;
  EXPECT_NE(boot.find("（" + config_file().string() + "）\n"), std::string::npos) << boot;
}

TEST_F(DataRoot, DamagedConfigIsKeptAside) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string why;
  } cases[] = {
      {"bom", "\xEF\xBB\xBF{\"website\": \"https://w.example\"}",
       "unexpected byte-order mark at the start"},
      {"array", "[1, 2]", "不是 JSON 对象"},
      {"garbage", "{\"a\": ", "syntax error"},
      {"too deep", zyv::testing::deep_member("apps", 100000), "嵌套超过 64 层"},
  };
  for (const auto& c : cases) {
    // Each round starts without a root or crash log, so the three names and the log text below
    // belong to this case alone.
    fs::remove_all(root());
    fs::remove_all(tmp_ / "crash");
    Store s = open_with_config(c.bytes);
    EXPECT_EQ(read_text(config_file()), "{\n  \"schema\": 1\n}") << c.name;
    EXPECT_EQ(s.config, Json({{"schema", 1}})) << c.name;
    std::vector<std::string> names = entries(root() / "config");
    ASSERT_EQ(names.size(), 3u) << c.name;
    // After sorting, ".bad-" falls between the settings file and ".lock". The suffix is the time
    // in seconds, compared by shape.
    EXPECT_EQ(digit_shape(names[1]), "zyv_config.json.bad-9999999999");
    EXPECT_EQ(names[2], "zyv_config.json.lock");
    // The damaged bytes are moved whole, so the user's settings can still be recovered by hand.
    EXPECT_EQ(read_text(root() / "config" / names[1]), c.bytes) << c.name;
    std::string boot = read_text(crash_file("boot.log"));
    EXPECT_NE(boot.find(names[1]), std::string::npos) << boot;
    EXPECT_NE(boot.find("zyv_config.json 无法读取或不是 JSON 对象（"), std::string::npos) << boot;
    EXPECT_NE(boot.find(c.why), std::string::npos) << boot;
  }
}

// Every reader of the data root's and the machine's files refuses nesting past 64 levels
// as it refuses a broken file; up to the limit the same file reads.
TEST_F(DataRoot, ReadersRefuseNestingPastTheLimit) {
  // Opened once while the settings are good; the reload cases work on clones of it, so they do not
  // depend on opening the file under test.
  Store opened = open_store();
  const fs::path service_json = service_json_path();
  struct Case {
    const char* name;
    fs::path file;
    std::string members;             // the file's object without the deep member
    std::function<bool()> accepted;  // whether the reader took the file
  } cases[] = {
      {"settings at opening", config_file(), R"("schema": 1, "website": "https://w.example")",
       [&] { return open_store().config.contains("website"); }},
      {"settings reloaded", config_file(), R"("schema": 1, "website": "https://w.example")",
       [&] {
         Store s = opened.clone();
         // The copy is emptied first, so a member found afterwards can only have come from the
         // file.
         s.config = Json::object();
         s.reload_config();
         return s.config.contains("website");
       }},
      {"install records", config_file(), R"("apps": {"a": {"version": "1"}})",
       [&] {
         Store s = opened.clone();
         s.config = Json::object();
         s.refresh_install_records();
         return s.config.contains("apps");
       }},
      {"location.json", location_json_path(), R"("data_root": ")" + tmp_.path().string() + "\"",
       [&] { return read_location_data_root().has_value(); }},
      {"consent.json", root() / "state" / "consent.json",
       R"("version": "2026-11-21", "accepted": true)",
       [&] { return consent_accepted(root() / "state"); }},
      {"service.json version", service_json, R"("version": "1.0.37")",
       [&] { return read_deployed_service_version() == "1.0.37"; }},
      {"service.json rewrite", service_json, R"("version": "1.0.37")",
       [&] {
         // The new root shows up only if the writer accepted the existing file; a refused one is
         // not replaced.
         write_service_json("/new/root");
         return read_text(service_json).find("/new/root") != std::string::npos;
       }},
  };
  for (const auto& c : cases) {
    // 64 is the last accepted depth and 65 the first refused one. 100000 checks that very deep
    // input is refused too, rather than exhausting the stack.
    for (int levels : {64, 65, 100000}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(levels));
      // The object is one level; the deep member's arrays make up the rest.
      const std::string text =
          "{" + c.members + R"(, "deep": )" + zyv::testing::nested_arrays(levels - 1) + "}";
      write_text(c.file, text);
      EXPECT_EQ(c.accepted(), levels <= 64);
      // The settings file is left out because opening a store moves a damaged one aside and writes
      // a new one in its place.
      if (levels > 64 && c.file != config_file()) {
        EXPECT_EQ(read_text(c.file), text);  // refused files stay as they are
      }
    }
  }
}

TEST_F(DataRoot, DamagedConfigThatCannotBeMovedIsNotOverwritten) {
  write_text(config_file(), "[1]");
  // Folders with content hold every name the move could pick in the next seconds.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // This blocks five names, from the current second to four seconds later, so the opening below
  // has to reach its move within that time.
  for (auto t = now; t < now + 5; ++t) {
    write_text(root() / "config" / ("zyv_config.json.bad-" + std::to_string(t)) / "x", "x");
  }
  Store s = open_store();
  // Since the damaged file could not be kept aside, writing defaults over it would lose the only
  // copy. The store therefore runs on defaults in memory alone.
  EXPECT_EQ(read_text(config_file()), "[1]");
  EXPECT_EQ(s.config, Json({{"schema", 1}}));
  EXPECT_NE(read_text(crash_file("boot.log")).find("失败"), std::string::npos);
}

TEST_F(DataRoot, ConfigFileHasNoWorldAccess) {
  Store s = open_store();
  // The mask covers read, write and execute for others. The owner's read bit is checked as well,
  // so a file with no rights at all would not pass.
  EXPECT_EQ(fs::status(config_file()).permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_EQ(fs::status(config_file()).permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

TEST_F(DataRoot, LayoutRevision) {
  Store s = open_store();
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"+7\n", 7}, {"1a", 0}, {"-0", 0}, {"12345678901234567890", 0},        {"  42  ", 42},
      {"-3", -3},  {"", 0},   {"+", 0},  {"9223372036854775807", INT64_MAX},
  };
  // The whole text must be one signed number once blanks are cut: "1a" gives 0, not 1. A value
  // past the 64-bit range also gives 0 instead of being clipped, while the largest one that fits
  // is kept.
  for (const auto& c : cases) {
    write_text(s.state_dir / "layout.txt", c.text);
    EXPECT_EQ(s.layout_rev(), c.want) << c.text;
  }
  // A missing file reads as revision 0, the same as an unreadable number, so callers need no
  // separate case.
  fs::remove(s.state_dir / "layout.txt");
  EXPECT_EQ(s.layout_rev(), 0);
}

TEST_F(DataRoot, CloneSharesNothing) {
  Store s = open_store();
  Store c = s.clone();
  // The copy is changed after cloning, in its JSON, text and path members, so shared storage would
  // show up in the original.
  c.config["x"] = 1;
  c.device_id = "other";
  c.root = "/elsewhere";
  EXPECT_FALSE(s.config.contains("x"));
  EXPECT_NE(s.device_id, "other");
  EXPECT_EQ(s.root, root());
}

}  // namespace
