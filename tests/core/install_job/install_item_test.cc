// install_item on bad catalogue input, and its small checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "catalogue/reading.h"
#include "core/install/small_volume.h"
#include "core/install_job/fixture.h"
#include "install/install_item.h"
#include "install/install_job.h"
#include "util/clock.h"
#include "util/program_dir.h"

namespace zyv::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every path below `dir`, relative, as text.
std::set<std::string> tree(const fs::path& dir) {
  // A set gives sorted, order-free contents, so two walks of the same folder compare equal
  // whatever order the file system lists entries in. Folders are entries too: one file at a/b
  // yields both "a" and "a/b".
  std::set<std::string> out;
  std::error_code ec;
  // The error_code forms do not throw: a missing `dir` gives the end iterator at once and so an
  // empty set, and an error during the walk ends it with what was collected so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // fs::relative resolves symlinks on both sides before comparing them, so a link would be
    // listed by its target's path and not by its own name.
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// Serves one good package from a local mirror and builds a catalogue entry that fits it. Tests
// break or stretch one part of that entry, so a refusal can be put down to the changed part.
// Members are destroyed in reverse order: the mirror goes first, the temporary folder last.
class InstallItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_job(env_, tmp_);
    // The program folder is process-wide state. It is pointed at a path this fixture does not
    // create, and TearDown hands back an empty path so that the setting does not carry over into
    // the next test.
    util::set_program_dir(tmp_ / "no-program");
    app_zip_ = make_zip(tmp_ / "work", {{"demo/demo_app.exe", "prog"}});
    mirror_.add_file("/app.zip", app_zip_);
  }
  void TearDown() override { util::set_program_dir({}); }

  // The hash is computed from the very bytes the mirror serves, so it needs SetUp to have run. A
  // test that serves another archive has to replace `url` and `sha256` together, or the hash no
  // longer describes the package.
  Json valid_app() const {
    return {{"id", "demo"},
            {"install_dir", "demo"},
            {"exe", "demo_app.exe"},
            {"version", "1.0.0"},
            {"url", mirror_.url("/app.zip")},
            {"sha256", util::sha256_hex(app_zip_)}};
  }

  // Opens a new core for each call and drops it on return, so what remains to check is the outcome
  // and the files under `root`. Tests that install twice or look into the store keep a core of
  // their own.
  install::InstallOutcome install(const Json& catalogue, const std::string& id,
                                  const fs::path& root) {
    auto core = open_core(root, catalogue);
    return install::install_item(*core, id);
  }

  TempDir tmp_;
  ScopedEnv env_;
  doubles::MirrorServer mirror_;
  std::string app_zip_;
};

TEST_F(InstallItemTest, RefusesBadApplicationEntriesWithTheirMessages) {
  // The over-long values sit just past the limits the messages state: 33 characters for an
  // install_dir of at most 32, and 41 for a version of at most 40. A value of the wrong type, such
  // as 5 or 1.5, is reported like a missing key.
  struct Case {
    const char* key;
    Json value;  // null: the key is removed
    std::string message;
  } cases[] = {
      {"install_dir", nullptr, "app_install_dir_invalid: 清单缺 install_dir"},
      {"install_dir", 5, "app_install_dir_invalid: 清单缺 install_dir"},
      {"install_dir", "  ", "app_install_dir_invalid: 清单缺 install_dir"},
      {"install_dir", "../x",
       "app_install_dir_invalid: install_dir '../x' 不合法（1–32 位 ASCII 字母数字，可含 . _ "
       "-，不得以符号开头）"},
      {"install_dir", "_a", "app_install_dir_invalid: install_dir '_a'"},
      {"install_dir", "a b", "app_install_dir_invalid: install_dir 'a b'"},
      {"install_dir", "..", "app_install_dir_invalid: install_dir '..'"},
      {"install_dir", std::string(33, 'a'), "app_install_dir_invalid: install_dir 'aaa"},
      // The data root's own folders: pruning old versions would delete them.
      {"install_dir", "Logs", "app_install_dir_invalid: install_dir 'Logs'"},
      {"install_dir", "models", "app_install_dir_invalid: install_dir 'models'"},
      {"install_dir", "CONFIG", "app_install_dir_invalid: install_dir 'CONFIG'"},
      {"exe", nullptr, "app_exe_invalid: 清单缺 exe"},
      {"exe", "bin/a.exe", "app_exe_invalid: exe 'bin/a.exe' 必须是不带路径的 .exe 文件名"},
      {"exe", "C:a.exe", "app_exe_invalid: exe 'C:a.exe'"},
      {"exe", "a.exe ", "app_exe_invalid: exe 'a.exe '"},
      {"exe", "a.sh", "app_exe_invalid: exe 'a.sh'"},
      {"exe", std::string(93, 'a') + ".exe", "app_exe_invalid: exe 'aaa"},
      {"exe", "é.exe", "app_exe_invalid: exe 'é.exe'"},
      {"version", nullptr, "app_version_invalid: 清单缺 version（版本指针依赖它）"},
      {"version", "   ", "app_version_invalid: 清单缺 version（版本指针依赖它）"},
      {"version", 1.5, "app_version_invalid: 清单缺 version（版本指针依赖它）"},
      {"version", "1 0", "app_version_invalid: version '1 0' 只能是数字/字母/._-+（≤40 字符）"},
      {"version", ".", "app_version_invalid: version '.'"},
      {"version", "../1", "app_version_invalid: version '../1'"},
      {"version", std::string(41, '1'), "app_version_invalid: version '111"},
      {"min_manager_version", "1.0.38",
       "app_min_manager_version: 该应用要求管理器 ≥ 1.0.38，当前 1.0.37"},
      {"min_manager_version", "2", "app_min_manager_version: 该应用要求管理器 ≥ 2，当前 1.0.37"},
      {"min_manager_version", "v2.0",
       "app_min_manager_version: 该应用要求管理器 ≥ v2.0，当前 1.0.37"},
      {"min_manager_version", "abc2",
       "app_min_manager_version: 该应用要求管理器 ≥ abc2，当前 1.0.37"},
      {"arch", "ARM64", "app_arch_unsupported: 清单声明 arch=arm64，本机只支持 x64"},
      {"arch", "x86_64", "app_arch_unsupported: 清单声明 arch=x86_64，本机只支持 x64"},
  };
  // A root for each case, so that a folder left by one case cannot be mistaken for the work of the
  // next.
  int n = 0;
  for (const auto& c : cases) {
    Json app = valid_app();
    // A JSON null in the table stands for "no such key"; assigning it would test an explicit null
    // in the catalogue instead.
    if (c.value.is_null()) {
      app.erase(c.key);
    } else {
      app[c.key] = c.value;
    }
    fs::path root = tmp_ / ("root" + std::to_string(n++));
    // The request log runs on through the test, so it is emptied here to make the check below
    // speak for this case alone.
    mirror_.clear_log();
    auto o = install(Json{{"apps", Json::array({app})}}, "demo", root);
    EXPECT_FALSE(o.ok) << c.key << "=" << c.value;
    EXPECT_EQ(o.status, "failed");
    // Only the start is compared, since several rows give just the beginning of a message, up to
    // the quoted value or its first characters.
    EXPECT_THAT(o.message, StartsWith(c.message)) << c.key << "=" << c.value;
    // Nothing was downloaded, and nothing but the store's own folders appeared.
    EXPECT_TRUE(mirror_.requests().empty());
    // The prefix test covers a folder and everything below it, and it is case-sensitive: a folder
    // made for the refused names "Logs" or "CONFIG" would fail it, and so would "models", which is
    // not in the list.
    for (auto& p : tree(root)) {
      EXPECT_TRUE(p.starts_with("state") || p.starts_with("logs") || p.starts_with("status") ||
                  p.starts_with("downloads") || p.starts_with("config"))
          << p;
    }
  }
}

