// The drive picker in the real window: cards by element id, a pick, the move proposal and its
// buttons, and the checking state that ignores clicks.
#include <gtest/gtest.h>

#include "desktop/window_support.h"
#include "onboarding_bridge.h"

namespace zyv::desktop::testing {
namespace {

class PickWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    core.paths.root = "/qormel_ZYV";
    core.volumes = {drive_with_free("/", 30 * kGiB, false),
                    drive_with_free("/mnt/b", 200 * kGiB, false)};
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
  settle();
  EXPECT_DOUBLE_EQ(item("pick-confirm")->opacity(), 0.45);  // cannot be clicked meanwhile
  click_centre(item("disk-/"));                             // ignored while the drive is checked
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

namespace zyv::desktop::testing {
namespace {

TEST(FirstRunWindow, UnsuitableDriveIsDisabledAndAPickQuits) {
  zyv::testing::TempDir tmp;
  std::vector<std::string> picked;
  int quits = 0;
  OnboardingDeps deps;
  deps.validate = [&](std::string_view p) -> Result<std::string> {
    picked.emplace_back(p);
    return (tmp / "qormel_ZYV").string();
  };
  deps.save = [](const std::string&) -> Result<void> { return {}; };
  deps.restart = [] {};
  deps.quit = [&] { ++quits; };
  OnboardingBridge model;
  deps.redraw = [&model] { model.refresh(); };
  // The suitable drive scores below the unsuitable one, as a system drive does beside a tmpfs.
  store::VolumeInfo good = drive_with_free("/mnt/b", 200 * kGiB, true);
  good.score = -20;
  store::VolumeInfo bad = drive_with_free("/", 1 * kGiB, false);
  bad.suitable = false;
  bad.advice = "剩余空间不足 25 GB";
  model.attach(std::make_shared<Onboarding>(std::vector<store::VolumeInfo>{bad, good},
                                            std::vector<store::DataRootCandidate>{}, "/opt/zyv",
                                            deps));
  AppBridge bridge;
  QQmlApplicationEngine engine;
  QQuickWindow* win =
      open_window(engine, &bridge, kOnboardingSize, "qrc:/Zyv/Onboarding.qml", &model);
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win));
  win->grabWindow();
  QQuickItem* first = find_item(win->contentItem(), "pick-0");
  QQuickItem* second = find_item(win->contentItem(), "pick-1");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->isEnabled());  // what can be chosen first: /mnt/b
  EXPECT_FALSE(second->isEnabled());
  // The disabled button is faded over its row; the enabled one is drawn as it is.
  const auto fill = [&](QQuickItem* it) {
    return win->grabWindow().pixelColor(it->mapToScene(QPointF(3, it->height() / 2)).toPoint());
  };
  EXPECT_DOUBLE_EQ(second->opacity(), 0.45);
  EXPECT_NE(fill(first), fill(second));
  const QColor stay_enabled = fill(find_item(win->contentItem(), "onboard-stay"));
  save_shot(win, "first-run.png");
  auto click = [&](QQuickItem* it) {
    const QPoint c = it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint();
    QTest::mouseClick(win, Qt::LeftButton, Qt::NoModifier, c);
  };
  click(second);
  EXPECT_TRUE(picked.empty());
  click(first);
  EXPECT_EQ(picked, std::vector<std::string>{"/mnt/b/qormel_ZYV"});
  EXPECT_EQ(quits, 1);
  win->grabWindow();
  QQuickItem* stay = find_item(win->contentItem(), "onboard-stay");
  EXPECT_FALSE(stay->isEnabled());
  EXPECT_NE(fill(stay), stay_enabled);  // restarting: the same button, faded
  save_shot(win, "first-run-restarting.png");
}

}  // namespace
}  // namespace zyv::desktop::testing
