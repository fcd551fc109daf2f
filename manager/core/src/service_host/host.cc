#include "service_host/host.h"

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "log/crash.h"
#include "log/event_log.h"
#include "log/shipper.h"
#include "net/http.h"
#include "service_protocol/service_json.h"
#include "util/crash_log.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/env.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/service_control.h"
#include "zyv/platform/text.h"
#include "zyv/platform/thread.h"

// g++ 12 warns about Asio's coroutine frame allocator pairing (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::service {
namespace fs = std::filesystem;
namespace psvc = platform::service;

namespace {

bool has_non_space(std::string_view s) { return !platform::trim_unicode(s).empty(); }

// The updater thread as the host holds it: at the host's end it is waited for up to a limit,
// then joined, or left to end with the process.
class UpdaterThread {
 public:
  UpdaterThread(UpdateBody body, store::Store store, StopFlag stop, ServiceContextPtr context)
      : ended_(std::make_shared<Ended>()) {
    thread_ = std::thread([body = std::move(body), store = std::move(store), stop,
                           context = std::move(context), ended = ended_]() mutable {
      platform::set_current_thread_name(kUpdateThreadName);
      struct Mark {
        Ended& e;
        ~Mark() {
          std::lock_guard lock(e.mu);
          e.done = true;
          e.cv.notify_all();
        }
      } mark{*ended};
      if (body) body(std::move(store), stop, std::move(context));
    });
  }
  ~UpdaterThread() {
    // Only a thread that did not end within the host's stop wait is still joinable here: one
    // busy in an unpack or a catalogue request, which the stop reaches only at its next step.
    // Joining it would hold the process past the registry's limit before its kill; it ends
    // with the process instead, as after that kill. What it holds is its own (the store copy,
    // the stop flag, the host's context, the end mark), so nothing it touches dies before it.
    if (thread_.joinable()) thread_.detach();
  }
  UpdaterThread(const UpdaterThread&) = delete;
  UpdaterThread& operator=(const UpdaterThread&) = delete;

  // True when the thread ended within `limit` (it is joined then).
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(ended_->mu);
    if (!ended_->cv.wait_for(lock, limit, [&] { return ended_->done; })) return false;
    lock.unlock();
    thread_.join();
    return true;
  }

 private:
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Ended> ended_;
  std::thread thread_;
};

}  // namespace