TEST_F(InstallItemTest, AcceptsTheEdgesOfTheRules) {
  // The entry name repeats the spelling of `exe` below, with its spaces, parentheses and
  // upper-case extension, because the installed file is looked up under exactly that name.
  const std::string zip = make_zip(tmp_ / "work", {{"demo/My App (x64).EXE", "prog"}});
  mirror_.add_file("/edges.zip", zip);
  Json app = valid_app();
  app["url"] = mirror_.url("/edges.zip");
  app["sha256"] = util::sha256_hex(zip);
  // One character, the shortest name the 1–32 range allows.
  app["install_dir"] = "a";
  app["exe"] = "My App (x64).EXE";
  // Digits, letters and each of the permitted signs . - _ + in one value.
  app["version"] = "1.2.3-rc_1+b";
  // The manager is 1.0.37, so this requirement is just met; the suffix does not make it a higher
  // version.
  app["min_manager_version"] = "1.0.37-beta";
  // AMD64 passes as x64 in upper case, while x86_64 is refused in the test above.
  app["arch"] = "AMD64";
  // A key the installer does not know must not count as a fault in the entry.
  app["unknown"] = {{"x", 1}};
  auto o = install(Json{{"apps", Json::array({app})}}, "demo", tmp_ / "data");
  // Past validation and installed; the package has no folder named like the install folder,
  // so the one named like the application id becomes the application folder.
  EXPECT_TRUE(o.ok) << o.message;
  EXPECT_TRUE(fs::exists(tmp_ / "data" / "a@1.2.3-rc_1+b" / "My App (x64).EXE"));
}

TEST_F(InstallItemTest, TheRootFolderNamedZyvCannotBeAnInstallFolder) {
  Json app = valid_app();
  app["install_dir"] = "Zyv";
  // A data root named zyv makes its parent the group root, where application folders are placed.
  // An install folder "Zyv" would then lie beside the data root under the same name but for case,
  // so the comparison has to ignore case.
  auto o = install(Json{{"apps", Json::array({app})}}, "demo", tmp_ / "zyv");
  EXPECT_THAT(o.message, StartsWith("app_install_dir_invalid: install_dir 'Zyv'"));
  // The store was opened under this root before the entry was refused, and its own folders are
  // still there afterwards.
  EXPECT_TRUE(fs::exists(tmp_ / "zyv" / "state"));
}

TEST_F(InstallItemTest, CatalogueLevelFailures) {
  // No catalogue at all, which has a message of its own, different from a catalogue that lacks the
  // id.
  auto core = open_core(tmp_ / "data", std::nullopt);
  EXPECT_EQ(install::install_item(*core, "demo").message, "清单为空");
  Json cat = {{"apps", Json::array({valid_app()})}};
  EXPECT_EQ(install(cat, "nope", tmp_ / "d1").message, "清单中暂无该应用");
  // With `url` gone and no `files` list there is no payload to fetch. That is reported as such,
  // and not as a failed download.
  Json bare = valid_app();
  bare.erase("url");
  EXPECT_EQ(install(Json{{"apps", Json::array({bare})}}, "demo", tmp_ / "d2").message,
            "该应用暂无分发包");
  // A known dependency without payload blocks every install.
  Json with_dep = {{"apps", Json::array({valid_app()})},
                   {"deps", Json::array({{{"name", "ffmpeg"}, {"version", "1"}}})}};
  // The application entry does not mention ffmpeg, yet the install fails on it: the dependency
  // list of the catalogue applies without being named by the application.
  EXPECT_EQ(install(with_dep, "demo", tmp_ / "d3").message, "依赖 ffmpeg 没有 url/files");
  // A package that is not there.
  Json missing = valid_app();
  // The mirror has no such path. The old `sha256` stays, but the download fails before there are
  // bytes to compare it with.
  missing["url"] = mirror_.url("/gone.zip");
  EXPECT_THAT(install(Json{{"apps", Json::array({missing})}}, "demo", tmp_ / "d4").message,
              StartsWith("下载失败: "));
}

