// The manager's self-update from a catalogue on disk and packages on the mirror double: the
// quiet ends, the failures, the staging folder and its safety, one download at a time, and the
// start of the staged program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/install/archive_maker.h"
#include "core/install_job/fixture.h"
#include "selfupdate/launch.h"
#include "selfupdate/manager_update.h"
#include "selfupdate/version_gate.h"
#include "util/json_io.h"
#include "util/program_dir.h"

namespace zyv::testing {
namespace {

using test::file_item;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Uses lstat, so a link reports its own mode and not that of its target. The mask keeps the
// permission and special bits and drops the file type, so results compare directly with octal
// values. If lstat fails, the test is marked failed and the zeroed struct gives mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Polls `done` for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the deadline right even if the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline: a condition that came true during the final sleep still
  // counts, and a limit of zero still tests once.
  return done();
}

class ManagerUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_job(env_, tmp_);
    program_dir_ = tmp_ / "apps" / "zyvprog";
    fs::create_directories(program_dir_);
    // The program folder holds no zyv-varo: the download takes no peer road.
    util::set_program_dir(program_dir_);
    // This file appears only once the staged script has run, so its absence shows that nothing was
    // started. The script writes under a .tmp name and renames at the end, so a test that sees the
    // file can read both lines at once.
    record_ = tmp_ / "record";
    // The stand-in for the new manager: records its arguments and its working folder.
    fake_ = "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + record_.string() + ".tmp'\npwd >> '" +
            record_.string() + ".tmp'\nmv '" + record_.string() + ".tmp' '" + record_.string() +
            "'\n";
  }
  // The program folder is set through a util function and not held by the fixture, so it must be
  // cleared or the next user in this process would see this test's path.
  void TearDown() override { util::set_program_dir({}); }

  // Goes through a temporary file because the archive maker writes to a path. The file is removed
  // again, so one test can call this several times with the same name.
  std::string zip(const std::vector<test::ArchiveItem>& items) {
    const fs::path p = tmp_ / "made.zip";
    EXPECT_TRUE(test::make_archive(p, test::ArchiveFormat::zip, items));
    std::string bytes = read_text(p);
    fs::remove(p);
    return bytes;
  }

  // A single-package manager entry served under `path`.
  Json package(const std::string& bytes, const std::string& version = "1.0.38",
               const std::string& path = "/mgr.zip") {
    // The digest and size come from the very bytes that are served, so the entry verifies as it
    // stands. Failure cases start from such an entry and spoil one thing. Tests that need several
    // packages at once pass different paths.
    mirror_.add_file(path, bytes);
    return Json{{"version", version},
                {"url", mirror_.url(path)},
                {"sha256", util::sha256_hex(bytes)},
                {"size", static_cast<std::int64_t>(bytes.size())}};
  }
  // The program sits at the top level of the archive, where the updater looks for it. The second
  // file shows that the rest of the package is unpacked as well.
  Json good_package() {
    return package(zip({file_item("zyvdesk", fake_), file_item("a.txt", "x")}));
  }

  // A context whose "website" is a catalogue file holding `published`.
  selfupdate::ManagerUpdateContext ctx_with(const std::optional<Json>& published,
                                            std::optional<Json> cached = std::nullopt) {
    // The website setting is a plain file path, so the catalogue is read from disk and only
    // packages go through the mirror.
    const fs::path file = tmp_ / "site" / "manifest.json";
    // Without a value nothing is written, but a manifest from an earlier call in the same test
    // stays where it is.
    if (published) write_text(file, published->dump());
    // The data root is the same on each call, so contexts made one after another in a test share
    // the downloads folder and the logs.
    auto s = store::Store::open((tmp_ / "data").string());
    EXPECT_TRUE(s) << (s ? "" : s.error().full());
    s->config["website"] = file.string();
    // Must come before the store is moved into the context below, since it reads the log folder,
    // device id and key order from it.
    auto events =
        std::make_shared<const log::EventLog>(s->logs_dir, "manager", s->device_id, s->json_order);
    // This is the catalogue the context holds before any fetch, the one to fall back on when the
    // website cannot be read.
    std::optional<catalogue::Catalogue> catalogue;
    if (cached) catalogue = catalogue::Catalogue(*cached);
    return selfupdate::own_manager_update_context(std::move(*s), std::move(catalogue),
                                                  std::move(events), files_);
  }

  // The lambda returns by value, so the caller gets a snapshot that later changes to the record do
  // not touch. The helpers below work the same way.
  static records::ManagerUpdateStatus status(selfupdate::ManagerUpdateContext& ctx) {
    return ctx.with([](selfupdate::UpdateRecord& r) { return r.status; });
  }
  static std::optional<records::ManagerUpdatePlan> plan(selfupdate::ManagerUpdateContext& ctx) {
    return ctx.with([](selfupdate::UpdateRecord& r) { return r.plan; });
  }
  static store::Store store_of(selfupdate::ManagerUpdateContext& ctx) {
    return ctx.with([](selfupdate::UpdateRecord& r) { return r.job.store.clone(); });
  }
  // Sets the flag by hand, so a test can imitate a download in flight without starting one.
  static void set_busy(selfupdate::ManagerUpdateContext& ctx, bool busy) {
    ctx.with([&](selfupdate::UpdateRecord& r) { r.busy = busy; });
  }
  static bool busy(selfupdate::ManagerUpdateContext& ctx) {
    return ctx.with([](selfupdate::UpdateRecord& r) { return r.busy; });
  }
  // The staging folder is the program folder's name, an underscore and the version, beside the
  // program folder: apps/zyvprog becomes apps/zyvprog_1.0.38. The version is fixed, so this fits
  // only tests that stage 1.0.38.
  fs::path sibling_stage() const { return tmp_ / "apps" / "zyvprog_1.0.38"; }

  // Replaces the real process scan: the folder argument is ignored and the given names are
  // returned, so a test decides what counts as running.
  static selfupdate::RunningExes running(std::vector<std::string> names) {
    return [names](const fs::path&) { return names; };
  }

  // Declared first and therefore destroyed last, after the environment, the mirror and the other
  // members have gone.
  TempDir tmp_;
  ScopedEnv env_;
  doubles::MirrorServer mirror_;
  fs::path program_dir_;
  fs::path record_;
  std::string fake_;
  const install::FileSetConfig files_ = fast_install().file_set;
};

