/*
 * Runs a service body on its own thread while the calling thread turns signals into control codes,
 * and reports state to the service manager by datagram. run_dispatcher blocks the signals, claims
 * the process-wide slot, starts the thread and polls two descriptors: one for signals, one the
 * thread writes when the body returns. A handler can be registered only while that slot is held
 * under the same name, so registration belongs inside the running body.
 */
#include "zyv/platform/service_control.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "zyv/platform/env.h"
#include "zyv/platform/thread.h"
#include "zyv/platform/unique_fd.h"

namespace zyv::platform::service {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// control_for_signal needs a case for each of these; a signal listed here without one would be
// blocked, read and dropped.
const int kControlSignals[] = {SIGTERM, SIGINT, SIGPWR, SIGUSR1, SIGHUP};

sigset_t control_set() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int s : kControlSignals) ::sigaddset(&set, s);
  return set;
}

// The one dispatcher of the process and the handler its service registered.
struct Slot {
  std::mutex mu;
  std::string name;  // empty: no dispatcher runs
  ControlHandler handler;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

bool started_by_service_manager() {
  // Either variable is enough, so a manager that sets just one of them still counts.
  return env_var("NOTIFY_SOCKET").has_value() || env_var("INVOCATION_ID").has_value();
}

std::optional<std::uint32_t> control_for_signal(int signo) {
  switch (signo) {
    case SIGTERM:
    case SIGINT:
      return kControlStop;
    case SIGPWR:
      return kControlShutdown;
    case SIGUSR1:
      return kControlInterrogate;
    case SIGHUP:
      return kControlParamChange;
    default:
      return std::nullopt;
  }
}

// The mask belongs to the calling thread and is inherited by threads it creates later. Call this
// before starting others, or a SIGTERM could reach a thread that has it unblocked and end the
// process.
void block_control_signals() {
  sigset_t set = control_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<void> run_dispatcher(std::string_view service_name, ServiceMain service_main) {
  if (!started_by_service_manager()) {
    return fail("进程不是由服务管理器启动的（NOTIFY_SOCKET 与 INVOCATION_ID 均未设置）");
  }
  block_control_signals();
  sigset_t set = control_set();
  UniqueFd sfd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (sfd.get() < 0) return fail("创建信号描述符失败", {errno_text(errno)});
  UniqueFd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (done.get() < 0) return fail("创建事件描述符失败", {errno_text(errno)});
  {
    std::lock_guard lock(slot().mu);
    // The name doubles as the busy flag, checked and set under one lock, so two callers cannot
    // both become the dispatcher.
    if (!slot().name.empty()) return fail("服务分派器已在运行");
    slot().name = std::string(service_name);
    slot().handler = nullptr;
  }
  auto clear_slot = [] {
    std::lock_guard lock(slot().mu);
    slot().name.clear();
    slot().handler = nullptr;
  };

  std::thread worker;
  try {
    int done_fd = done.get();
    worker = std::thread([service_main = std::move(service_main), done_fd] {
      // Named, so that it is not taken for one of the service's own threads, which an unnamed
      // thread would be by the program's name it carries.
      set_current_thread_name("service_main");
      service_main();
      // Makes the eventfd readable, which ends the poll loop. The raw descriptor stays valid
      // because the thread is joined before done is closed.
      std::uint64_t one = 1;
      while (::write(done_fd, &one, sizeof one) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::system_error& e) {
    clear_slot();
    return fail("创建服务线程失败", {e.what()});
  }

  for (;;) {
    pollfd fds[2] = {{sfd.get(), POLLIN, 0}, {done.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // nothing sensible left to wait on; the service thread still ends the run
    }
    // Checked before the signals: once the body has returned, signals still queued are not passed
    // on.
    if (fds[1].revents & POLLIN) break;
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    // One wake-up may stand for several queued signals, so read until the non-blocking descriptor
    // is empty.
    while (::read(sfd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      auto control = control_for_signal(static_cast<int>(info.ssi_signo));
      if (!control) continue;
      // Copied under the lock but called outside it, so a handler may itself call
      // register_control_handler without deadlock.
      ControlHandler handler;
      {
        std::lock_guard lock(slot().mu);
        handler = slot().handler;
      }
      if (handler) handler(*control);
    }
  }
  worker.join();
  clear_slot();
  return {};
}

Result<void> register_control_handler(std::string_view service_name, ControlHandler handler) {
  std::lock_guard lock(slot().mu);
  if (slot().name.empty() || slot().name != service_name) {
    return fail(fmt::format("没有运行中的服务 {}", service_name));
  }
  slot().handler = std::move(handler);
  return {};
}

Result<void> set_status(const ServiceStatus& status) {
  auto socket_name = env_var("NOTIFY_SOCKET");
  if (!socket_name || socket_name->empty()) return {};
  if (status.current_state == kStateRunning) {
    return notify(*socket_name, fmt::format("READY=1\nMAINPID={}\n", ::getpid()));
  }
  if (status.current_state == kStateStopped) return notify(*socket_name, "STOPPING=1\n");
  // Other states send nothing and count as success.
  return {};
}

Result<void> notify(std::string_view socket_name, std::string_view text) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly shorter than sun_path, which leaves room for the terminating NUL of a file path.
  if (socket_name.empty() || socket_name.size() >= sizeof addr.sun_path) {
    return fail("通知服务管理器失败", {"NOTIFY_SOCKET 地址无效"});
  }
  if (socket_name[0] != '/' && socket_name[0] != '@') {
    return fail("通知服务管理器失败", {"NOTIFY_SOCKET 地址无效"});
  }
  std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  // A path counts its NUL, an abstract name does not: with sun_path at offset 2, "/run/x" gives 2
  // + 6 + 1 = 9 and "@x" gives 2 + 2 = 4.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
  if (socket_name[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract address: no file, no terminating NUL counted
  } else {
    len += 1;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("通知服务管理器失败", {errno_text(errno)});
  ssize_t n;
  do {
    n = ::sendto(fd.get(), text.data(), text.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail("通知服务管理器失败", {errno_text(errno)});
  return {};
}

}  // namespace zyv::platform::service
