// zyvdesk: from its switches to its first window, then the core's shutdown.
#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "app/startup.h"
#include "app_bridge.h"
#include "net/http.h"
#include "onboarding_bridge.h"
#include "singleton/singleton.h"
#include "store/store.h"
#include "theme_object.h"
#include "window.h"
#include "zyv/platform/env.h"
#include "zyv/platform/stop_signals.h"
#include "zyv/platform/system.h"

Q_IMPORT_QML_PLUGIN(ZyvPlugin)

namespace zyv::desktop {
namespace {

using std::chrono::milliseconds;

// False when this process must give way to the running instance (which was asked to come
// forward); an error when no lock can be made at all.
Result<bool> take_single_instance(const std::vector<std::string>& args) {
  if (has_switch(args, kSwitchRestart)) {
    auto held = acquire_single_instance(milliseconds(20'000));
    if (held && !*held) activate_existing_window();
    return held;
  }
  if (auto held = acquire_single_instance(milliseconds(1'500)); !held || *held) return held;
  if (existing_window_shown()) {
    activate_existing_window();
    return false;
  }
  auto held = acquire_single_instance(milliseconds(15'000));
  if (held && !*held) activate_existing_window();
  return held;
}

void service_sync_thread(DesktopCore* core) {
  const std::string text = core->core_service_sync();
  if (!text.empty()) {
    std::printf("[service] %s\n", text.c_str());
    std::fflush(stdout);
  }
}

void crash_test_thread() {
  std::this_thread::sleep_for(milliseconds(3'000));
  // The panic ends this thread only; it is recorded like any other.
  try {
    throw std::runtime_error(kCrashTestMessage);
  } catch (...) {
    record_body_panic();
  }
}

// SIGTERM, SIGINT and SIGHUP end the event loop like a closed window.
void quit_on_stop_signals(QObject* owner, std::optional<int> fd) {
  if (!fd) return;
  auto* notifier = new QSocketNotifier(*fd, QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [fd] {
    if (platform::read_stop_signal(*fd)) QCoreApplication::quit();
  });
}

int run_onboarding(int argc, char** argv, std::optional<int> stop_fd) {
  QGuiApplication app(argc, argv);
  apply_desktop_theme(app);
  quit_on_stop_signals(&app, stop_fd);
  AppBridge bridge;
  OnboardingBridge model;
  OnboardingDeps deps = production_onboarding_deps([] { QCoreApplication::quit(); });
  deps.redraw = [&model] { model.refresh(); };
  // The drives and the data folders on them are read once, when the window opens.
  auto drives = store::list_volumes();
  auto existing = store::find_existing_data_roots(drives);
  model.attach(std::make_shared<Onboarding>(std::move(drives), std::move(existing),
                                            exe_dir_string(), std::move(deps)));
  QQmlApplicationEngine engine;
  if (!open_window(engine, &bridge, kOnboardingSize, "qrc:/Zyv/Onboarding.qml", &model)) return 1;
  return QGuiApplication::exec();
}

struct MainRun {
  int code = 0;
  bool restarting = false;
};

MainRun run_main(int argc, char** argv, DesktopCore& core, const MainWindowArgs& args,
                 std::optional<int> stop_fd) {
  QGuiApplication app(argc, argv);
  apply_desktop_theme(app);
  quit_on_stop_signals(&app, stop_fd);
  SystemClock clock;
  QtExecutor executor(&app);
  ExitPath exit_path([](int code) { QCoreApplication::exit(code); });
  AppBridge bridge;
  ScreenShots* shots = nullptr;
  AppDeps deps{core, clock, executor, exit_path, [&bridge] { bridge.refresh(); }};
  deps.screen_changed = [&shots](Screen s) {
    if (shots) shots->shoot(std::string(screen_name(s)));
  };
  auto manager = ManagerApp::create(deps, args.core, args.program_folder, args.page, args.takeover);
  bridge.attach(manager);
  QQmlApplicationEngine engine;
  QQuickWindow* win = open_window(engine, &bridge, kMainSize, "qrc:/Zyv/Main.qml");
  if (!win) return {1, false};
  if (args.screenshots) {
    shots = new ScreenShots(win, *args.screenshots);
    // The first screen has no change behind it; it is shot as the window first shows it.
    shots->shoot(std::string(screen_name(manager->current_screen)));
  }
  const int code = QGuiApplication::exec();
  return {code, exit_path.restarting()};
}

}  // namespace

int desktop_main(int argc, char** argv) {
  // The window's threads allocate little and seldom at once; each with a heap of its own, the
  // idle window kept about 1 MB more of them resident (in half the runs) for no gain in speed.
  platform::limit_heap_arenas(1);
  net::keep_tls_state_at_exit();
  // Before any thread starts, so that every thread leaves these signals to the event loop.
  const std::optional<int> stop_fd = platform::open_stop_signals();
  const auto args = collect_args(argc, argv);
  if (auto held = take_single_instance(args); !held) {
    // Not a running instance: a lock that cannot be made at all is said, never waited out.
    std::fprintf(stderr, "%s\n", lock_failure_text(held.error()).c_str());
    return 1;
  } else if (!*held) {
    return 0;
  }

  // The desktop entry it is installed with: its name and icon for the session's window list.
  QGuiApplication::setDesktopFileName(QStringLiteral("zyvdesk"));
  const bool configured = store::read_location_data_root().has_value();
  if (!main_path_chosen(configured, platform::env_var("ZYV_SKIP_ONBOARD"))) {
    run_onboarding(argc, argv, stop_fd);
    return 0;
  }

  ensure_stack_trace_variable();
  auto core = make_production_core();
  MainWindowArgs window;
  window.program_folder = exe_dir_string();
  window.core = core->core_init(window.program_folder);
  if (has_switch(args, kSwitchTakeover)) {
    const std::string text = core->core_takeover();
    std::printf("[takeover] %s\n", text.c_str());
    std::fflush(stdout);
    window.takeover = true;
  }
  // Detached: the service check runs for the life of the program, which ends with _Exit below
  // rather than waiting for it.
  std::thread(service_sync_thread, core.get()).detach();
  window.page = page_arg(args);
  window.screenshots = screenshots_arg(args);
  // Detached: its whole purpose is to bring the process down from another thread.
  if (has_switch(args, kSwitchCrashTest)) std::thread(crash_test_thread).detach();

  const MainRun run = run_main(argc, argv, *core, window, stop_fd);
  // A normal close uploads the last logs (bounded); a restart hands over at once.
  core->core_shutdown(!run.restarting);
  // Detached background bodies (a poll, an action, a late upload pass) may still run; ending
  // here without the static destructors keeps them from meeting torn-down globals. Everything
  // that must outlive the process is written by now.
  std::fflush(nullptr);
  std::_Exit(run.code);
}

}  // namespace zyv::desktop

int main(int argc, char** argv) { return zyv::desktop::desktop_main(argc, argv); }