// Ids that are no single folder name, and model files outside their model's folder, are
// refused before anything is fetched: nothing is downloaded, recorded or made outside the data
// root, and no staging folder is left.
TEST_F(InstallItemTest, IdsAndPathsThatLeaveTheirFolderAreRefused) {
  const std::string sha = util::sha256_hex(app_zip_);
  // Builds a model whose single file is served and has the right hash, so that a refusal can only
  // come from the id or the path under test.
  auto model = [&](const std::string& id, const std::string& path) {
    return Json{
        {"id", id},
        {"files",
         Json::array({{{"path", path}, {"url", mirror_.url("/app.zip")}, {"sha256", sha}}})}};
  };
  // An accepted file path begins with the model's own folder, as in "demo-voice/voice.txt".
  // "../x.bin" climbs out of it, and "m2" for the model m2 would put a file where that model's
  // folder belongs.
  struct Case {
    const char* what;
    std::string app_id;
    Json models;  // model entries; the application needs each
    Json deps;
    std::string message;
  } cases[] = {
      {"a climbing app id", "x/../../evil", Json::array(), Json::array(),
       catalogue::unsafe_id_text("x/../../evil")},
      {"an app id with a line break", "a\nb", Json::array(), Json::array(),
       "清单条目 id 'a\\x0ab' 不合法（只能是一个文件夹名：不能为空、. 或 ..，不能含 / \\ : "
       "或控制字符）"},
      {"an app id of two dots", "..", Json::array(), Json::array(),
       catalogue::unsafe_id_text("..")},
      {"a climbing model id", "demo",
       Json::array({{{"id", "../m2"}, {"url", mirror_.url("/app.zip")}, {"sha256", sha}}}),
       Json::array(), catalogue::unsafe_id_text("../m2")},
      {"a model id that is a path", "demo", Json::array({model("ok/../..", "ok/f")}), Json::array(),
       catalogue::unsafe_id_text("ok/../..")},
      {"a dependency name that climbs", "demo", Json::array(),
       Json::array({{{"name", "libtorch/../../x"}, {"url", mirror_.url("/app.zip")}}}),
       catalogue::unsafe_id_text("libtorch/../../x")},
      {"a model file that climbs", "demo", Json::array({model("m2", "../x.bin")}), Json::array(),
       "分发文件路径不能越界: ../x.bin"},
      {"a model file beside the model's folder", "demo", Json::array({model("m2", "m2")}),
       Json::array(), "分发文件路径不能越界: m2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json app = valid_app();
    // The same odd id goes into the catalogue and into the call below, so the entry is found and
    // the refusal is about the id's form, not about an unknown application.
    app["id"] = c.app_id;
    app["models"] = Json::array();
    // Models take part only when the application lists their ids. The dependency needs no such
    // link and is checked anyway.
    for (const auto& m : c.models) app["models"].push_back(m["id"]);
    Json cat = {{"apps", Json::array({app})}, {"models", c.models}, {"deps", c.deps}};
    const fs::path root = tmp_ / ("data" + std::to_string(n++));
    // Taken of the whole temporary folder, not of the root alone: a climbing path would land
    // beside the root, and the roots of earlier cases must not count as new.
    auto before = tree(tmp_.path());
    mirror_.clear_log();
    auto core = open_core(root, cat);
    auto o = install::install_item(*core, c.app_id);
    EXPECT_FALSE(o.ok) << c.what;
    // Compared whole, so the message must show the offending value as unsafe_id_text renders it.
    // The line break in "a\nb" comes out as the four characters \x0a, which keeps the message on
    // one line.
    EXPECT_EQ(o.message, c.message) << c.what;
    EXPECT_TRUE(mirror_.requests().empty()) << c.what;
    for (auto& p : tree(tmp_.path())) {
      if (before.count(p)) continue;
      // Paths are relative to the temporary folder, so what belongs to this case starts with its
      // root's name, for instance "data3"; anything else was written outside the data root.
      EXPECT_TRUE(p.starts_with(root.filename().string())) << c.what << ": " << p;
      EXPECT_EQ(p.find(".install_"), std::string::npos) << c.what << ": " << p;
    }
    // The refusal comes before the models folder is even created.
    EXPECT_FALSE(fs::exists(root / "models")) << c.what;
    EXPECT_FALSE(util::read_json_object(root / "config" / "zyv_config.json").contains("apps"))
        << c.what;
  }
}

// A declared size past what a catalogue may declare fails the application before any request:
// nothing is downloaded or staged, nothing left in the pack cache (where the wrapped size used
// to leave a segment).
TEST_F(InstallItemTest, SizesOutOfRangeFailBeforeAnyRequest) {
  const std::string exe = "prog";
  mirror_.add_file("/demo_app.exe", exe);
  Json one = valid_app();
  // 9223372036854775807, the largest signed 64-bit value, given as a JSON number.
  one["size"] = std::numeric_limits<std::int64_t>::max();
  Json listed = valid_app();
  // Without `url` the entry rests on its file list alone, which takes the size check through the
  // other form of payload. There the size is a string of digits, 18446744073709551615, the largest
  // unsigned 64-bit value.
  listed.erase("url");
  listed["files"] = Json::array({{{"path", "demo/demo_app.exe"},
                                  {"url", mirror_.url("/demo_app.exe")},
                                  {"sha256", util::sha256_hex(exe)},
                                  {"size", "18446744073709551615"}}});
  struct Case {
    const char* name;
    Json app;
    const char* refused;
  };
  const Case cases[] = {{"one package", one, "文件大小超出范围：9223372036854775807"},
                        {"file list", listed, "文件大小超出范围：18446744073709551615"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirror_.clear_log();
    const fs::path root = tmp_ / ("sizes" + std::to_string(n++));
    auto outcome = install(Json{{"apps", Json::array({c.app})}}, "demo", root);
    EXPECT_FALSE(outcome.ok);
    // The number must appear as it was declared. A wrapped value would print other digits and fail
    // here.
    EXPECT_THAT(outcome.message, HasSubstr(c.refused));
    EXPECT_TRUE(mirror_.requests().empty());
    // Nothing downloaded: no pack or segment file, no staged file.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // Looks at the parent's name, so a file directly inside a pack or staging folder is caught
      // while an empty folder of that name is allowed.
      const std::string folder = e.path().parent_path().filename().string();
      EXPECT_FALSE(folder == "pack" || folder.starts_with(".install_")) << e.path();
    }
  }
}

// A model's files stay in its own folder: a file list or an archive that names another
// model's folder is refused, and the installed model keeps its files and its record.
TEST_F(InstallItemTest, ModelFilesNeverReachAnotherModelsFolder) {
  // Victim and intruder differ in content, so reading the file back at the end tells which of the
  // two is on disk.
  const std::string voice = "the installed voice";
  mirror_.add_file("/voice.txt", voice);
  const std::string intruder = "someone else's voice";
  mirror_.add_file("/intruder.txt", intruder);
  // The top folder of this archive is the other model's id. An archive's paths are known only once
  // it is opened, whereas a file list shows them in the catalogue.
  const std::string intruder_zip = make_zip(tmp_ / "work", {{"demo-voice/voice.txt", intruder}});
  mirror_.add_file("/intruder.zip", intruder_zip);
  Json victim = {{"id", "demo-voice"},
                 {"files", Json::array({{{"path", "demo-voice/voice.txt"},
                                         {"url", mirror_.url("/voice.txt")},
                                         {"sha256", util::sha256_hex(voice)}}})}};
  Json owner = valid_app();
  owner["models"] = Json::array({"demo-voice"});
  // The second application has a package of its own that would install by itself, so its failure
  // is due to the model it needs.
  const std::string other_zip = make_zip(tmp_ / "work", {{"other/demo_app.exe", "other"}});
  mirror_.add_file("/other.zip", other_zip);
  // The two forms word the refusal differently: a file list is refused with the full path of the
  // file, an archive with the top folder it brings.
  struct Case {
    const char* what;
    Json thief;
    std::string message;
  } cases[] = {
      {"a file list",
       {{"id", "thief"},
        {"files", Json::array({{{"path", "demo-voice/voice.txt"},
                                {"url", mirror_.url("/intruder.txt")},
                                {"sha256", util::sha256_hex(intruder)}}})}},
       "分发文件路径不能越界: demo-voice/voice.txt"},
      {"an archive",
       {{"id", "thief"},
        {"url", mirror_.url("/intruder.zip")},
        {"sha256", util::sha256_hex(intruder_zip)}},
       "分发文件路径不能越界: demo-voice"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json other = valid_app();
    other["id"] = "other";
    other["install_dir"] = "other";
    other["url"] = mirror_.url("/other.zip");
    other["sha256"] = util::sha256_hex(other_zip);
    other["models"] = Json::array({"thief"});
    Json cat = {{"apps", Json::array({owner, other})}, {"models", Json::array({victim, c.thief})}};
    const fs::path root = tmp_ / ("data" + std::to_string(n++));
    // One core serves both installs, so the second runs against the records the first has made.
    auto core = open_core(root, cat);
    auto first = install::install_item(*core, "demo");
    // Asserted, because without an installed victim the checks below would have nothing to
    // protect.
    ASSERT_TRUE(first.ok) << first.message;
    ASSERT_EQ(read_text(root / "models" / "demo-voice" / "voice.txt"), voice);
    auto o = install::install_item(*core, "other");
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.message, c.message) << c.what;
    EXPECT_EQ(read_text(root / "models" / "demo-voice" / "voice.txt"), voice) << c.what;
    // The exact set also rules out a folder for the refused model and extra files beside the kept
    // one.
    EXPECT_EQ(tree(root / "models"), (std::set<std::string>{"demo-voice", "demo-voice/voice.txt"}))
        << c.what;
    auto cfg = util::read_json_object(root / "config" / "zyv_config.json");
    // Model records live in the settings under "deps", with the prefix "model:" before the id.
    EXPECT_TRUE(cfg["deps"].contains("model:demo-voice")) << c.what;
    EXPECT_FALSE(cfg["deps"].contains("model:thief")) << c.what;
    // Model files are staged in the downloads folder, so that is where a forgotten staging folder
    // would show.
    for (auto& e : fs::directory_iterator(root / "downloads"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".install_")) << e.path();
  }
}

// Marks `folder` the way the install marks the folders it places.
void mark_installed(const fs::path& folder) {
  // The text is only filler: pruning treats folders with this content as the install's own.
  write_text(folder / std::string(install::kInstallMarker), "x\n");
}

TEST_F(InstallItemTest, ReplacingAVersionKeepsTheNewestOtherOne) {
  const fs::path g = tmp_ / "g";
  // demo@1 is set to five hours ago and demo@2 to four, while the folders not set here keep the
  // present time. That fixes which version counts as the newest other one.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(5);
  for (const char* d : {"demo@1", "demo@2", "demo@3", "demo", "other@1", "demox", "demo@mine"}) {
    fs::create_directories(g / d);
  }
  // Marks come before the times are set, because creating a file in a folder updates the folder's
  // own modification time. demo@mine is left unmarked on purpose, and so is demo@3, which is kept
  // by name.
  for (const char* d : {"demo@1", "demo@2", "demo", "other@1", "demox"}) mark_installed(g / d);
  fs::last_write_time(g / "demo@1", old_time);
  fs::last_write_time(g / "demo@2", old_time + std::chrono::hours(1));
  // The name fits the pattern of a version folder, but it is a plain file, and pruning must leave
  // it alone.
  write_text(g / "demo@file", "not a folder");
  // Of the marked folders, demo@1 and demo@2 compete as other versions: demo@2 is an hour newer
  // and stays, demo@1 goes. The third argument names the version now in use.
  install::prune_old_app_dirs(g, "demo", "demo@3");
  EXPECT_FALSE(fs::exists(g / "demo@1"));
  // The newest other install stays, though a folder the install did not make is newer.
  EXPECT_TRUE(fs::exists(g / "demo@2"));
  EXPECT_TRUE(fs::exists(g / "demo@mine"));
  EXPECT_TRUE(fs::exists(g / "demo@3"));
  // The plain folder goes although it is newer than demo@2, so it does not take the place reserved
  // for the newest other version.
  EXPECT_FALSE(fs::exists(g / "demo"));
  EXPECT_TRUE(fs::exists(g / "other@1"));
  // Sharing the first letters is not enough: the rest of the name must be empty or begin with @.
  EXPECT_TRUE(fs::exists(g / "demox"));
  EXPECT_TRUE(fs::exists(g / "demo@file"));
}

// Only the marker makes a folder the install's: the program file does not, nor a marker
// reached through a link.
TEST_F(InstallItemTest, PruningLeavesFoldersWithoutTheMarker) {
  const fs::path g = tmp_ / "g";
  // A regular file as the link's target, so a check that followed the link would find a perfectly
  // good marker.
  write_text(g / "elsewhere", "x");
  struct Case {
    const char* what;
    // Fills a folder in the way the case needs; it is called once for each of the three names
    // below.
    std::function<void(const fs::path&)> lay;
  } cases[] = {
      {"the program only", [](const fs::path& d) { write_text(d / "demo_app.exe", "old"); }},
      {"a linked marker",
       [&](const fs::path& d) {
         fs::create_directories(d);
         fs::create_symlink(g / "elsewhere", d / std::string(install::kInstallMarker));
       }},
      {"a marker folder",
       [](const fs::path& d) { fs::create_directories(d / std::string(install::kInstallMarker)); }},
  };
  for (const auto& c : cases) {
    // Two versioned folders are needed: a single one would stay as the newest other version even
    // if the marker were ignored. They are removed first because the case before leaves them in
    // place.
    for (const char* d : {"demo", "demo@1", "demo@2"}) {
      fs::remove_all(g / d);
      c.lay(g / d);
    }
    install::prune_old_app_dirs(g, "demo", "demo@3");
    for (const char* d : {"demo", "demo@1", "demo@2"}) EXPECT_TRUE(fs::exists(g / d)) << c.what;
  }
}

// The data root in a home folder makes the home folder the group root: applications whose
// install folders are named like the user's own folders must not take those with them, nor an
// old install made before the marker existed (it still holds the program).
TEST_F(InstallItemTest, PruningKeepsEveryFolderOfAHomeGroupRoot) {
  const fs::path home = tmp_ / "home";
  env_.set("HOME", home.string());
  // File names in a map are sorted, and the choice of `exe` below relies on it: the last name in
  // Desktop is setup.exe and in notes it is notes.exe.
  const std::map<std::string, std::map<std::string, std::string>> user = {
      {"Desktop", {{"photo.jpg", "a photo"}, {"setup.exe", "the user's installer"}}},
      {"Documents", {{"thesis.txt", "years of work"}}},
      {"Downloads", {{"film.mkv", "a film"}}},
      {"notes", {{"notes.exe", "an install from before the marker"}}},
  };
  for (const auto& [dir, files] : user)
    for (const auto& [name, bytes] : files) write_text(home / dir / name, bytes);
  Json apps = Json::array();
  for (const auto& [dir, files] : user) {
    Json app = valid_app();
    app["id"] = "app-" + dir;
    app["install_dir"] = dir;
    // Takes the user's own .exe as the program name where there is one, so that Desktop and notes
    // look exactly like old installs of these applications. Documents and Downloads fall back to
    // demo_app.exe.
    app["exe"] = files.rbegin()->first.ends_with(".exe") ? files.rbegin()->first : "demo_app.exe";
    apps.push_back(app);
  }
  // Each package holds its program under the name the entry gives.
  for (auto& app : apps) {
    const std::string zip = make_zip(
        tmp_ / "work",
        {{app["install_dir"].get<std::string>() + "/" + app["exe"].get<std::string>(), "prog"}});
    mirror_.add_file("/" + app["id"].get<std::string>() + ".zip", zip);
    app["url"] = mirror_.url("/" + app["id"].get<std::string>() + ".zip");
    app["sha256"] = util::sha256_hex(zip);
  }
  // The data root must be called zyv here, since that name is what turns its parent, the home
  // folder, into the group root. The assertion below makes sure of it.
  auto core = open_core(home / "zyv", Json{{"apps", apps}});
  // A clone taken through the core; it serves for its paths after the call has returned.
  store::Store st = core->with([](install::JobRecord& s) { return s.store.clone(); });
  ASSERT_EQ(st.group_root.lexically_normal(), home.lexically_normal());
  // The user's folders that pruning is expected to meet and pass over, as full paths.
  std::set<std::string> want;
  for (const auto& app : apps) {
    const std::string dir = app["install_dir"].get<std::string>();
    auto o = install::install_item(*core, app["id"].get<std::string>());
    if (dir == "Downloads") {
      // Named like the downloads folder of the layout: refused before anything else.
      EXPECT_THAT(o.message, StartsWith("app_install_dir_invalid: install_dir 'Downloads'"));
      continue;
    }
    ASSERT_TRUE(o.ok) << dir << o.message;
    const fs::path placed = home / (dir + "@1.0.0");
    EXPECT_TRUE(fs::exists(placed / app["exe"].get<std::string>()));
    EXPECT_TRUE(install::holds_install_marker(placed));
    want.insert((home / dir).string());
  }
  for (const auto& [dir, files] : user)
    for (const auto& [name, bytes] : files) EXPECT_EQ(read_text(home / dir / name), bytes) << dir;
  // Being skipped must be logged, not silent. A set folds repeated events for the same folder into
  // one.
  std::set<std::string> skipped;
  for (auto& e : events(st.logs_dir)) {
    if (e.value("ev", "") == "prune_skip") skipped.insert(e.value("dir", ""));
  }
  // Desktop, Documents and notes are expected. Downloads is absent because its entry was refused
  // before pruning could run.
  EXPECT_EQ(skipped, want);
}

// A package without the program the entry names never becomes current: the install fails,
// the previous version stays where it was and stays recorded.
TEST_F(InstallItemTest, APackageWithoutItsProgramLeavesTheOldVersionCurrent) {
  const fs::path root = tmp_ / "data";
  Json cat = {{"apps", Json::array({valid_app()})}};
  auto core = open_core(root, cat);
  // A good install first, so that there is a folder, a program and a record for the failing ones
  // to leave untouched.
  ASSERT_TRUE(install::install_item(*core, "demo").ok);
  store::Store st = core->with([](install::JobRecord& s) { return s.store.clone(); });
  const auto before = tree(st.group_root / "demo@1.0.0");
  struct Case {
    const char* what;
    std::string version;
    // A name ending in a slash makes a folder entry, which gives a path with the program's name
    // that is not a file.
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"another version without it", "1.0.2", {{"demo/readme.txt", "no program"}}},
      {"the program as a folder", "1.0.3", {{"demo/demo_app.exe/", ""}, {"demo/x", "y"}}},
      // The same version again: the installed folder is moved aside and must come back.
      {"the same version without it", "1.0.0", {{"demo/readme.txt", "no program"}}},
  };
  for (const auto& c : cases) {
    const std::string zip = make_zip(tmp_ / "work", c.entries);
    mirror_.add_file("/" + c.version + ".zip", zip);
    Json app = valid_app();
    app["version"] = c.version;
    app["url"] = mirror_.url("/" + c.version + ".zip");
    app["sha256"] = util::sha256_hex(zip);
    // Only the catalogue is exchanged in the running core, so the failed install meets the
    // settings and records of the first one.
    core->with([&](install::JobRecord& s) {
      s.catalogue = catalogue::Catalogue(Json{{"apps", Json::array({app})}});
    });
    auto o = install::install_item(*core, "demo");
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.message, "安装包里没有主程序 demo_app.exe") << c.what;
    // Read from disk again for each case, since the saved settings are what the next start would
    // go by.
    auto cfg = util::read_json_object(st.config_path);
    EXPECT_EQ(cfg["apps"]["demo"]["version"], "1.0.0") << c.what;
    EXPECT_EQ(cfg["apps"]["demo"]["dir"], "demo@1.0.0") << c.what;
    EXPECT_EQ(tree(st.group_root / "demo@1.0.0"), before) << c.what;
    // The tree comparison above looks at names only; this one makes sure the program is the old
    // file by its content.
    EXPECT_EQ(read_text(st.group_root / "demo@1.0.0" / "demo_app.exe"), "prog") << c.what;
    // For 1.0.0 this very folder has to exist, as checked above, so the absence of a new folder is
    // tested for the other versions alone.
    if (c.version != "1.0.0") {
      EXPECT_FALSE(fs::exists(st.group_root / ("demo@" + c.version))) << c.what;
    }
    // Staging folders and old versions moved aside both live in .zyvtmp, so an empty folder shows
    // that neither was left behind.
    EXPECT_TRUE(fs::is_empty(st.group_root / ".zyvtmp")) << c.what;
  }
}

