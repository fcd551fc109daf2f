#include "window.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <filesystem>
#include <thread>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// The runtime's own, which its header does not declare.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

#include "app/startup.h"
#include "app_bridge.h"
#include "singleton/singleton.h"
#include "zyv/platform/instance_lock.h"
#include "zyv/platform/system.h"

namespace zyv::desktop {
namespace {

// Runs `task` on `context`'s thread, from any thread. Qt's event queue orders the post before
// the call under locks of its own, which ThreadSanitizer cannot see in a Qt built without it;
// the thread build tells it of that order: what the poster wrote before comes before the task,
// and Qt's own record of the call is left out.
#if defined(__SANITIZE_THREAD__)
char queue_order;
struct Ordered {
  std::function<void()> task;
  void operator()() {
    __tsan_acquire(&queue_order);
    task();
  }
  // Also when Qt drops the call unmade (a moved-from one holds no task).
  ~Ordered() {
    if (task) __tsan_acquire(&queue_order);
  }
};
#endif
void queue_on(QObject* context, std::function<void()> task) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(&queue_order);
  __tsan_ignore_thread_begin();
  QMetaObject::invokeMethod(context, Ordered{std::move(task)}, Qt::QueuedConnection);
  __tsan_ignore_thread_end();
#else
  QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
#endif
}

}  // namespace

QRect window_bounds(QSize want, QRect screen) {
  const QSize size = want.boundedTo(screen.size());
  return QRect(screen.x() + (screen.width() - size.width()) / 2,
               screen.y() + (screen.height() - size.height()) / 2, size.width(), size.height());
}

void QtExecutor::post(Task task) { queue_on(context_, std::move(task)); }

void QtExecutor::post_after(std::chrono::nanoseconds delay, Task task) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
  // A timer is made on the UI thread; from elsewhere the request goes through the queue first.
  queue_on(context_, [ctx = context_, ms, task = std::move(task)]() mutable {
    QTimer::singleShot(ms, Qt::PreciseTimer, ctx, std::move(task));
  });
}

// Detached, like QueueExecutor::background: a body may take minutes and the window's closing
// does not wait for it; its posts back end at the closed outlet.
void QtExecutor::background(Task body) { std::thread(std::move(body)).detach(); }

InstanceChannel::InstanceChannel(QQuickWindow* window) : QObject(window), window_(window) {
  connect(window, &QWindow::visibleChanged, this, [this] { follow_visibility(); });
  follow_visibility();
}

InstanceChannel::~InstanceChannel() = default;

void InstanceChannel::follow_visibility() {
  if (!window_->isVisible()) {
    server_.reset();
    return;
  }
  if (server_) return;
  QPointer<QQuickWindow> win(window_);
  auto server = platform::LineServer::start(
      singleton_socket_path(), [win](const std::string& request) -> std::string {
        if (request == "activate") {
          queue_on(qApp, [win] {
            if (!win) return;
            if (win->windowStates() & Qt::WindowMinimized) win->showNormal();
            win->raise();
            win->requestActivate();
          });
        }
        return answer_instance_request(request, kWindowTitle, true);
      });
  // Without the channel the window still works; a later start then waits for the lock.
  if (server) server_ = std::move(*server);
}

ScreenShots::ScreenShots(QQuickWindow* window, std::string dir)
    : QObject(window), window_(window), dir_(std::move(dir)) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  // A grab before the first frame gives an empty picture.
  connect(window, &QQuickWindow::frameSwapped, this, [this] {
    if (drawn_) return;
    drawn_ = true;
    QTimer::singleShot(0, this, [this] {
      for (const auto& [n, screen] : std::exchange(waiting_, {})) grab(n, screen);
    });
  });
}

void ScreenShots::shoot(std::string screen) {
  const unsigned n = count_++;
  if (!drawn_) {
    waiting_.emplace_back(n, std::move(screen));
    window_->update();
    return;
  }
  QTimer::singleShot(0, this, [this, n, screen = std::move(screen)] { grab(n, screen); });
}

void ScreenShots::grab(unsigned n, const std::string& screen) {
  const std::string path = (std::filesystem::path(dir_) / shot_file_name(n, screen)).string();
  if (!window_->grabWindow().save(QString::fromStdString(path), "PNG")) {
    std::fprintf(stderr, "screenshot not written: %s\n", path.c_str());
    return;
  }
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
}

QQuickWindow* open_window(QQmlApplicationEngine& engine, AppBridge* bridge, QSize size,
                          const char* page_url, QObject* onboarding) {
  // The module's QML lives at qrc:/Zyv.
  engine.addImportPath(QStringLiteral("qrc:/"));
  QVariantMap props{{"app", QVariant::fromValue(bridge)}};
  if (onboarding) props.insert("onboarding", QVariant::fromValue(onboarding));
  engine.setInitialProperties(props);
  engine.load(QUrl(QString::fromLatin1(page_url)));
  if (engine.rootObjects().isEmpty()) return nullptr;
  auto* win = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!win) return nullptr;
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect bounds =
      window_bounds(size, screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size));
  win->setTitle(QString::fromUtf8(kWindowTitle));
  win->setGeometry(bounds);
  win->setMinimumSize(QSize(0, 0));
  new InstanceChannel(win);
  // The allocator keeps what the start and a new screen's building freed (the QML compiled,
  // the screen left); an idle window would hold those pages all its life.
  auto* trim = new QTimer(win);
  trim->setSingleShot(true);
  trim->setInterval(kReturnFreedMemoryAfter);
  QObject::connect(trim, &QTimer::timeout, [&engine] {
    // The screens left behind: their JavaScript objects, then their compiled types.
    engine.collectGarbage();
    engine.trimComponentCache();
    platform::release_free_memory();
  });
  QObject::connect(bridge, &AppBridge::screenChanged, trim, qOverload<>(&QTimer::start));
  trim->start();
  win->show();
  win->raise();
  win->requestActivate();
  return win;
}

}  // namespace zyv::desktop
