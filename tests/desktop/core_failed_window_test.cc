// The real core when it cannot start: ZYV_HOME names a regular file, so no data root opens.
// The window over that core says so on the inspect screen instead of showing a table nothing
// reported, and offers nothing to go on with. The core handle is process-wide, so this runs
// in a process of its own.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QQuickItem>
#include <QTest>

#include "app/desktop_core.h"
#include "desktop/window_support.h"

Q_IMPORT_QML_PLUGIN(ZyvPlugin)

namespace zyv::desktop::testing {
namespace {

// The fixture's clock, executor and exit path, with the production core in place of the fake.
class CoreFailedWindow : public AppTest {};

TEST_F(CoreFailedWindow, InspectShowsTheCoreErrorAndNoResume) {
  zyv::testing::TempDir tmp;
  zyv::testing::ScopedEnv env;
  zyv::testing::isolate(env, tmp.path());
  const auto file = tmp.path() / "not-a-folder";
  zyv::testing::write_text(file, "x");
  env.set("ZYV_HOME", file.string());

  auto core = make_production_core();
  const CoreInitView init = core->core_init((tmp.path() / "program").string());
  ASSERT_NE(init.error, "");

  AppBridge bridge;
  AppDeps deps{*core, clock, exec, exit, [&bridge] { bridge.refresh(); }};
  deps.board = offline_board();
  timings.cycle = std::chrono::hours(1);
  app = ManagerApp::create(deps, init, (tmp.path() / "program").string(), 0, false, timings);
  bridge.attach(app);
  exec.run_ready();  // the first poll cycle, on a core that answers its empty values
  // Home falls back to the inspect screen inside the main frame while nothing is ready.
  app->current_screen = Screen::home;
  bridge.refresh();

  QQmlApplicationEngine engine;
  QQuickWindow* win = open_window(engine, &bridge, kMainSize, "qrc:/Zyv/Main.qml");
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win));
  win->grabWindow();
  const auto item = [win](const char* id) {
    return find_item(win->contentItem(), QString::fromUtf8(id));
  };
  const auto shown = [&item](const char* id) {
    QQuickItem* it = item(id);
    return it && it->isVisible();
  };
  ASSERT_TRUE(shown("inspect-core-failed"));
  const QString said = item("inspect-core-failed")->property("text").toString();
  EXPECT_EQ(said, QString::fromUtf8("core 初始化异常：" + init.error));
  EXPECT_EQ(item("inspect-core-failed")->property("color").value<QColor>(), QColor(0xef4444));
  EXPECT_FALSE(shown("inspect-card"));
  EXPECT_FALSE(shown("inspect-resume"));
  EXPECT_TRUE(shown("inspect-change-disk"));
  save_shot(win, "inspect-core-failed.png");
}

}  // namespace
}  // namespace zyv::desktop::testing
