// The core handle's contexts: an install's downloads and progress, and a manager update's
// status, plan and start, land in the core state's own fields.
#include <gtest/gtest.h>

#include "api/core/install_context.h"
#include "core/install_job/fixture.h"
#include "download/engine.h"
#include "download/progress.h"
#include "selfupdate/launch.h"
#include "selfupdate/manager_update.h"
#include "util/files.h"
#include "util/program_dir.h"

namespace zyv::testing {
namespace {

// A context built from the handle is given to the download code, and the core state is then read
// back to see that the progress landed there and not in a copy held by the context.
TEST(CoreContexts, DownloadAndProgressThroughTheHandle) {
  TempDir dir;
  state::CoreState st;
  st.store.root = dir.path();
  st.store.state_dir = dir.path() / "state";
  fs::create_directories(st.store.state_dir);
  // An outcome from an earlier install is put in place so that the test can see progress_begin
  // clear it.
  st.outcome = records::InstallOutcome::success();
  auto core = std::make_shared<state::CoreHandle>(std::move(st));
  auto ctx = api::core_install_context(core);
  // Its file sets look in the other data roots the handle keeps.
  EXPECT_EQ(ctx.config().file_set.found_roots.get(), &core->other_roots());

  download::progress_begin(ctx, "应用");
  core->with([](state::CoreState& s) {
    EXPECT_FALSE(s.outcome.has_value());
    ASSERT_TRUE(s.progress.has_value());
    EXPECT_EQ(s.progress->label, "应用");
  });

  doubles::MirrorServer srv;
  // The 410 answer counts as one retry and is added to the label before the download gives up, so
  // the progress shows the cause even though the result is an error.
  srv.set_fault("/gone", {.status = 410});
  auto r = download::download_file(
      ctx, {.url = srv.url("/gone"), .dest = dir.path() / "x", .label = "应用"});
  ASSERT_FALSE(r.has_value());
  core->with([](state::CoreState& s) {
    EXPECT_EQ(s.progress->retries, 1u);
    EXPECT_EQ(s.progress->label, "应用 · 换源（HTTP 410）");
  });
  // The progress also goes to disk under the state folder. The store is cloned inside with(), so
  // the file itself is read after the access to the core state has ended.
  auto disk = download::read_install_progress(
      core->with([](state::CoreState& s) { return s.store.clone(); }));
  ASSERT_TRUE(disk.has_value());
}

// One update is taken through its whole course: refused while busy, downloaded and staged, refused
// while a program runs, then started. Each step relies on the state the one before it left in the
// core handle.
TEST(CoreContexts, TheManagerUpdateReportsIntoTheCoreState) {
  TempDir tmp;
  ScopedEnv env;
  isolate_job(env, tmp);
  const fs::path program_dir = tmp / "apps" / "zyvprog";
  fs::create_directories(program_dir);
  util::set_program_dir(program_dir);
  doubles::MirrorServer mirror;
  // The packed program is a script that exits at once, so the successful start at the end leaves
  // nothing running.
  const std::string zip = make_zip(tmp / "mz", {{"zyvdesk", "#!/bin/sh\nexit 0\n"}});
  mirror.add_file("/mgr.zip", zip);
  // Checksum and size are taken from the very bytes the mirror serves, so the entry describes the
  // download exactly.
  const Json published{{"manager",
                        {{"version", "1.0.38"},
                         {"url", mirror.url("/mgr.zip")},
                         {"sha256", util::sha256_hex(zip)},
                         {"size", zip.size()}}}};
  write_text(tmp / "site.json", published.dump());
  auto s = store::Store::open((tmp / "data").string());
  ASSERT_TRUE(s) << s.error().full();
  // The website setting holds the path of a local file here, so the manifest is read from disk and
  // only the package comes from the mirror.
  s->config["website"] = (tmp / "site.json").string();
  auto core = std::make_shared<state::CoreHandle>(state::core_state_new(std::move(*s)));

  // The busy flag in the core state is the guard against a second download: while it is set, the
  // call returns false.
  core->with([](state::CoreState& st) { st.manager_update_busy = true; });
  auto ctx = api::core_manager_update_context(core, fast_install().file_set);
  EXPECT_EQ(ctx.files().found_roots.get(), &core->other_roots());
  EXPECT_FALSE(selfupdate::manager_update_download(ctx)) << "the core's download is in flight";
  core->with([](state::CoreState& st) { st.manager_update_busy = false; });

  ASSERT_TRUE(selfupdate::manager_update_download(ctx));
  // The new version is staged beside the program folder, under that folder's name plus an
  // underscore and the version: zyvprog becomes zyvprog_1.0.38.
  const fs::path stage = tmp / "apps" / "zyvprog_1.0.38";
  core->with([&](state::CoreState& st) {
    EXPECT_FALSE(st.manager_update_busy);
    EXPECT_EQ(st.manager_update.state, "done");
    ASSERT_TRUE(st.progress.has_value());
    EXPECT_EQ(st.progress->label, "管理器 1.0.38");
    EXPECT_EQ(st.manager_update.progress, st.progress);
    ASSERT_TRUE(st.update_plan.has_value());
    EXPECT_EQ(st.update_plan->stage_dir, stage.string());
    // The recorded checksum is that of the unpacked program in the stage folder, not of the zip
    // that was published.
    EXPECT_EQ(st.update_exe_sha256, *util::file_sha256_hex(stage / "zyvdesk"));
    ASSERT_TRUE(st.catalogue.has_value());
    EXPECT_TRUE(st.catalogue->member("manager"));
  });

  // The callback supplies the names of running programs. Any name in the list stops the start and
  // goes into the status message; the empty list further down lets it through.
  EXPECT_FALSE(selfupdate::launch_new_manager(
      ctx, [](const fs::path&) { return std::vector<std::string>{"a.exe"}; }));
  EXPECT_EQ(core->with([](state::CoreState& st) { return st.manager_update.message; }),
            "a.exe 正在运行，先关掉它再点更新");
  EXPECT_TRUE(selfupdate::launch_new_manager(
      ctx, [](const fs::path&) { return std::vector<std::string>{}; }));
  // The program folder is set for the whole process, so it is emptied again before the temporary
  // directory it points into goes away.
  util::set_program_dir({});
}

}  // namespace
}  // namespace zyv::testing
