// The drive picker in the real window: cards by element id, a pick, the move proposal and its
// buttons, and the checking state that ignores clicks.
#include <gtest/gtest.h>

#include "desktop/window_support.h"

namespace zyv::desktop::testing {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

store::VolumeInfo drive(const std::string& mount, std::uint64_t free, bool recommended) {
  store::VolumeInfo v;
  v.letter = mount;
  v.root = mount;
  v.free_bytes = free;
  v.recommended = recommended;
  v.suitable = true;
  return v;
}

class PickWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    core.paths.root = "/qormel_ZYV";
    core.volumes = {drive("/", 30 * kGiB, false), drive("/mnt/b", 200 * kGiB, false)};
    open();
    exec.run_ready();
    app->click("inspect-change-disk");
    settle();
  }
  // Positioners place their children when the scene is polished, before the next frame.
  void settle() {
    QCoreApplication::processEvents();
    win->grabWindow();
  }
};

TEST_F(PickWindowTest, PickThenMoveProposalThenMoving) {
  ASSERT_NE(item("disk-/mnt/b"), nullptr);
  ASSERT_NE(item("pick-confirm"), nullptr);
  EXPECT_FALSE(item("pick-confirm")->isVisible());  // nothing picked or recommended
  click_centre(item("disk-/mnt/b"));
  EXPECT_EQ(app->picked_disk, std::optional<std::string>("/mnt/b"));
  settle();
  ASSERT_TRUE(item("pick-confirm")->isVisible());

  core.data_dirs = true;
  core.data_root_bytes = 120 * kGiB;
  settle();
  click_centre(item("pick-confirm"));
  EXPECT_TRUE(app->disk_check_running);
  click_centre(item("disk-/"));  // ignored while the drive is checked
  EXPECT_EQ(app->picked_disk, std::optional<std::string>("/mnt/b"));
  exec.run_ready();
  settle();
  ASSERT_TRUE(item("move-proposal")->isVisible());
  ASSERT_TRUE(item("move-start")->isVisible());
  save_shot(win, "pick-disk-move.png");
  core.set_data_root_reply = R"({"ok":true})";
  click_centre(item("move-start"));
  EXPECT_EQ(app->current_screen, Screen::moving);
  exec.run_ready();
  EXPECT_EQ(core.count("core_set_data_root(/mnt/b,true)"), 1u);
}

}  // namespace
}  // namespace zyv::desktop::testing
