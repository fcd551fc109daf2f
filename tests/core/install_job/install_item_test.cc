// install_item on bad catalogue input, and its small checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/install/small_volume.h"
#include "core/install_job/fixture.h"
#include "install/install_item.h"
#include "install/install_job.h"
#include "util/clock.h"

namespace zyv::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every path below `dir`, relative, as text.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

class InstallItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_job(env_, tmp_);
    udp_share::set_settings({.program_dir = tmp_ / "no-program"});
    app_zip_ = make_zip(tmp_ / "work", {{"demo/demo_app.exe", "prog"}});
    mirror_.add_file("/app.zip", app_zip_);
  }
  void TearDown() override { udp_share::set_settings({}); }

  Json valid_app() const {
    return {{"id", "demo"},
            {"install_dir", "demo"},
            {"exe", "demo_app.exe"},
            {"version", "1.0.0"},
            {"url", mirror_.url("/app.zip")},
            {"sha256", util::sha256_hex(app_zip_)}};
  }

  install::InstallOutcome install(const Json& catalogue, const std::string& id,
                                  const fs::path& root) {
    auto core = open_core(root, catalogue);
    return install::install_item(core, id);
  }

  TempDir tmp_;
  ScopedEnv env_;
  doubles::MirrorServer mirror_;
  std::string app_zip_;
};

TEST_F(InstallItemTest, RefusesBadApplicationEntriesWithTheirMessages) {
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
  int n = 0;
  for (const auto& c : cases) {
    Json app = valid_app();
    if (c.value.is_null()) {
      app.erase(c.key);
    } else {
      app[c.key] = c.value;
    }
    fs::path root = tmp_ / ("root" + std::to_string(n++));
    mirror_.clear_log();
    auto o = install(Json{{"apps", Json::array({app})}}, "demo", root);
    EXPECT_FALSE(o.ok) << c.key << "=" << c.value;
    EXPECT_EQ(o.status, "failed");
    EXPECT_THAT(o.message, StartsWith(c.message)) << c.key << "=" << c.value;
    // Nothing was downloaded, and nothing but the store's own folders appeared.
    EXPECT_TRUE(mirror_.requests().empty());
    for (auto& p : tree(root)) {
      EXPECT_TRUE(p.starts_with("state") || p.starts_with("logs") || p.starts_with("status") ||
                  p.starts_with("downloads") || p.starts_with("config"))
          << p;
    }
  }
}

TEST_F(InstallItemTest, AcceptsTheEdgesOfTheRules) {
  Json app = valid_app();
  app["install_dir"] = "a";
  app["exe"] = "My App (x64).EXE";
  app["version"] = "1.2.3-rc_1+b";
  app["min_manager_version"] = "1.0.37-beta";
  app["arch"] = "AMD64";
  app["unknown"] = {{"x", 1}};
  auto o = install(Json{{"apps", Json::array({app})}}, "demo", tmp_ / "data");
  // Past validation and installed; the package has no folder named like the install folder,
  // so the one named like the application id becomes the application folder.
  EXPECT_TRUE(o.ok) << o.message;
  EXPECT_TRUE(fs::exists(tmp_ / "data" / "a@1.2.3-rc_1+b" / "demo_app.exe"));
}

TEST_F(InstallItemTest, TheRootFolderNamedZyvCannotBeAnInstallFolder) {
  Json app = valid_app();
  app["install_dir"] = "Zyv";
  auto o = install(Json{{"apps", Json::array({app})}}, "demo", tmp_ / "zyv");
  EXPECT_THAT(o.message, StartsWith("app_install_dir_invalid: install_dir 'Zyv'"));
  EXPECT_TRUE(fs::exists(tmp_ / "zyv" / "state"));
}

TEST_F(InstallItemTest, CatalogueLevelFailures) {
  auto core = open_core(tmp_ / "data", Json{{"apps", Json::array({valid_app()})}});
  core->with([](state::CoreState& s) { s.catalogue.reset(); });
  EXPECT_EQ(install::install_item(core, "demo").message, "清单为空");
  Json cat = {{"apps", Json::array({valid_app()})}};
  EXPECT_EQ(install(cat, "nope", tmp_ / "d1").message, "清单中暂无该应用");
  Json bare = valid_app();
  bare.erase("url");
  EXPECT_EQ(install(Json{{"apps", Json::array({bare})}}, "demo", tmp_ / "d2").message,
            "该应用暂无分发包");
  // A known dependency without payload blocks every install.
  Json with_dep = {{"apps", Json::array({valid_app()})},
                   {"deps", Json::array({{{"name", "ffmpeg"}, {"version", "1"}}})}};
  EXPECT_EQ(install(with_dep, "demo", tmp_ / "d3").message, "依赖 ffmpeg 没有 url/files");
  // A package that is not there.
  Json missing = valid_app();
  missing["url"] = mirror_.url("/gone.zip");
  EXPECT_THAT(install(Json{{"apps", Json::array({missing})}}, "demo", tmp_ / "d4").message,
              StartsWith("下载失败: "));
}

