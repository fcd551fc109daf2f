// The engine and the progress setters through the core state handle.
#include <gtest/gtest.h>

#include "doubles/mirror/mirror.h"
#include "fake_host.h"
#include "state/core_host.h"
#include "util/files.h"

using namespace zyv;

// Drives a download through the shared core handle instead of a fake host, reading the state back
// through with() after each step and finally the progress record on disk.
TEST(CoreHost, DownloadAndProgressThroughTheHandle) {
  zyv::testing::TempDir dir;
  state::CoreState st;
  st.store.root = dir.path();
  st.store.state_dir = dir.path() / "state";
  std::filesystem::create_directories(st.store.state_dir);
  // An outcome left from an earlier install gives progress_begin something to clear.
  st.outcome = records::InstallOutcome::success();
  auto core = std::make_shared<state::CoreHandle>(std::move(st));

  state::progress_begin(core, "应用");
  core->with([](state::CoreState& s) {
    EXPECT_FALSE(s.outcome.has_value());
    ASSERT_TRUE(s.progress.has_value());
    EXPECT_EQ(s.progress->label, "应用");
  });

  doubles::MirrorServer srv;
  srv.set_fault("/gone", {.status = 410});
  auto r = state::download_file(
      core, {.url = srv.url("/gone"), .dest = dir.path() / "x", .label = "应用"});
  ASSERT_FALSE(r.has_value());
  core->with([](state::CoreState& s) {
    // A 410 gives up the source, yet still counts as one retry and puts the reason after the
    // label.
    EXPECT_EQ(s.progress->retries, 1u);
    EXPECT_EQ(s.progress->label, "应用 · 换源（HTTP 410）");
  });
  auto disk = download::read_install_progress(
      core->with([](state::CoreState& s) { return s.store.clone(); }));
  ASSERT_TRUE(disk.has_value());
}