// Archives whose stored bytes no longer match their checksums fail the install; nothing of
// them is placed and no staging folder stays.
TEST_F(InstallItemTest, ArchivesWithBadChecksumsInstallNothing) {
  if (!seven_zip_program()) GTEST_SKIP() << "7-Zip is not installed";
  // The body is 13 + 2000 + 4 = 2017 bytes long, so its middle, byte 1008, lies in the run of p.
  // Flipping bit 0x20 there turns one p into P.
  const std::string body = "demo program " + std::string(2000, 'p') + " end";
  // Stored without compression, so that one flipped byte of the body changes the data only.
  auto corrupt = [&](std::string bytes) {
    // Finding the whole body proves that it was stored as it is. Lengths and headers stay the same
    // after the flip, so the archive can still be read as far as the checksum.
    const auto at = bytes.find(body);
    EXPECT_NE(at, std::string::npos);
    // EXPECT_NE does not stop the function, so the guard keeps a failed search from being used as
    // an index.
    if (at != std::string::npos) bytes[at + body.size() / 2] ^= 0x20;
    return bytes;
  };
  const fs::path work = tmp_ / "pack";
  fs::create_directories(work / "demo");
  write_text(work / "demo" / "demo_app.exe", body);
  auto pack = [&](const std::string& name, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = seven_zip_program()->string();
    o.args = std::move(args);
    // Running in the work folder makes the relative names hold for both sides: the archive lands
    // there, and its entries begin with demo/ instead of a full path.
    o.cwd = work;
    o.stdout_spec = platform::OutputSpec::null_device();
    auto r = platform::run(o);
    // ASSERT_ macros return without a value and so cannot be used in a lambda that returns a
    // string; a failure here is recorded and the run goes on.
    EXPECT_TRUE(r && r->status.success()) << name;
    return corrupt(read_text(work / name));
  };
  struct Case {
    const char* what;
    std::string path;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"zip", "/bad.zip", pack("p.zip", {"a", "-tzip", "-mx=0", "p.zip", "demo"}), "ZIP bad CRC"},
      {"7z", "/bad.7z", pack("p.7z", {"a", "-t7z", "-mx=0", "p.7z", "demo/demo_app.exe"}), "CRC"},
  };
  for (const auto& c : cases) {
    mirror_.add_file(c.path, c.bytes);
    Json app = valid_app();
    app["url"] = mirror_.url(c.path);
    // Hashed after the damage, so the download matches its declared hash and the failure can only
    // come from unpacking.
    app["sha256"] = util::sha256_hex(c.bytes);
    const fs::path root = tmp_ / (std::string("root-") + c.what);
    auto core = open_core(root, Json{{"apps", Json::array({app})}});
    auto o = install::install_item(*core, "demo");
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_THAT(o.message, StartsWith("解压失败: ")) << c.what;
    EXPECT_THAT(o.message, HasSubstr(c.text)) << c.what;
    store::Store st = core->with([](install::JobRecord& s) { return s.store.clone(); });
    EXPECT_FALSE(fs::exists(st.group_root / "demo@1.0.0")) << c.what;
    EXPECT_TRUE(fs::is_empty(st.group_root / ".zyvtmp")) << c.what;
    for (auto& e : fs::directory_iterator(st.downloads_dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".install_")) << e.path();
  }
}