// A declared size past what a catalogue may declare fails the application before any request:
// nothing is downloaded or staged, nothing left in the pack cache (where the wrapped size used
// to leave a segment).
TEST_F(InstallItemTest, SizesOutOfRangeFailBeforeAnyRequest) {
  const std::string exe = "prog";
  mirror_.add_file("/demo_app.exe", exe);
  Json one = valid_app();
  one["size"] = std::numeric_limits<std::int64_t>::max();
  Json listed = valid_app();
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
    EXPECT_THAT(outcome.message, HasSubstr(c.refused));
    EXPECT_TRUE(mirror_.requests().empty());
    // Nothing downloaded: no pack or segment file, no staged file.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string folder = e.path().parent_path().filename().string();
      EXPECT_FALSE(folder == "pack" || folder.starts_with(".install_")) << e.path();
    }
  }
}

TEST_F(InstallItemTest, IdsWithSlashesOrDotsNeverLeaveTheDataRoot) {
  const fs::path root = tmp_ / "data";
  Json app = valid_app();
  app["id"] = "x/../../evil";
  app["models"] = Json::array({"../m2", "ok/../.."});
  Json m2 = {
      {"id", "../m2"}, {"url", mirror_.url("/app.zip")}, {"sha256", util::sha256_hex(app_zip_)}};
  Json m3 = {{"id", "ok/../.."}, {"url", mirror_.url("/app.zip")}};
  Json cat = {{"apps", Json::array({app})}, {"models", Json::array({m2, m3})}};
  auto before = tree(tmp_.path());
  auto core = open_core(root, cat);
  auto o = install::install_item(core, "x/../../evil");
  ASSERT_TRUE(o.ok) << o.message;
  // Only the data root changed.
  for (auto& p : tree(tmp_.path())) {
    if (before.count(p)) continue;
    EXPECT_TRUE(p.starts_with("data")) << p;
  }
  EXPECT_TRUE(fs::exists(root / "demo@1.0.0" / "demo_app.exe"));
  EXPECT_FALSE(fs::exists(root / "models"));
  store::Store st = core->with([](state::CoreState& s) { return s.store.clone(); });
  int skipped = 0;
  for (auto& e : events(st.logs_dir)) {
    if (e.value("ev", "") == "model_id_unsafe") ++skipped;
  }
  EXPECT_EQ(skipped, 2);
  EXPECT_EQ(st.app_version("x/../../evil"), "1.0.0");
}

TEST_F(InstallItemTest, ReplacingAVersionKeepsTheNewestOtherOne) {
  const fs::path g = tmp_ / "g";
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(5);
  for (const char* d : {"demo@1", "demo@2", "demo@3", "demo", "other@1", "demox"}) {
    fs::create_directories(g / d);
  }
  write_text(g / "demo" / "demo_app.exe", "old install");
  fs::last_write_time(g / "demo@1", old_time);
  fs::last_write_time(g / "demo@2", old_time + std::chrono::hours(1));
  write_text(g / "demo@file", "not a folder");
  install::prune_old_app_dirs(g, "demo", "demo@3", "demo_app.exe");
  EXPECT_FALSE(fs::exists(g / "demo@1"));
  EXPECT_TRUE(fs::exists(g / "demo@2"));
  EXPECT_TRUE(fs::exists(g / "demo@3"));
  EXPECT_FALSE(fs::exists(g / "demo"));
  EXPECT_TRUE(fs::exists(g / "other@1"));
  EXPECT_TRUE(fs::exists(g / "demox"));
  EXPECT_TRUE(fs::exists(g / "demo@file"));
}

// A plain folder named like the install folder goes only when it is an old install of this
// application; a program reached through a link does not count.
TEST_F(InstallItemTest, PruningLeavesPlainFoldersWithoutTheProgram) {
  const fs::path g = tmp_ / "g";
  fs::create_directories(g / "demo" / "sub");
  write_text(g / "demo" / "sub" / "demo_app.exe", "deeper");
  write_text(g / "elsewhere.exe", "x");
  fs::create_symlink(g / "elsewhere.exe", g / "demo" / "demo_app.exe");
  install::prune_old_app_dirs(g, "demo", "demo@3", "demo_app.exe");
  EXPECT_TRUE(fs::exists(g / "demo" / "sub" / "demo_app.exe"));
}