TEST_F(ManagerUpdateTest, StagesANewerManagerBesideTheProgramFolderAndStartsIt) {
  // The context starts with c-1 cached while the website publishes c-2, so the catalogue
  // comparison further down can tell whether the fetched one took its place.
  const Json published{{"version", "c-2"}, {"manager", good_package()}};
  auto ctx = ctx_with(published, Json{{"version", "c-1"}});

  ASSERT_TRUE(selfupdate::manager_update_download(ctx));
  const auto st = status(ctx);
  EXPECT_EQ(st.state, "done");
  EXPECT_TRUE(st.ready);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.version, "1.0.38");
  EXPECT_EQ(st.message, "");
  ASSERT_TRUE(st.progress.has_value());
  EXPECT_EQ(st.progress->label, "管理器 1.0.38");
  EXPECT_EQ(ctx.with([](selfupdate::UpdateRecord& r) { return r.job.catalogue->to_json(); }),
            util::sorted_members(published));  // read in sorted order

  // The program lies directly in the staging folder, so the folder to start from and the staging
  // folder are the same.
  const auto p = plan(ctx);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, "1.0.38");
  EXPECT_EQ(p->stage_dir, sibling_stage().string());
  EXPECT_EQ(p->exe_dir, p->stage_dir);
  EXPECT_EQ(p->notes, std::nullopt);
  EXPECT_EQ(read_text(sibling_stage() / "a.txt"), "x");
  // Unpacked without modes, the program can still be started; nobody but us may change it.
  EXPECT_EQ(mode_of(sibling_stage() / "zyvdesk") & 0111, 0111u);
  EXPECT_EQ(mode_of(sibling_stage()) & 022, 0u);
  // The package stays in the downloads folder after unpacking, under a name that carries the
  // version.
  const fs::path pkg = store_of(ctx).downloads_dir / "manager_1.0.38.zip";
  EXPECT_TRUE(fs::is_regular_file(pkg));
  EXPECT_EQ(mode_of(pkg) & 022, 0u);

  // A refusal only changes the message. The state stays done and the plan is kept, so the start
  // below succeeds without another download. Several names are joined with the Chinese enumeration
  // comma.
  EXPECT_FALSE(selfupdate::launch_new_manager(ctx, running({"foo_app.exe"})));
  EXPECT_EQ(status(ctx).message, "foo_app.exe 正在运行，先关掉它再点更新");
  EXPECT_FALSE(selfupdate::launch_new_manager(ctx, running({"a.exe", "b.exe"})));
  EXPECT_EQ(status(ctx).message, "a.exe、b.exe 正在运行，先关掉它再点更新");
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_EQ(status(ctx).state, "done");

  ASSERT_TRUE(selfupdate::launch_new_manager(ctx, running({})));
  // The record is written by a separate process after the launch call has returned, so the test
  // has to poll for it.
  ASSERT_TRUE(eventually([&] { return fs::exists(record_); }));
  // The first line holds the arguments, the second the working folder, which must be the staging
  // folder and not that of the running manager.
  EXPECT_EQ(read_text(record_),
            "--takeover --restart\n" + fs::canonical(sibling_stage()).string() + "\n");
  // The checks inside the loop would pass unnoticed if no such event existed; this flag makes a
  // missing log entry fail the test.
  bool logged = false;
  for (const auto& e : events(store_of(ctx).logs_dir)) {
    if (e.value("ev", "") != "manager_update_launch_new") continue;
    logged = true;
    EXPECT_EQ(e.value("cat", ""), "download");
    EXPECT_EQ(e.value("exe", ""), (sibling_stage() / "zyvdesk").string());
    EXPECT_EQ(e.value("version", ""), "1.0.38");
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(plan(ctx));
}

