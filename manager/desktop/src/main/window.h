// Opening the windows: the Qt form of the executor, the fixed sizes clamped to and centred on
// the primary screen, and the request channel that the single-instance guard talks to while a
// window is shown.
#pragma once

#include <QObject>
#include <QRect>
#include <QSize>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// The UI queue on the Qt event loop; background bodies each on a detached thread, serial ones
// on the one serial thread.
class QtExecutor final : public Executor {
 public:
  explicit QtExecutor(QObject* context) : context_(context) {}
  ~QtExecutor() override { close_outlet(); }
  void post(Task task) override;
  void post_after(std::chrono::nanoseconds delay, Task task) override;
  void background(Task body) override;
  void serial(Task body) override { serial_.post(std::move(body)); }

 private:
  QObject* context_;
  SerialThread serial_{kSerialThreadName};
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

// --screenshots=DIR: each shown screen is written as DIR/NN-<screen>.png once the window has
// drawn it, and the path printed on its own line (the demo follows the window by these lines).
class ScreenShots : public QObject {
 public:
  ScreenShots(QQuickWindow* window, std::string dir);
  // Shoots on the next turn of the event loop, after the redraw that shows `screen`; before
  // the window's first frame, once that frame is there.
  void shoot(std::string screen);

 private:
  void grab(unsigned n, const std::string& screen);
  QQuickWindow* window_;
  std::string dir_;
  unsigned count_ = 0;
  bool drawn_ = false;
  std::vector<std::pair<unsigned, std::string>> waiting_;
};

// How long after the window shows another screen the memory freed in building it goes back
// to the system.
inline constexpr std::chrono::milliseconds kReturnFreedMemoryAfter{2000};

// Loads the window QML with the bridge (and the first-run window's model, when given) and
// places it; null when the QML did not load. Once a shown screen has settled, the heap pages
// left free by the start and by that screen's building are handed back.
QQuickWindow* open_window(QQmlApplicationEngine& engine, AppBridge* bridge, QSize size,
                          const char* page_url, QObject* onboarding = nullptr);

}  // namespace zyv::desktop
