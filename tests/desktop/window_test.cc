// The real QML over ManagerApp on the fake core, on an offscreen 1920x1080 screen with the
// software backend; clicks land at element centres, screenshots go under <build>/shots.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QFontInfo>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>
#include <fstream>

#include "app_bridge.h"
#include "desktop/process_support.h"
#include "desktop/window_support.h"
#include "singleton/singleton.h"
#include "theme_object.h"
#include "window.h"

// The QML module is linked in as a static plugin, and without this reference the linker may drop
// it, after which "import Zyv" fails. The macro has to stand outside any namespace, because it
// declares the plugin's symbol at global scope.
Q_IMPORT_QML_PLUGIN(ZyvPlugin)

namespace zyv::desktop::testing {
namespace {

TEST_F(WindowTest, MainWindowIsCentredAtItsSizeWithItsTitle) {
  // The positions below are worked out from this size, so a wrong screen setup stops the test
  // here.
  ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry().size(), QSize(1920, 1080));
  open();
  EXPECT_EQ(win->title(), QStringLiteral("ZYV 管理器"));
  EXPECT_EQ(win->size(), QSize(1180, 800));
  // The margins are halved: 370 pixels on the left and 140 at the top.
  EXPECT_EQ(win->position(), QPoint((1920 - 1180) / 2, (1080 - 800) / 2));
  // A window larger than the available area is cut to fit: 1180 becomes 800. In the next case the
  // width is cut as well, while the height fits and is centred, (800 - 660) / 2 = 70.
  EXPECT_EQ(window_bounds(QSize(1180, 800), QRect(0, 0, 800, 800)), QRect(0, 0, 800, 800));
  EXPECT_EQ(window_bounds(QSize(900, 660), QRect(0, 0, 800, 800)), QRect(0, 70, 800, 660));
  EXPECT_EQ(pixel(QPoint(3, 3)), QColor(0x0e, 0x11, 0x16));  // background
  save_shot(win, "take-over.png");
}

TEST_F(WindowTest, FirstRunWindowIsCentredAtItsSize) {
  // Opened directly rather than through open(), so this window has to come up with a bridge that
  // has no app attached.
  win = open_window(engine, &bridge, kOnboardingSize, "qrc:/Zyv/Onboarding.qml");
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win));
  EXPECT_EQ(win->title(), QStringLiteral("ZYV 管理器"));
  EXPECT_EQ(win->size(), QSize(900, 660));
  EXPECT_EQ(win->position(), QPoint((1920 - 900) / 2, (1080 - 660) / 2));
}