// What runs that were killed left in the data root goes when the next install starts; what
// belongs to a live process (another program installing into the same root, or this one)
// stays, and so does everything that is no run's leftover.
TEST_F(InstallItemTest, LeftoversOfDeadRunsGoWhenAnInstallStarts) {
  platform::SpawnOptions o;
  o.program = "true";
  auto ended = platform::spawn(o);
  ASSERT_TRUE(ended);
  // Waiting reaps the child, so its pid belongs to no process any more. An ended child that was
  // not waited for would still hold it as a zombie.
  ASSERT_TRUE(ended->wait());
  const int dead = ended->pid();
  o.program = "sleep";
  // Long enough to outlive the install; the child is killed at the end of the test.
  o.args = {"60"};
  auto live_child = platform::spawn(o);
  ASSERT_TRUE(live_child);
  const int live = live_child->pid();
  const int self = ::getpid();

  const fs::path root = tmp_ / "data";
  // Opened before the leftovers are written, so it is the start of the install that clears them
  // and not the opening of the store.
  auto core = open_core(root, Json{{"apps", Json::array({valid_app()})}});
  const store::Store st = core->with([](install::JobRecord& s) { return s.store.clone(); });
  const fs::path dl = st.downloads_dir, z = st.group_root / ".zyvtmp";
  const fs::path cfg = st.config_path.parent_path(), state = st.state_dir;
  // The process id at the end of the name is what tells a dead run's folder from a live one's; the
  // other parts are the same for each pid here.
  auto staging = [](const fs::path& dir, int pid) {
    return dir / fmt::format(".install_models_0_1700000000_p{}", pid);
  };
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // A dead pid in the name is not enough for removal; the place and the kind must fit too.
  // Temporary files go from .cache/raw, updates and the folders below .udp, while similar names
  // directly in downloads or in .cache stay.
  struct Case {
    fs::path path;
    bool folder;
    bool goes;
  } cases[] = {
      {staging(dl, dead), true, true},
      {staging(dl, live), true, false},
      {staging(dl, self), true, false},
      {staging(z, dead), true, true},
      {staging(z, live), true, false},
      {dl / ".install_deps_0_1700000000", true, true},   // an earlier version's, days old
      {dl / ".install_deps_1_1700000000", true, false},  // the same, fresh
      {cfg / fmt::format("zyv_config.tmp{}", dead), false, true},
      {cfg / fmt::format("zyv_config.tmp{}", live), false, false},
      {state / fmt::format("install_progress.tmp{}", dead), false, true},
      // This process's own (not the progress file, which the install itself writes).
      {state / fmt::format("layout.tmp{}", self), false, false},
      {state / fmt::format("held.tmp{}", dead), true, false},  // a folder is no temporary file
      {state / "notes.tmp", false, false},
      {dl / ".cache" / "raw" / fmt::format("{}.tmp{}", std::string(64, 'a'), dead), false, true},
      {dl / ".cache" / "raw" / fmt::format("{}.tmp{}", std::string(64, 'b'), live), false, false},
      {st.root / "updates" / fmt::format("pending.tmp{}", dead), false, true},
      {dl / ".udp" / "m1" / fmt::format(".want.tmp{}", dead), false, true},
      {dl / ".udp" / "m1" / fmt::format(".want.tmp{}", live), false, false},
      {dl / ".udp" / "m1" / "w.bin", false, false},
      {dl / fmt::format("other.tmp{}", dead), false, false},
      {dl / ".cache" / fmt::format("pack.tmp{}", dead), false, false},
  };
  // Staging folders get a file inside, so removing them takes a recursive delete.
  for (const auto& c : cases) write_text(c.folder ? c.path / "big.bin" : c.path, "leftover");
  // Set after the files are written, since writing into a folder renews its time. Names without a
  // pid can be judged by age alone: the one 48 hours old goes, the fresh one stays.
  fs::last_write_time(dl / ".install_deps_0_1700000000", two_days_ago);
  fs::last_write_time(dl / ".install_deps_1_1700000000", fs::file_time_type::clock::now());

  auto outcome = install::install_item(*core, "demo");
  EXPECT_TRUE(outcome.ok) << outcome.message;
  // The install has to succeed as well as clear up, and each path is checked in both directions:
  // gone when it should go, still there otherwise.
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.goes) << c.path;
  live_child->kill();
  live_child->wait();
}