TEST_F(ManagerUpdateTest, ARunningApplicationUnderTheGroupRootHoldsTheStartBack) {
  auto ctx = ctx_with(Json{{"manager", good_package()}});
  ASSERT_TRUE(selfupdate::manager_update_download(ctx));
  // A real process this time: a copy of the sleep program under the group root, named like an
  // application. The launch is called without a name list, so the default scan has to find it by
  // itself.
  const fs::path app = store_of(ctx).group_root / "foo@1.0" / "foo_app.exe";
  fs::create_directories(app.parent_path());
  fs::copy_file("/bin/sleep", app);
  fs::permissions(app, fs::perms::owner_all);
  platform::SpawnOptions o;
  o.program = app.string();
  // Thirty seconds leaves ample time for the check; the child is killed long before that.
  o.args = {"30"};
  auto child = platform::spawn(o);
  ASSERT_TRUE(child) << child.error().full();

  EXPECT_FALSE(selfupdate::launch_new_manager(ctx));
  EXPECT_EQ(status(ctx).message, "foo_app.exe 正在运行，先关掉它再点更新");
  EXPECT_FALSE(fs::exists(record_));

  child->kill();
  // Reaps the child before the second launch. A killed child that nobody has waited for stays in
  // the process table and could blur what the scan sees.
  child->wait();
  ASSERT_TRUE(selfupdate::launch_new_manager(ctx));
  ASSERT_TRUE(eventually([&] { return fs::exists(record_); }));
  EXPECT_EQ(read_text(record_),
            "--takeover --restart\n" + fs::canonical(sibling_stage()).string() + "\n");
}