// The data root named "zyv" in a home folder makes the home folder the group root: an
// application whose install folder is "Documents" must not take the user's folder with it.
TEST_F(InstallItemTest, PruningKeepsAForeignFolderInAHomeGroupRoot) {
  const fs::path home = tmp_ / "home";
  write_text(home / "Documents" / "thesis.txt", "years of work");
  Json app = valid_app();
  app["install_dir"] = "Documents";
  auto core = open_core(home / "zyv", Json{{"apps", Json::array({app})}});
  store::Store st = core->with([](state::CoreState& s) { return s.store.clone(); });
  ASSERT_EQ(st.group_root.lexically_normal(), home.lexically_normal());
  auto o = install::install_item(core, "demo");
  ASSERT_TRUE(o.ok) << o.message;
  EXPECT_TRUE(fs::exists(home / "Documents@1.0.0" / "demo_app.exe"));
  EXPECT_EQ(read_text(home / "Documents" / "thesis.txt"), "years of work");
  int skipped = 0;
  for (auto& e : events(st.logs_dir)) {
    if (e.value("ev", "") == "prune_skip") {
      ++skipped;
      EXPECT_EQ(e.value("dir", ""), (home / "Documents").string());
    }
  }
  EXPECT_EQ(skipped, 1);
}

// Failures while the application is put in place and while the settings are saved. The
// mounts they need come before the mirror double starts its threads.
class InstallFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& ns = test::private_mount_namespace(); !ns.empty())
      GTEST_SKIP() << "no mount namespace (" << ns << ")";
    isolate_job(env_, tmp_);
    udp_share::set_settings({.program_dir = tmp_ / "no-program"});
    mirror_ = std::make_unique<doubles::MirrorServer>();
    app_zip_ = make_zip(tmp_ / "work", {{"demo/demo_app.exe", "new"}});
    mirror_->add_file("/app.zip", app_zip_);
    core_ = open_core(tmp_ / "data", catalogue());
    store_ = core_->with([](state::CoreState& s) { return s.store.clone(); });
    target_ = store_.group_root / "demo@1.0.0";
  }
  void TearDown() override { udp_share::set_settings({}); }

  Json catalogue() const {
    Json app = {{"id", "demo"},
                {"install_dir", "demo"},
                {"exe", "demo_app.exe"},
                {"version", "1.0.0"},
                {"url", mirror_->url("/app.zip")},
                {"sha256", util::sha256_hex(app_zip_)}};
    return {{"apps", Json::array({app})}};
  }

  bool recorded() const {
    return util::read_json_object(store_.config_path)["apps"].contains("demo");
  }

  TempDir tmp_;
  ScopedEnv env_;
  std::unique_ptr<doubles::MirrorServer> mirror_;
  std::string app_zip_;
  state::CoreHandlePtr core_;
  store::Store store_;
  fs::path target_;
};

TEST_F(InstallFailureTest, AnOldVersionThatCannotMoveAsideStaysInPlace) {
  write_text(target_ / "demo_app.exe", "old");
  auto busy = test::TestMount::bind_self(target_);  // a mount point cannot be renamed
  if (!busy.mounted()) GTEST_SKIP() << busy.skip_reason();
  auto o = install::install_item(core_, "demo");
  EXPECT_FALSE(o.ok);
  EXPECT_THAT(o.message, StartsWith("旧版本移出失败: "));
  EXPECT_EQ(read_text(target_ / "demo_app.exe"), "old");
  EXPECT_FALSE(recorded());
}

