// Fatal-error plumbing: fatal-signal handlers on an alternate stack, backtraces and the
// async-signal-safe building blocks that a handler may use to leave a record behind.
//
// Everything marked "async-signal-safe" allocates nothing, takes no lock and calls only
// functions that POSIX allows in a signal handler (plus glibc's backtrace, which is loaded
// ahead of time by install_fatal_signal_handler so that it does not allocate when it runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zyv::platform {

// Called on the alternate stack of the faulting thread with the signal number and the fault
// address (nullptr when there is none). Before it runs, the dispositions that were in place
// before install_fatal_signal_handler are restored; when it returns, the signal is raised
// again, so the previous handler (or the default action: core dump / abort) follows.
using FatalSignalHandler = void (*)(int sig, const void* fault_addr) noexcept;

// Installs `handler` for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT and gives the calling
// thread an alternate signal stack. Only the first call has an effect; returns true then.
bool install_fatal_signal_handler(FatalSignalHandler handler);

// Gives the calling thread its own alternate signal stack, released when the thread ends.
// Threads that want a stack overflow recorded call it once (naming a thread does it).
void ensure_alt_signal_stack();

// "SIGSEGV", "SIGBUS", ... ("signal" for others). Async-signal-safe.
const char* signal_name(int sig) noexcept;

// A backtrace of the calling thread as text, one frame per line (not for signal handlers).
std::string backtrace_text();

// --- async-signal-safe building blocks ------------------------------------------------------

// A fixed-size text buffer; what does not fit is dropped.
struct SafeBuf {
  char data[2048];
  std::size_t len = 0;

  void add(const char* s) noexcept;
  void add(const char* s, std::size_t n) noexcept;
  void add_u64(std::uint64_t v) noexcept;
  void add_i64(std::int64_t v) noexcept;
  void add_hex(std::uintptr_t v) noexcept;  // "0x..."
  void add_padded(std::uint64_t v, int width) noexcept;
};

// Appends the local time as "%Y-%m-%d %H:%M:%S.mmm". Uses the UTC offset captured by
// install_fatal_signal_handler (a daylight-saving change during the run is not seen).
void safe_local_time(SafeBuf& out) noexcept;

// Opens `path` for reading and appending (created with mode 0644 when missing); -1 on failure.
int safe_open_append(const char* path) noexcept;

// When the open file is larger than `limit` bytes, keeps only its last `keep` bytes (moved
// forward to the next UTF-8 character start). `keep` is at most 128 KiB.
void safe_cut_to_tail(int fd, std::size_t limit, std::size_t keep) noexcept;

// Writes everything, retrying on EINTR; false on any other error.
bool safe_write_all(int fd, const char* data, std::size_t len) noexcept;

// Writes the calling thread's backtrace to `fd`, one frame per line.
void safe_write_backtrace(int fd) noexcept;

void safe_close(int fd) noexcept;

}  // namespace zyv::platform