TEST_F(ManagerUpdateTest, LaunchRefusesWithoutPlanOrWhenTheStagedProgramChanged) {
  auto ctx = ctx_with(Json{{"manager", good_package()}});
  // With no plan the launch returns false and leaves the status at its default, without a message.
  EXPECT_FALSE(selfupdate::launch_new_manager(ctx, running({})));
  EXPECT_EQ(status(ctx), records::ManagerUpdateStatus{});

  ASSERT_TRUE(selfupdate::manager_update_download(ctx));
  // The program is checked again at launch, not only when downloaded. One appended line changes
  // its digest, and the start is refused.
  write_text(sibling_stage() / "zyvdesk", fake_ + "echo changed\n");
  EXPECT_FALSE(selfupdate::launch_new_manager(ctx, running({})));
  EXPECT_EQ(status(ctx).message, "新版本主程序校验不一致，等下轮重下");

  // A missing program gets its own message, separate from a changed one. In both cases the state
  // stays done and nothing is started.
  fs::remove(sibling_stage() / "zyvdesk");
  EXPECT_FALSE(selfupdate::launch_new_manager(ctx, running({})));
  EXPECT_EQ(status(ctx).message, "新版本里没有主程序，等下轮重下");
  EXPECT_EQ(status(ctx).state, "done");
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(ManagerUpdateTest, TheEarlierProgramNameIsAcceptedAndStarted) {
  // The archive holds only the zyv_manager name, so the download can succeed only if that name is
  // accepted too.
  auto ctx = ctx_with(Json{{"manager", package(zip({file_item("zyv_manager", fake_)}))}});
  ASSERT_TRUE(selfupdate::manager_update_download(ctx));
  EXPECT_EQ(selfupdate::find_manager_exe(sibling_stage()), "zyv_manager");
  ASSERT_TRUE(selfupdate::launch_new_manager(ctx, running({})));
  EXPECT_TRUE(eventually([&] { return fs::exists(record_); }));
}

TEST_F(ManagerUpdateTest, VersionsThatAreNotNewerOrNotUsableEndQuietly) {
  // The running manager is 1.0.37. A suffix after the same three numbers does not make a version
  // newer. Texts with a space or a slash are refused because of their form, which matters since
  // the version becomes part of folder and file names. A JSON number is not a version text, and
  // the 41 nines are refused although they read as a higher number.
  const std::vector<Json> versions = {
      "1.0.37", "1.0.37-1", "1.0.37+b", "1.0.36", "1.0.38 x",
      "../9",   "1.0.38/x", "",         38,       std::string(41, '9')};
  for (const auto& v : versions) {
    const std::string bytes = zip({file_item("zyvdesk", fake_)});
    Json manager = package(bytes);
    manager["version"] = v;
    auto ctx = ctx_with(Json{{"manager", manager}});
    EXPECT_FALSE(selfupdate::manager_update_download(ctx)) << v;
    EXPECT_EQ(status(ctx), records::ManagerUpdateStatus{}) << v;
    EXPECT_FALSE(plan(ctx)) << v;
  }
  // A quiet end comes before any transfer: the mirror saw no request, and apps still holds one
  // entry, the program folder.
  EXPECT_TRUE(mirror_.requests().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "apps"), fs::directory_iterator{}), 1);

  // After the bad versions come bad shapes, such as a catalogue without a manager entry and one
  // whose manager is a text instead of an object.
  for (const auto& published : {std::optional<Json>{}, std::optional<Json>{Json{{"x", 1}}},
                                std::optional<Json>{Json{{"manager", "1.0.38"}}}}) {
    auto ctx = ctx_with(published);
    EXPECT_FALSE(selfupdate::manager_update_download(ctx));
    EXPECT_EQ(status(ctx), records::ManagerUpdateStatus{});
  }
}

TEST_F(ManagerUpdateTest, TheCachedCatalogueServesWhenTheFetchFails) {
  // Nothing is published, so the manifest file does not exist and reading the website fails. The
  // cached entry alone must carry the download through.
  auto ctx = ctx_with(std::nullopt, Json{{"manager", good_package()}});
  EXPECT_TRUE(selfupdate::manager_update_download(ctx));
  EXPECT_EQ(status(ctx).state, "done");
}