TEST_F(InstallFailureTest, ANewFolderThatCannotMoveInBringsTheOldOneBack) {
  write_text(target_ / "demo_app.exe", "old");
  // The staging folders this install may pick (named by the second it starts in), each a
  // mount of its own: the new folder cannot be renamed out of it.
  std::vector<test::TestMount> mounts;
  const std::int64_t now = util::unix_now();
  for (std::int64_t t = now - 1; t <= now + 30; ++t) {
    mounts.push_back(test::TestMount::bind_self(store_.group_root / ".zyvtmp" /
                                                fmt::format(".install_demo_0_{}", t)));
    if (!mounts.back().mounted()) GTEST_SKIP() << mounts.back().skip_reason();
  }
  auto o = install::install_item(core_, "demo");
  EXPECT_FALSE(o.ok);
  EXPECT_THAT(o.message, StartsWith("应用落定失败: "));
  EXPECT_EQ(read_text(target_ / "demo_app.exe"), "old");
  for (auto& e : fs::directory_iterator(store_.group_root / ".zyvtmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".old_")) << e.path();
  EXPECT_FALSE(recorded());
}

TEST_F(InstallFailureTest, AUnitRecordThatCannotBeSavedFailsTheInstall) {
  const fs::path blocked = tmp_ / "not-a-folder" / "zyv_config.json";
  write_text(tmp_ / "not-a-folder", "a file");
  core_->with([&](state::CoreState& s) { s.store.config_path = blocked; });
  auto o = install::install_item(core_, "demo");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message, "demo 已落位，但已装记录没写进配置（" + blocked.string() + "）");
  EXPECT_EQ(read_text(target_ / "demo_app.exe"), "new");
}

// The unit's save fits, the version pointer's does not: the settings folder is a volume with
// room for the file and one copy of it, and the pointer makes the file grow past one page.
TEST_F(InstallFailureTest, AVersionPointerThatCannotBeSavedEndsFailedInTheProgressFile) {
  std::string bytes = core_->with([](state::CoreState& s) {
    s.store.config["zz_pad"] = "";
    const std::size_t base = store::config_bytes(s.store.config).size();
    s.store.config["zz_pad"] = std::string(4000 - base, 'p');
    EXPECT_TRUE(s.store.save_config());
    return store::config_bytes(s.store.config);
  });
  ASSERT_EQ(bytes.size(), 4000u);
  auto small = test::TestMount::tmpfs(store_.config_path.parent_path(), 8192);
  if (!small.mounted()) GTEST_SKIP() << small.skip_reason();
  write_text(store_.config_path, bytes);

  ASSERT_TRUE(core_->with([](state::CoreState& s) { return state::try_begin_job(s); }));
  install::run_install_job(core_, "demo");
  auto [outcome, progress] = core_->with([](state::CoreState& s) {
    return std::pair(s.outcome.value_or(install::InstallOutcome{}),
                     s.progress.value_or(install::InstallProgress{}));
  });
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, "demo 的文件已就位，但版本指针没写进配置（" +
                                 store_.config_path.string() +
                                 "）。这不是下载问题：请检查数据盘是否可写，然后重试。");
  EXPECT_EQ(progress.stage, "failed");
  EXPECT_EQ(progress.label, "demo · 配置写入失败");
  EXPECT_EQ(read_text(target_ / "demo_app.exe"), "new");
  // Other processes learn the end from the file: "failed", not the last stage before it.
  auto file = util::read_json_object(store_.state_dir / "install_progress.json");
  EXPECT_EQ(file["stage"], "failed");
  EXPECT_EQ(file["label"], "demo · 配置写入失败");
}

TEST(InstallChecks, VersionsAndManagerVersion) {
  for (const std::string& v :
       {std::string("1"), std::string("1.0.37"), std::string("a-b_c+d.e"), std::string(40, '9')}) {
    EXPECT_TRUE(install::version_text_valid(v)) << v;
  }
  for (const char* v : {"", ".", "..", "1 0", "1/2", "版本"}) {
    EXPECT_FALSE(install::version_text_valid(v)) << v;
  }
  // The manager is 1.0.37; letters around the digits of a piece do not hide them.
  struct Gate {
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
  EXPECT_EQ(install::id_for_paths("a/../b c中"), "a_.._b_c_");
  EXPECT_FALSE(install::is_safe_component(".."));
  EXPECT_FALSE(install::is_safe_component("a/b"));
  EXPECT_TRUE(install::is_safe_component("模型-1"));
}

TEST_F(InstallItemTest, SummaryCountsEachThingOnce) {
  store::Store st = *store::Store::open((tmp_ / "data").string());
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
  auto d = install::pending_download_summary_for(st, cat, "libtorch_cu126");
  EXPECT_EQ(d.apps_total, 100u);
  EXPECT_EQ(d.apps_pending, 100u);
  EXPECT_EQ(d.models_total, 100u);
  EXPECT_EQ(d.deps_total, 200u);
  EXPECT_EQ(d.total, 400u);
  EXPECT_EQ(d.pending, 400u);
  EXPECT_FALSE(d.nothing_pending);

  // Sizes at the largest a catalogue may declare: the sums stay at the top instead of wrapping.
  Json big = Json::array();
  for (const char* path : {"a", "b", "c"})
    big.push_back({{"path", path}, {"sha256", "00"}, {"size", catalogue::kMaxDeclaredSize}});
  for (auto* section : {&cat["apps"][0], &cat["models"][0], &cat["deps"][2]})
    (*section)["files"] = big;
  d = install::pending_download_summary_for(st, cat, "libtorch_cu126");
  EXPECT_EQ(d.apps_total, 3 * catalogue::kMaxDeclaredSize);
  EXPECT_EQ(d.total, UINT64_MAX);
  EXPECT_EQ(d.pending, UINT64_MAX);
}

}  // namespace
}  // namespace zyv::testing
