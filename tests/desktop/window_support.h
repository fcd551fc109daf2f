// What the window tests share: the offscreen 1920x1080 screen with the software backend (one
// QGuiApplication per test binary), item lookup by element id, screenshots under <build>/shots,
// and the real main window over ManagerApp on the fake core.
#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "app_bridge.h"
#include "desktop/desktop_support.h"
#include "theme_object.h"
#include "window.h"

namespace zyv::desktop::testing {

class QtEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto conf = dir_.path() / "offscreen-1920x1080.json";
    std::ofstream(conf)
        << R"({"screens":[{"name":"s1","x":0,"y":0,"width":1920,"height":1080,"logicalDpi":96}],"windowFrameMargins":false})";
    env_.set("QT_QPA_PLATFORM", "offscreen:configfile=" + conf.string());
    env_.set("QT_QUICK_BACKEND", "software");
    env_.set("LANG", "C");
    env_.set("LC_ALL", "C");
    env_.set("XDG_RUNTIME_DIR", dir_.path().string());
    // The instance lock is also taken in the private folder: one of this test's own, not the
    // account's, which other test processes running at the same time would hold.
    env_.set("LOCALAPPDATA", (dir_.path() / "local").string());
    static int argc = 1;
    static char name[] = "desktop_window_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QGuiApplication(argc, argv);
    apply_desktop_theme(*app_);
  }
  void TearDown() override {}
  zyv::testing::TempDir dir_;
  zyv::testing::ScopedEnv env_;
  QGuiApplication* app_ = nullptr;
};
// One per test binary, whichever of its files include this.
inline auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new QtEnv);

inline QQuickItem* find_item(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* c : root->childItems()) {
    if (QQuickItem* hit = find_item(c, name)) return hit;
  }
  return nullptr;
}

inline void save_shot(QQuickWindow* win, const char* name) {
  const auto dir = std::filesystem::path(ZYV_SHOT_DIR);
  std::filesystem::create_directories(dir);
  win->grabWindow().save(QString::fromStdString((dir / name).string()));
}

class WindowTest : public AppTest {
 protected:
  void open() {
    make();
    bridge.attach(app);
    app->deps().redraw = [this] { bridge.refresh(); };
    win = open_window(engine, &bridge, kMainSize, "qrc:/Zyv/Main.qml");
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win));
  }
  QQuickItem* item(const char* name) {
    return find_item(win->contentItem(), QString::fromUtf8(name));
  }
  void click_centre(QQuickItem* it) {
    const QPoint c = it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint();
    QTest::mouseClick(win, Qt::LeftButton, Qt::NoModifier, c);
  }
  QColor pixel(QPoint p) { return win->grabWindow().pixelColor(p); }

  AppBridge bridge;
  QQmlApplicationEngine engine;
  QQuickWindow* win = nullptr;
};

}  // namespace zyv::desktop::testing