TEST_F(ManagerUpdateTest, FailuresAreReportedInTheStatus) {
  // The program is present but one folder down. The updater does not search subfolders, so this
  // counts as a package without a program.
  const std::string only_sub = zip({file_item("bin/zyvdesk", fake_)});
  const std::string file_bytes = "program bytes";
  mirror_.add_file("/set/zyvdesk", file_bytes);
  struct Case {
    const char* name;
    Json manager;
    std::string message;
    bool transfer;  // the download got as far as "downloading"
  };
  // The digest matches these bytes, so the package passes verification and fails only when it is
  // unpacked.
  Json broken = package("this is not a zip archive", "1.0.38", "/broken.zip");
  // Served once to get a well-formed entry, then taken off the mirror, so the only thing wrong is
  // that the download gets a 404.
  Json missing = package("x", "1.0.38", "/gone.zip");
  mirror_.remove_file("/gone.zip");
  Json unsigned_pkg = package(zip({file_item("zyvdesk", fake_)}), "1.0.38", "/nosha.zip");
  unsigned_pkg["sha256"] = "";
  Json set_missing{{"version", "1.0.38"},
                   {"files",
                    {{{"path", "zyvdesk"},
                      {"url", mirror_.url("/set/nothing")},
                      {"sha256", util::sha256_hex(file_bytes)}}}}};
  // Only the first file lacks a digest. One such file is enough to refuse the whole set before
  // anything is fetched.
  Json set_unsigned{{"version", "1.0.38"},
                    {"files",
                     {{{"path", "zyvdesk"}, {"url", mirror_.url("/set/zyvdesk")}},
                      {{"path", "b"},
                       {"url", mirror_.url("/set/zyvdesk")},
                       {"sha256", util::sha256_hex(file_bytes)}}}}};
  const Case cases[] = {
      {"404", missing, "下载失败: ", true},
      {"broken zip", broken, "解压失败", true},
      {"program in a subfolder", package(only_sub, "1.0.38", "/sub.zip"),
       "新管理器缺少主程序（zyvdesk.exe）", true},
      {"package without sha256", unsigned_pkg, "下载失败: 更新包没有 sha256，不能校验", false},
      {"file set with a missing file", set_missing, "解包失败", true},
      {"file set with an unsigned file", set_unsigned, "下载失败: 更新包没有 sha256，不能校验",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share version 1.0.38 and so one staging folder. Removing it lets the existence
    // check below speak for the current case only.
    fs::remove_all(sibling_stage());
    // The minimum lies above the running 1.0.37, so the gate refuses in each case and its text
    // depends on whether the update failed.
    auto ctx = ctx_with(Json{{"manager", c.manager}, {"min_manager_version", "1.0.38"}});
    EXPECT_FALSE(selfupdate::manager_update_download(ctx));
    const auto st = status(ctx);
    EXPECT_EQ(st.state, "failed");
    EXPECT_FALSE(st.ready);
    EXPECT_EQ(st.version, "1.0.38");
    EXPECT_EQ(st.running, c.transfer);
    // A message that ends in a colon and a space is only a prefix. What follows comes from the
    // failed transfer, so the test asks just that there is some text after it.
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(st.message, StartsWith(c.message));
      EXPECT_GT(st.message.size(), c.message.size());
    } else {
      EXPECT_EQ(st.message, c.message);
    }
    EXPECT_FALSE(plan(ctx));
    // No staging folder is even made for a package that cannot be verified.
    EXPECT_EQ(fs::exists(sibling_stage()), c.transfer);
    // After a failed update the install gate points to the website.
    const auto cat = ctx.with([](selfupdate::UpdateRecord& r) { return r.job.catalogue; });
    EXPECT_THAT(selfupdate::manager_version_gate(cat, st.state == "failed").value_or(""),
                HasSubstr("自动更新失败，请到官网"));
  }
  // The missing digest is noticed in the catalogue entry, so the package is not even requested.
  EXPECT_TRUE(mirror_.requests_for("/nosha.zip").empty());
}

TEST_F(ManagerUpdateTest, AFailureKeepsTheEarlierPlan) {
  auto ctx = ctx_with(Json{{"manager", good_package()}});
  ASSERT_TRUE(selfupdate::manager_update_download(ctx));
  const auto staged = plan(ctx);
  Json later = package("x", "1.0.39", "/later.zip");
  mirror_.remove_file("/later.zip");
  // Overwrites the manifest under the same context. The next download reads it anew, which is how
  // 1.0.39 is noticed.
  write_text(tmp_ / "site" / "manifest.json", Json{{"manager", later}}.dump());
  EXPECT_FALSE(selfupdate::manager_update_download(ctx));
  EXPECT_EQ(status(ctx).state, "failed");
  EXPECT_EQ(status(ctx).version, "1.0.39");
  // The status now speaks of the failed 1.0.39 while the plan still describes the staged 1.0.38.
  EXPECT_EQ(plan(ctx), staged);
}