void wait_for_stop(store::Store /*store*/, StopFlag stop_flag, ServiceContextPtr /*context*/) {
  while (!stop_flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

fs::path service_runtime_dir() {
  if (auto dir = read_service_json_member(service_json_path(), "runtime_dir"); has_non_space(dir)) {
    return fs::path(dir);
  }
  if (auto env = platform::env_var("ZYV_RUNTIME"); env && has_non_space(*env)) {
    return fs::path(*env);
  }
  return platform::machine_dir();
}

std::uint32_t service_control_handler(std::uint32_t control, std::atomic<bool>& stop_flag) {
  switch (control) {
    case psvc::kControlStop:
    case psvc::kControlShutdown:
      stop_flag.exchange(true);
      return psvc::kNoError;
    case psvc::kControlInterrogate:
      return psvc::kNoError;
    default:
      return psvc::kCallNotImplemented;
  }
}

std::string console_banner(const fs::path& runtime) {
  nlohmann::json banner = {{"mode", "console"},
                           {"pipe", pipe_path().string()},
                           {"runtime", runtime.string()},
                           {"svc", kServiceName}};
  return banner.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> run_host(StopFlag stop_flag, const HostOptions& options) {
  fs::path dir = service_runtime_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::string os = fmt::format("{} (os error {})", ec.message(), ec.value());
    util::crash_log_line(kBootLog, fmt::format("建运行时目录失败 {}：{}", dir.string(), os));
    return fail(fmt::format("建运行时目录失败 {}", dir.string()), {os});
  }
  auto opened = store::Store::open(dir.string(), JsonOrder::sorted);
  if (!opened) {
    util::crash_log_line(kBootLog, fmt::format("Store::new 失败 runtime={}：{}", dir.string(),
                                               opened.error().full()));
    return std::unexpected(opened.error());
  }
  const store::Store& store = *opened;
  auto event_log = std::make_shared<const log::EventLog>(store.logs_dir, kServiceApp,
                                                         store.device_id, store.json_order);
  auto shipper = std::make_shared<const log::LogShipper>(
      store.logs_dir, store.device_id, kServiceApp,
      store.config_str("log_endpoint", store::default_log_endpoint()), log::ShipperOptions{},
      store.json_order);
  // The host's parts and its cycles write to the host's log; the process-wide cell is for what
  // cannot be handed a host (panics, fatal signals, soft failures), and keeps the first host's.
  log::install_global_log(event_log, shipper);
  log::install_panic_hook();
  event_log->event(
      "svc", "host_start",
      Json{{"version", kServiceVersion}, {"runtime", dir.string()}, {"fresh", store.fresh}},
      "debug");

  const ServiceContextPtr context =
      options.context ? options.context : std::make_shared<ServiceContext>();
  context->event_log = event_log;
  context->cycle.events = event_log;
  std::optional<UpdaterThread> updater;
  try {
    updater.emplace(options.update_body, store.clone(), stop_flag, context);
  } catch (const std::system_error& e) {
    util::crash_log_line(kBootLog, fmt::format("起更新线程失败：{}", e.what()));
    return fail("起更新线程失败", {e.what()});
  }

  asio::io_context io(2);
  std::vector<std::thread> workers;
  auto done =
      asio::co_spawn(asio::make_strand(io), pipe_server(store, stop_flag, options.pipe, context),
                     asio::use_future);
  try {
    for (int i = 0; i < 2; ++i) {
      workers.emplace_back([&io] {
        platform::set_current_thread_name(kRuntimeThreadName);
        io.run();
      });
    }
  } catch (const std::system_error& e) {
    util::crash_log_line(kBootLog, fmt::format("建异步运行时失败：{}", e.what()));
    io.stop();
    for (auto& w : workers) w.join();
    stop_flag->store(true);
    return fail("建异步运行时失败", {e.what()});
  }
  Result<void> served;
  try {
    done.get();
  } catch (const std::exception& e) {
    util::crash_log_line(kBootLog, fmt::format("管道服务异常结束：{}", e.what()));
    served = fail("管道服务异常结束", {e.what()});
  } catch (...) {
    util::crash_log_line(kBootLog, "管道服务异常结束");
    served = fail("管道服务异常结束");
  }
  // Connections still being served are dropped with the runtime, which closes them.
  io.stop();
  for (auto& w : workers) w.join();
  // The updater ends its cycle where it is and leaves its records as a finished cycle would.
  stop_flag->store(true);
  if (!updater->wait(options.update_stop_wait)) {
    util::crash_log_line(kBootLog, fmt::format("更新线程 {} 毫秒内没停下，随进程结束",
                                               options.update_stop_wait.count()));
  }
  return served;
}

Result<void> run_console(const HostOptions& options) {
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::string line = console_banner(service_runtime_dir()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return run_host(stop_flag, options);
}

void service_main(const HostOptions& options) {
  log::install_panic_hook();
  log::write_boot_record(kServiceApp,
                         Json{{"mode", "service"},
                              {"service_home", (platform::machine_dir() / "service").string()},
                              {"version", kServiceVersion}},
                         JsonOrder::sorted);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto report_failure = [](const Error& e) {
    util::crash_log_line(kBootLog, fmt::format("service_main 失败（进程即将退出）：{}", e.full()));
    std::string line = fmt::format("zyvnet service: {}\n", e.full());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  auto registered = psvc::register_control_handler(
      kServiceName,
      [stop_flag](std::uint32_t control) { return service_control_handler(control, *stop_flag); });
  if (!registered) return report_failure(registered.error());
  psvc::ServiceStatus status;
  status.current_state = psvc::kStateRunning;
  if (auto r = psvc::set_status(status); !r) return report_failure(r.error());
  util::crash_log_line(kBootLog, "scm=Running");

  auto hosted = run_host(stop_flag, options);
  if (hosted) {
    util::crash_log_line(kBootLog, "run_host 正常返回（收到停服信号）");
  } else {
    util::crash_log_line(kBootLog, fmt::format("run_host 失败：{}", hosted.error().full()));
  }
  status.current_state = psvc::kStateStopped;
  if (auto r = psvc::set_status(status); !r) return report_failure(r.error());
  if (!hosted) report_failure(hosted.error());
}

Result<void> start_service_dispatcher(const HostOptions& options) {
  auto r = psvc::run_dispatcher(kServiceName, [&options] { service_main(options); });
  if (!r)
    return std::unexpected(
        r.error().context("向 SCM 注册服务入口失败（必须由服务控制管理器启动）"));
  return {};
}

int service_program_main(int argc, char** argv) {
  return service_program_main(argc, argv, HostOptions{});
}

int service_program_main(int argc, char** argv, const HostOptions& options) {
  net::keep_tls_state_at_exit();
  Result<void> r;
  if (argc > 1 && std::string_view(argv[1]) == "service") {
    // Before any thread exists, so that every thread leaves the controls to the dispatcher.
    if (psvc::started_by_service_manager()) psvc::block_control_signals();
    r = start_service_dispatcher(options);
  } else {
    r = run_console(options);
  }
  if (!r) {
    std::string line = "Error: " + r.error().full() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace zyv::service