// Failures while the application is put in place and while the settings are saved. The
// mounts they need come before the mirror double starts its threads.
class InstallFailureTest : public ::testing::Test {
 protected:
  // The order matters: first the mount namespace, then the mirror and its threads, then the core,
  // whose catalogue needs the mirror's address. After a skip here the test body does not run but
  // TearDown does, and it does not touch the mirror, which is still null.
  void SetUp() override {
    if (const auto& ns = test::private_mount_namespace(); !ns.empty())
      GTEST_SKIP() << "no mount namespace (" << ns << ")";
    isolate_job(env_, tmp_);
    util::set_program_dir(tmp_ / "no-program");
    // Held by pointer so that it starts here. A plain member would be built before SetUp, and its
    // threads would be running before the namespace exists.
    mirror_ = std::make_unique<doubles::MirrorServer>();
    // The package's program reads "new" and the tests write "old" into the target, so one read
    // shows which version is in place.
    app_zip_ = make_zip(tmp_ / "work", {{"demo/demo_app.exe", "new"}});
    mirror_->add_file("/app.zip", app_zip_);
    core_ = open_core(tmp_ / "data", catalogue());
    // A copy from before the test: changes made later to the core's store do not reach it, and its
    // paths remain the original ones.
    store_ = core_->with([](install::JobRecord& s) { return s.store.clone(); });
    target_ = store_.group_root / "demo@1.0.0";
  }
  void TearDown() override { util::set_program_dir({}); }