TEST_F(ManagerUpdateTest, AFileSetIsStagedToo) {
  // Here the catalogue lists single files, each with its own address and digest, instead of one
  // archive. No file modes travel this way, so the execute bits have to be set while staging.
  const std::string bytes = fake_;
  mirror_.add_file("/set/zyvdesk", bytes);
  Json manager{{"version", "1.0.38"},
               {"files",
                {{{"path", "zyvdesk"},
                  {"url", mirror_.url("/set/zyvdesk")},
                  {"sha256", util::sha256_hex(bytes)},
                  {"size", static_cast<std::int64_t>(bytes.size())}}}}};
  auto ctx = ctx_with(Json{{"manager", manager}});
  ASSERT_TRUE(selfupdate::manager_update_download(ctx));
  EXPECT_EQ(read_text(sibling_stage() / "zyvdesk"), bytes);
  EXPECT_EQ(mode_of(sibling_stage() / "zyvdesk") & 0111, 0111u);
}

TEST_F(ManagerUpdateTest, AnUnwritableParentStagesInTheDownloadsFolder) {
  // The parent of /proc/self refuses new files, even for root.
  util::set_program_dir(fs::path("/proc/self"));
  // The name is formed by appending to the program folder's path, so the new folder would have to
  // be made in /proc, where that is impossible.
  EXPECT_EQ(selfupdate::sibling_stage_dir("1.0.38"), fs::path("/proc/self_1.0.38"));
  EXPECT_FALSE(selfupdate::probe_dir_writable("/proc"));
  // The probe creates missing folders on the way and leaves no probe file behind.
  EXPECT_TRUE(selfupdate::probe_dir_writable(tmp_ / "new" / "folder"));
  EXPECT_TRUE(fs::is_empty(tmp_ / "new" / "folder"));

  auto ctx = ctx_with(Json{{"manager", good_package()}});
  ASSERT_TRUE(selfupdate::manager_update_download(ctx));
  // The fallback name starts with manager_stage_ because the program folder's name plays no part
  // here. The plan must point to this folder, as the launch relies on it.
  const fs::path stage = store_of(ctx).downloads_dir / "manager_stage_1.0.38";
  EXPECT_EQ(plan(ctx)->stage_dir, stage.string());
  EXPECT_TRUE(fs::is_regular_file(stage / "zyvdesk"));
}

TEST_F(ManagerUpdateTest, TheWriteProbeNeverWritesThroughALink) {
  const fs::path folder = tmp_ / "parent";
  fs::create_directories(folder);
  // Must match the name the probe uses, process id included; the probe runs in this same process,
  // so the ids agree. If the two names drift apart, the link stays in the folder and the emptiness
  // check fails.
  const fs::path probe = folder / (".zyv_probe_" + std::to_string(::getpid()));
  write_text(tmp_ / "victim.txt", "precious");
  // The existing target shows that no file is overwritten through the link, the absent one that no
  // file is created through a dangling link.
  for (const fs::path& target : {tmp_ / "victim.txt", tmp_ / "absent.txt"}) {
    fs::create_symlink(target, probe);
    EXPECT_TRUE(selfupdate::probe_dir_writable(folder)) << target;
    EXPECT_TRUE(fs::is_empty(folder)) << target;
  }
  EXPECT_EQ(read_text(tmp_ / "victim.txt"), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / "absent.txt")));
}