TEST_F(WindowTest, TakeOverStepsAndTopBar) {
  open();
  ASSERT_NE(item("takeover-title"), nullptr);
  EXPECT_TRUE(item("takeover-title")->isVisible());
  EXPECT_EQ(item("takeover-value-0")->property("text").toString(), QStringLiteral("未装 · 已停止"));
  EXPECT_EQ(item("takeover-mark-0")->property("text").toString(), QStringLiteral("✓"));
  EXPECT_EQ(item("takeover-mark-1")->property("text").toString(), QStringLiteral("…"));
  QQuickItem* bar = item("top-bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->property("text").toString(), QStringLiteral("ZYV 管理器 1.0.37"));
  // The bar's far corner in window coordinates. It must lie within 40 pixels of the right and
  // bottom edges, past 1140 and 760.
  const QPointF right = bar->mapToScene(QPointF(bar->width(), bar->height()));
  EXPECT_GT(right.x(), 1180 - 40);  // bottom right
  EXPECT_GT(right.y(), 800 - 40);
}

TEST_F(WindowTest, RetryButtonRecordsTheSyncAndShowsTakeOverAtOnce) {
  open();
  // The screen is set directly on the app, which does not redraw by itself, so the bridge has to
  // be refreshed before the items are looked up.
  app->current_screen = Screen::take_over_failed;
  bridge.refresh();
  QQuickItem* retry = item("takeover-retry");
  ASSERT_NE(retry, nullptr);
  ASSERT_TRUE(retry->isVisible());
  EXPECT_EQ(item("takeover-failed-body")->property("text").toString(),
            QStringLiteral("现在是 未装，要换成 1.0.37。下载不会开始，现在还不能用。\n原因：3 "
                           "分钟内没能把新服务启动起来"));
  save_shot(win, "take-over-failed.png");
  // Calls recorded before the click are skipped in the search below, so an earlier sync cannot
  // satisfy the check.
  const std::size_t before = core.calls().size();
  click_centre(retry);
  // Checked before run_ready(): the screen and message must change with the click itself, while
  // the sync call is still queued.
  EXPECT_EQ(app->current_screen, Screen::take_over);
  EXPECT_EQ(app->status_line, "正在把后台服务换成这一版，可能会弹一次管理员确认…");
  EXPECT_TRUE(item("takeover-title")->isVisible());
  exec.run_ready();
  auto calls = core.calls();
  EXPECT_NE(std::find(calls.begin() + static_cast<long>(before), calls.end(), "core_service_sync"),
            calls.end());
}

TEST_F(WindowTest, SecondStartGivesWayAndRestoresTheMinimisedWindow) {
  // This process must hold the lock before the child starts, or the child would become the first
  // instance and keep running.
  ASSERT_TRUE(acquire_single_instance(std::chrono::milliseconds(0)).value_or(false));
  open();
  win->showMinimized();
  QTRY_VERIFY(win->windowStates() & Qt::WindowMinimized);
  ChildHome home;
  const auto t0 = std::chrono::steady_clock::now();
  // The child shares this process's runtime folder, so it meets this lock and this window.
  auto child = platform::spawn(home.options({}, true, platform::user_runtime_dir().value()));
  ASSERT_TRUE(child) << child.error().message;
  std::optional<platform::ExitStatus> status;
  // Ends when the child exits or after 30 seconds, so a child that hangs fails the test instead of
  // blocking it.
  while (!(status = child->try_wait()) &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
    QTest::qWait(20);  // the channel's activate request is served on this event loop
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
  // At least 1.5 seconds shows that the child does not give up at its first try; under 4 seconds
  // keeps the second start from seeming stuck. Its exit code is 0, since giving way is no error.
  EXPECT_GE(took, 1'500);
  EXPECT_LT(took, 4'000);
  QTRY_VERIFY(!(win->windowStates() & Qt::WindowMinimized));
  EXPECT_EQ(home.stdout_text(), "");
}

// The shared widgets laid out alone, on a plain background.
class GalleryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets the inline QML below find the Zyv module among the compiled-in resources.
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent c(&engine);
    c.setData(R"(
      import QtQuick
      import Zyv
      Window {
        width: 600; height: 400; visible: true; color: Theme.bg
        Column {
          x: 20; y: 20; spacing: 20
          ActionButton { objectName: "primary"; label: "主按钮"; primary: true }
          ActionButton { objectName: "secondary"; label: "次按钮" }
          ActionButton { objectName: "empty" }
          Rectangle { width: 200; height: 60; color: Theme.card
            StatusPill { objectName: "pill"; x: 20; y: 20; label: "好"; tone: Theme.ok } }
          SectionCard { objectName: "card"; width: 300 }
          MutedText { objectName: "han"; text: "直骨" }
        }
      })",
              QUrl("qrc:/gallery.qml"));
    // A QML error makes create() return null, and so does the cast. The assertion then prints the
    // component's own error text, and the test body is not run.
    win.reset(qobject_cast<QQuickWindow*>(c.create()));
    ASSERT_TRUE(win) << c.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
  }
  QQuickItem* item(const char* name) {
    return find_item(win->contentItem(), QString::fromUtf8(name));
  }
  // Takes a point in the item's own coordinates and grabs the window anew on each call, so it sees
  // hover changes made just before.
  QColor at(QQuickItem* it, QPointF p) {
    return win->grabWindow().pixelColor(it->mapToScene(p).toPoint());
  }
  // Declared before win on purpose: members are destroyed in reverse order, so the window goes
  // before the engine that created it.
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> win;
};

// Compares red, green and blue with a tolerance for each, and leaves alpha out. The default of 1
// absorbs rounding in mixed colours.
bool near(QColor a, QColor b, int tol = 1) {
  return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
         std::abs(a.blue() - b.blue()) <= tol;
}

TEST_F(GalleryTest, ButtonsPillAndCard) {
  QQuickItem* primary = item("primary");
  QQuickItem* secondary = item("secondary");
  ASSERT_TRUE(primary && secondary);
  // The buttons are 34 high, so 17 is the middle, and 6 from the left lies inside the border. The
  // hover point at 44 is the middle of the minimum width of 88.
  EXPECT_EQ(at(primary, {6, 17}), QColor(0x3b82f6));
  QTest::mouseMove(win.get(), primary->mapToScene({44, 17}).toPoint());
  QTRY_VERIFY(primary->property("hovered").toBool());
  EXPECT_EQ(at(primary, {6, 17}), QColor(0x3b82f6));  // hover changes nothing visible
  QTest::mouseMove(win.get(), secondary->mapToScene({44, 17}).toPoint());
  QTRY_VERIFY(secondary->property("hovered").toBool());
  EXPECT_EQ(at(secondary, {6, 17}), QColor(0x171b22));
  EXPECT_EQ(at(secondary, {0, 17}), QColor(0x3b82f6));  // the border
  save_shot(win.get(), "gallery.png");

  QQuickItem* empty = item("empty");
  // A button without a label keeps its full height and minimum width instead of collapsing.
  EXPECT_EQ(empty->height(), 34);
  EXPECT_GE(empty->width(), 88);
  QQuickItem* pill = item("pill");
  EXPECT_TRUE(near(at(pill, {pill->width() / 2, 2}), QColor(0x19, 0x3a, 0x2d)))
      << at(pill, {pill->width() / 2, 2}).name().toStdString();
  EXPECT_EQ(item("card")->height(), 42);
}

TEST_F(GalleryTest, ChineseTextUsesTheSimplifiedFace) {
  QQuickItem* han = item("han");
  const QFont f = han->property("font").value<QFont>();
  // QFontInfo reports the family really in use, not the one asked for, so a fallback to another
  // face fails here. The two characters in the gallery are drawn differently in regional faces.
  EXPECT_EQ(QFontInfo(f).family(), QStringLiteral("Noto Sans CJK SC"));
}

}  // namespace
}  // namespace zyv::desktop::testing