  Json catalogue() const {
    Json app = {{"id", "demo"},
                {"install_dir", "demo"},
                {"exe", "demo_app.exe"},
                {"version", "1.0.0"},
                {"url", mirror_->url("/app.zip")},
                {"sha256", util::sha256_hex(app_zip_)}};
    return {{"apps", Json::array({app})}};
  }

  // Looks at the saved file, not at the core's memory. A missing "apps" becomes null in the
  // temporary object, which contains nothing, so the answer is then false.
  bool recorded() const {
    return util::read_json_object(store_.config_path)["apps"].contains("demo");
  }

  TempDir tmp_;
  ScopedEnv env_;
  std::unique_ptr<doubles::MirrorServer> mirror_;
  std::string app_zip_;
  InstallCore core_;
  store::Store store_;
  fs::path target_;
};

TEST_F(InstallFailureTest, AnOldVersionThatCannotMoveAsideStaysInPlace) {
  write_text(target_ / "demo_app.exe", "old");
  auto busy = test::TestMount::bind_self(target_);  // a mount point cannot be renamed
  if (!busy.mounted()) GTEST_SKIP() << busy.skip_reason();
  auto o = install::install_item(*core_, "demo");
  EXPECT_FALSE(o.ok);
  EXPECT_THAT(o.message, StartsWith("旧版本移出失败: "));
  EXPECT_EQ(read_text(target_ / "demo_app.exe"), "old");
  // The old folder was written by hand and has no record, so a record here could only come from
  // the failed install.
  EXPECT_FALSE(recorded());
}

TEST_F(InstallFailureTest, ANewFolderThatCannotMoveInBringsTheOldOneBack) {
  write_text(target_ / "demo_app.exe", "old");
  // The staging folders this install may pick (named by the second it starts in), each a
  // mount of its own: the new folder cannot be renamed out of it.
  std::vector<test::TestMount> mounts;
  // Thirty-two mounts, from one second before now to thirty after, cover the second in the staging
  // folder's name. An install that began later than that would pick a folder that is no mount.
  const std::int64_t now = util::unix_now();
  for (std::int64_t t = now - 1; t <= now + 30; ++t) {
    mounts.push_back(test::TestMount::bind_self(
        store_.group_root / ".zyvtmp" / fmt::format(".install_demo_0_{}_p{}", t, ::getpid())));
    if (!mounts.back().mounted()) GTEST_SKIP() << mounts.back().skip_reason();
  }
  auto o = install::install_item(*core_, "demo");
  EXPECT_FALSE(o.ok);
  EXPECT_THAT(o.message, StartsWith("应用落定失败: "));
  EXPECT_EQ(read_text(target_ / "demo_app.exe"), "old");
  // The old version is moved aside under a name starting with .old_ before the new one comes in.
  // Bringing it back is a move, so that name must be gone.
  for (auto& e : fs::directory_iterator(store_.group_root / ".zyvtmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".old_")) << e.path();
  EXPECT_FALSE(recorded());
}

TEST_F(InstallFailureTest, AUnitRecordThatCannotBeSavedFailsTheInstall) {
  // The parent of this path is a regular file, so no settings file can be created there, whatever
  // the rights of the user running the test.
  const fs::path blocked = tmp_ / "not-a-folder" / "zyv_config.json";
  write_text(tmp_ / "not-a-folder", "a file");
  // Changed after the core was opened, so opening and loading still work and the first thing to
  // fail is the save.
  core_->with([&](install::JobRecord& s) { s.store.config_path = blocked; });
  auto o = install::install_item(*core_, "demo");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message, "demo 已落位，但已装记录没写进配置（" + blocked.string() + "）");
  // The files are placed before the record is written and are not taken back, as the message says
  // too.
  EXPECT_EQ(read_text(target_ / "demo_app.exe"), "new");
}

// The unit's save fits, the version pointer's does not: the settings folder is a volume with
// room for the file and one copy of it, and the pointer makes the file grow past one page.
TEST_F(InstallFailureTest, AVersionPointerThatCannotBeSavedEndsFailedInTheProgressFile) {
  // The padding is measured with an empty value first, then filled with 4000 minus that many
  // one-byte characters, so the settings come out at exactly 4000 bytes. That leaves 96 bytes in a
  // page of 4096.
  std::string bytes = core_->with([](install::JobRecord& s) {
    s.store.config["zz_pad"] = "";
    const std::size_t base = store::config_bytes(s.store.config, s.store.json_order).size();
    s.store.config["zz_pad"] = std::string(4000 - base, 'p');
    EXPECT_TRUE(s.store.save_config());
    return store::config_bytes(s.store.config, s.store.json_order);
  });
  ASSERT_EQ(bytes.size(), 4000u);
  // 8192 bytes are two pages: one for the settings file, one for the copy a save writes beside it.
  // Once the new text needs two pages, the save would take three.
  auto small = test::TestMount::tmpfs(store_.config_path.parent_path(), 8192);
  if (!small.mounted()) GTEST_SKIP() << small.skip_reason();
  // The mount hides the file saved a moment ago, so the same bytes are written again inside the
  // volume.
  write_text(store_.config_path, bytes);

  // The job has to be claimed before it is run. This test goes through the job and not through
  // install_item, because progress and outcome are read from the job's record.
  ASSERT_TRUE(install::try_begin_job(*core_));
  install::run_install_job(*core_, "demo");
  auto [outcome, progress] = core_->with([](install::JobRecord& s) {
    // A missing value becomes a default one, so the comparisons below report it in place of
    // reading an empty optional.
    return std::pair(s.outcome.value_or(install::InstallOutcome{}),
                     s.progress.value_or(install::InstallProgress{}));
  });
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, "demo 的文件已就位，但版本指针没写进配置（" +
                                 store_.config_path.string() +
                                 "）。这不是下载问题：请检查数据盘是否可写，然后重试。");
  EXPECT_EQ(progress.stage, "failed");
  EXPECT_EQ(progress.label, "demo · 配置写入失败");
  // The new program is in place although the job ends as failed, which is what the message tells
  // the user.
  EXPECT_EQ(read_text(target_ / "demo_app.exe"), "new");
  // Other processes learn the end from the file: "failed", not the last stage before it.
  auto file = util::read_json_object(store_.state_dir / "install_progress.json");
  EXPECT_EQ(file["stage"], "failed");
  EXPECT_EQ(file["label"], "demo · 配置写入失败");
}