TEST_F(ManagerUpdateTest, NothingIsWrittenOutsideTheStageAndLinksAreNotFollowed) {
  // A link where the staging folder goes, and one where the package goes.
  fs::create_directories(tmp_ / "victim");
  write_text(tmp_ / "victim" / "keep.txt", "keep");
  fs::create_directory_symlink(tmp_ / "victim", sibling_stage());
  // This first context serves only to learn the downloads folder. The second one opens the same
  // data root, so the link planted there is in its way.
  auto ctx = ctx_with(std::nullopt);
  const fs::path pkg = store_of(ctx).downloads_dir / "manager_1.0.38.zip";
  write_text(tmp_ / "precious.zip", "precious");
  fs::create_symlink(tmp_ / "precious.zip", pkg);

  // Seen from apps/zyvprog_1.0.38, the two climbing entries would land in the temp folder and in
  // apps, the two places checked at the end. The download still succeeds, since the package also
  // holds a proper program.
  const std::string bytes = zip({file_item("../../escaped.txt", "out"),
                                 file_item("../escaped.txt", "out"), file_item("zyvdesk", fake_)});
  ctx = ctx_with(Json{{"manager", package(bytes)}});
  ASSERT_TRUE(selfupdate::manager_update_download(ctx));
  // The link has been replaced by a real folder instead of being unpacked through, and the folder
  // it pointed to keeps its content and gains no program.
  EXPECT_EQ(fs::symlink_status(sibling_stage()).type(), fs::file_type::directory);
  EXPECT_TRUE(fs::is_regular_file(sibling_stage() / "zyvdesk"));
  EXPECT_EQ(read_text(tmp_ / "victim" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(tmp_ / "victim" / "zyvdesk"));
  EXPECT_EQ(read_text(tmp_ / "precious.zip"), "precious");
  // The package link is likewise replaced by a regular file, so the file it pointed to is not
  // overwritten.
  EXPECT_EQ(fs::symlink_status(pkg).type(), fs::file_type::regular);
  EXPECT_FALSE(fs::exists(tmp_ / "apps" / "escaped.txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "escaped.txt"));
}

TEST_F(ManagerUpdateTest, OneManagerDownloadAtATime) {
  auto ctx = ctx_with(Json{{"manager", good_package()}});
  // With the flag set, both the direct and the background road refuse, and neither touches the
  // status.
  set_busy(ctx, true);
  EXPECT_FALSE(selfupdate::manager_update_download(ctx));
  EXPECT_FALSE(selfupdate::start_manager_update_download(ctx));
  EXPECT_EQ(status(ctx), records::ManagerUpdateStatus{});
  set_busy(ctx, false);

  // The package stalls, so the first download is still in flight when the others come.
  doubles::MirrorFault stall;
  stall.stall_after = 0;
  // The stall of 1.5 seconds gives the two calls below time to meet a download that is still
  // running.
  stall.stall_ms = 1500;
  mirror_.set_fault("/mgr.zip", stall);
  ASSERT_TRUE(selfupdate::start_manager_update_download(ctx));
  EXPECT_FALSE(selfupdate::start_manager_update_download(ctx));
  EXPECT_FALSE(selfupdate::manager_update_download(ctx));
  ASSERT_TRUE(eventually([&] { return status(ctx).state == "done"; }, 30s));
  // The done state can be visible before the busy flag is cleared. Without this second wait the
  // last download could be refused.
  ASSERT_TRUE(eventually([&] { return !busy(ctx); }));
  mirror_.clear_faults();
  // Once the flag is clear, the same version can be fetched and staged again.
  EXPECT_TRUE(selfupdate::manager_update_download(ctx));
}

TEST(MirrorBases, EnabledSourcesWithoutTrailingSlashes) {
  const std::vector<catalogue::Mirror> mirrors = {{"http://a.example/x///", true, 10},
                                                  {"http://a.example/x", true, 10},
                                                  {"http://off.example", false, 10},
                                                  {"", true, 10},
                                                  {"http://b.example", true, 10}};
  // Order is kept and duplicates are not merged: the first two entries become the same text and
  // both stay. The disabled entry and the one with an empty address drop out.
  EXPECT_EQ(
      catalogue::mirror_bases(mirrors),
      (std::vector<std::string>{"http://a.example/x", "http://a.example/x", "http://b.example"}));
}

}  // namespace
}  // namespace zyv::testing
