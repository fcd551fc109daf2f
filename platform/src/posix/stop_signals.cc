/*
 * Turns SIGTERM, SIGINT and SIGHUP into events on a non-blocking descriptor, which the reader
 * drains down to the last signal queued.
 */
#include "zyv/platform/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace zyv::platform {

std::optional<int> open_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Blocking comes first: an unblocked signal would take its default action instead of waiting for
  // the signalfd.
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return std::nullopt;
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return fd;
}

std::optional<int> read_stop_signal(int fd) {
  std::optional<int> last;
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t n = ::read(fd, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return last;
    last = static_cast<int>(info.ssi_signo);
  }
}

}  // namespace zyv::platform
