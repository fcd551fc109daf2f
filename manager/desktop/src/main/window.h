// Opening the windows: the Qt form of the executor, the fixed sizes clamped to and centred on
// the primary screen, and the request channel that the single-instance guard talks to while a
// window is shown.
#pragma once

#include <QObject>
#include <QRect>
#include <QSize>
#include <memory>

#include "app/runtime.h"

class QQmlApplicationEngine;
class QQuickWindow;

namespace zyv::platform {
class LineServer;
}

namespace zyv::desktop {

class AppBridge;

inline constexpr QSize kOnboardingSize{900, 660};
inline constexpr QSize kMainSize{1180, 800};

// The size, reduced to the screen where larger, centred on it.
QRect window_bounds(QSize want, QRect screen);

// The UI queue on the Qt event loop; background bodies each on a detached thread.
class QtExecutor final : public Executor {
 public:
  explicit QtExecutor(QObject* context) : context_(context) {}
  void post(Task task) override;
  void post_after(std::chrono::nanoseconds delay, Task task) override;
  void background(Task body) override;

 private:
  QObject* context_;
};

// Answers "title" and "activate" for `window` while it is visible; the socket goes with it.
class InstanceChannel : public QObject {
 public:
  explicit InstanceChannel(QQuickWindow* window);
  ~InstanceChannel() override;

 private:
  void follow_visibility();
  QQuickWindow* window_;
  std::unique_ptr<platform::LineServer> server_;
};

// Loads the window QML with the bridge and places it; null when the QML did not load.
QQuickWindow* open_window(QQmlApplicationEngine& engine, AppBridge* bridge, QSize size,
                          const char* page_url);

}  // namespace zyv::desktop