TEST(InstallChecks, VersionsAndManagerVersion) {
  // Forty nines is the longest text accepted; the bad entries in the first test show that 41
  // characters are refused.
  for (const std::string& v :
       {std::string("1"), std::string("1.0.37"), std::string("a-b_c+d.e"), std::string(40, '9')}) {
    EXPECT_TRUE(install::version_text_valid(v)) << v;
  }
  for (const char* v : {"", ".", "..", "1 0", "1/2", "版本"}) {
    EXPECT_FALSE(install::version_text_valid(v)) << v;
  }
  // The manager is 1.0.37; letters around the digits of a piece do not hide them.
  struct Gate {
    // Pieces are compared as numbers from the left. "1.1-beta" is refused because its second
    // piece, 1, is above 0. "abc2" counts as 2, and "beta" has no digits and so sets no limit.
    const char* required;
    bool refused;
  } gates[] = {
      {"1.0.37", false}, {"1.0", false},     {"1.0.37-rc1", false}, {"v1.0.37", false},
      {"1.0.36", false}, {"", false},        {"beta", false},       {"1.0.38", true},
      {"2", true},       {"v2.0", true},     {"abc2", true},        {"V1.0.38", true},
      {"1.0.x38", true}, {"1.1-beta", true},
  };
  for (const auto& c : gates)
    EXPECT_EQ(install::manager_older_than(c.required), c.refused) << c.required;
  // Slashes and the space become underscores while dots stay. The last character takes three bytes
  // in UTF-8 but yields a single underscore.
  EXPECT_EQ(install::id_for_paths("a/../b c中"), "a_.._b_c_");
  EXPECT_FALSE(install::is_safe_component(".."));
  EXPECT_FALSE(install::is_safe_component("a/b"));
  // Letters outside ASCII are fine in a folder name, unlike in a version text.
  EXPECT_TRUE(install::is_safe_component("模型-1"));
}

// The programs looked at once answer as app_needs_install does for each application, and a
// program that was not looked at is looked at when asked.
TEST_F(InstallItemTest, AppProgramsAnswerAsEachApplicationIs) {
  store::Store st = *store::Store::open((tmp_ / "data").string());
  Json apps = Json::array();
  // The remainder of i by 5 picks the situation: 0 has no record, 1 an older recorded version, 2
  // is up to date, 3 has a record but no program file, and 4 has no version in the catalogue.
  for (int i = 0; i < 600; ++i) {  // enough for the looks to share threads
    const std::string id = "a" + std::to_string(i);
    apps.push_back({{"id", id},
                    {"version", i % 5 == 4 ? "" : "2"},
                    {"install_dir", id},
                    {"exe", "run.exe"},
                    {"url", "https://m.invalid/a.zip"}});
    if (i % 5 == 0) continue;  // no record
    st.config["apps"][id] = {{"version", i % 5 == 1 ? "1" : "2"}, {"dir", id + "@2"}};
    if (i % 5 != 3) write_text(st.group_root / (id + "@2") / "run.exe", "x");
  }
  const catalogue::Catalogue cat(Json{{"apps", apps}});
  // Built after the records and files are laid out, because it looks at the programs when it is
  // made.
  const install::AppPrograms programs(st, cat.section("apps"));
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const auto names = catalogue::app_names(cat.section("apps").summary(i));
    const std::string& version = cat.section("apps").summary(i).version;
    // Compared with the single check instead of fixed answers, so the two ways cannot drift apart
    // unnoticed.
    EXPECT_EQ(programs.needs_install(st, version, names),
              install::app_needs_install(st, version, names))
        << names.id;
  }
  const catalogue::AppNames late{"late", "late", "run.exe"};
  st.config["apps"]["late"] = {{"version", "2"}, {"dir", "late@2"}};
  // Neither the record nor the name existed when `programs` was built. The record is now up to
  // date, but the file is missing, so an install is needed.
  EXPECT_TRUE(programs.needs_install(st, "2", late));
  write_text(st.group_root / "late@2" / "run.exe", "x");
  // The answer changes as soon as the file exists, so the earlier "missing" was not remembered for
  // this program.
  EXPECT_FALSE(programs.needs_install(st, "2", late));
  // The same records in another data root name that root's programs, which are not there.
  store::Store other = *store::Store::open((tmp_ / "other").string());
  ASSERT_NE(other.group_root, st.group_root);
  // Only the records are copied, not the files. An answer that ignored the data root would wrongly
  // report these programs as present.
  other.config["apps"] = st.config.get()["apps"];
  EXPECT_TRUE(programs.needs_install(other, "2", late));
  EXPECT_TRUE(
      programs.needs_install(other, "2", catalogue::app_names(cat.section("apps").summary(2))));
}

TEST_F(InstallItemTest, SummaryCountsEachThingOnce) {
  store::Store st = *store::Store::open((tmp_ / "data").string());
  // The entries below share this one file and hash. Each section still counts it, so equal content
  // does not merge things across apps, models and deps.
  Json f100 = Json::array({{{"path", "a"}, {"sha256", "00"}, {"size", 100}}});
  Json cat = {
      {"apps", Json::array({{{"id", "a1"}, {"version", "1"}, {"files", f100}},
                            {{"id", "a2"}, {"version", "1"}, {"revoked", true}, {"files", f100}},
                            {{"id", "a3"}, {"version", "1"}}})},
      {"models", Json::array({{{"name", "m"}, {"id", "other"}, {"files", f100}},
                              {{"id", "m"}, {"files", f100}},
                              {{"id", "n"}}})},
      {"deps",
       Json::array({{{"name", "ffmpeg"}, {"files", f100}, {"when", {{"torch", "libtorch_cu128"}}}},
                    {{"name", "extra"}, {"files", f100}, {"when", {{"torch", "libtorch_cu128"}}}},
                    {{"name", "extra2"}, {"files", f100}}})}};
  // The apps count 100: one is revoked and one has no files. The models count 100, since an entry
  // named m and one with the id m are the same thing. The deps count 200: extra is left out for
  // asking for another torch, while ffmpeg counts in spite of the same condition.
  auto d = install::pending_download_summary_for(st, catalogue::Catalogue(cat), "libtorch_cu126");
  EXPECT_EQ(d.apps_total, 100u);
  EXPECT_EQ(d.apps_pending, 100u);
  EXPECT_EQ(d.models_total, 100u);
  EXPECT_EQ(d.deps_total, 200u);
  EXPECT_EQ(d.total, 400u);
  // Nothing is installed in this new store, so what is pending equals the total.
  EXPECT_EQ(d.pending, 400u);
  EXPECT_FALSE(d.nothing_pending);

  // Sizes at the largest a catalogue may declare: the sums stay at the top instead of wrapping.
  Json big = Json::array();
  for (const char* path : {"a", "b", "c"})
    big.push_back({{"path", path}, {"sha256", "00"}, {"size", catalogue::kMaxDeclaredSize}});
  // Replaces the file list in one entry of each section and leaves the rest of the catalogue as it
  // was.
  for (auto* section : {&cat["apps"][0], &cat["models"][0], &cat["deps"][2]})
    (*section)["files"] = big;
  d = install::pending_download_summary_for(st, catalogue::Catalogue(cat), "libtorch_cu126");
  // One section alone gives the exact product of three sizes; the top value is reached when the
  // sections are added together.
  EXPECT_EQ(d.apps_total, 3 * catalogue::kMaxDeclaredSize);
  EXPECT_EQ(d.total, UINT64_MAX);
  EXPECT_EQ(d.pending, UINT64_MAX);
}

}  // namespace
}  // namespace zyv::testing
