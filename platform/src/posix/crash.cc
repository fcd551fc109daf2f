/*
 * Catches the fatal signals, passes the first one to a registered handler and then lets the
 * process end as it would have without it. install_fatal_signal_handler does beforehand what a
 * signal handler must not do: load the unwinder, work out the UTC offset and allocate the
 * alternate stack. The handler can then build its text in a SafeBuf and write it through the safe_
 * functions, which work with fixed buffers and system calls. Alternate stacks belong to single
 * threads, so each further thread needs its own ensure_alt_signal_stack call. backtrace_text
 * allocates and is for ordinary code; safe_write_backtrace is its counterpart for handlers.
 */
#include "zyv/platform/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace zyv::platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

std::atomic<bool> g_installed{false};
FatalSignalHandler g_handler = nullptr;
// Entry i holds the earlier action of kFatalSignals[i]; both loops over the signals depend on this
// shared index.
struct sigaction g_previous[kSignalCount];
// Seconds east of UTC (3600 for UTC+1), read once at installation because localtime_r may not be
// called in a signal handler.
std::atomic<long> g_utc_offset_s{0};
// Only one thread records a fatal signal; a second one waits for the process to end.
std::atomic<bool> g_in_handler{false};

// The tail buffer of safe_cut_to_tail; used only under g_in_handler or before any handler.
char g_tail[128 * 1024];

void restore_previous() noexcept {
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
}

// Whether the signal must be raised again depends on si_code: a null dereference carries a
// positive code and faults again on return, while abort() sends its signal with a negative one,
// which would otherwise be lost. The raised signal stays blocked until this handler returns.
void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  // Done before anything else, so that a fault inside g_handler does not come back here.
  restore_previous();
  if (g_in_handler.exchange(true)) {
    // Another thread is recording its fault; it ends the process when done.
    for (;;) ::pause();
  }
  // Only these four signals fill in si_addr; for others, such as SIGABRT, the same bytes of
  // siginfo_t hold different facts.
  const void* addr = nullptr;
  if (info != nullptr && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE)) {
    addr = info->si_addr;
  }
  if (g_handler != nullptr) g_handler(sig, addr);
  errno = saved_errno;
  // A fault re-executes the faulting instruction under the restored handler; a raised or sent
  // signal is delivered again once this handler returns.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

struct AltStack {
  void* mem = nullptr;
  std::size_t size = 0;

  // The kernel must forget the stack before its memory is freed, or a later signal on this thread
  // would run on freed memory.
  ~AltStack() {
    if (mem == nullptr) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
    std::free(mem);
  }
};

thread_local AltStack t_alt_stack;

// Counts the continuation bytes (10xxxxxx) at the front, which belong to a character cut in two. A
// tail that begins with the last two bytes of a three-byte character gives 2.
std::size_t cut_utf8_start(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

// Can be called repeatedly: a thread that already has a stack keeps it. When allocation or
// registration fails the thread goes without, and its signals are handled on the ordinary stack.
void ensure_alt_signal_stack() {
  if (t_alt_stack.mem != nullptr) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp != nullptr &&
      (current.ss_flags & SS_DISABLE) == 0) {
    return;  // someone else already gave this thread one
  }
  const std::size_t size = 64 * 1024;
  void* mem = std::malloc(size);
  if (mem == nullptr) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  ss.ss_flags = 0;
  if (::sigaltstack(&ss, nullptr) != 0) {
    std::free(mem);
    return;
  }
  t_alt_stack.mem = mem;
  t_alt_stack.size = size;
}

// The first call wins; later ones return false and their handler is not used.
bool install_fatal_signal_handler(FatalSignalHandler handler) {
  if (g_installed.exchange(true)) return false;
  // backtrace() loads libgcc's unwinder on first use, which allocates: do that now.
  void* frames[4];
  (void)::backtrace(frames, 4);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) != nullptr) g_utc_offset_s = tm.tm_gmtoff;

  // Set before the sigaction calls, so that a signal arriving between them already finds the
  // handler.
  g_handler = handler;
  ensure_alt_signal_stack();
  struct sigaction sa {};
  sa.sa_sigaction = &on_fatal_signal;
  // SA_ONSTACK lets the handler run after a stack overflow, when the ordinary stack has no room
  // left; SA_SIGINFO supplies the fault address.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kFatalSignals[i], &sa, &g_previous[i]);
  return true;
}

const char* signal_name(int sig) noexcept {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

std::string backtrace_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> syms(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; the frames are then still numbered,
    // each with "?".
    std::string line = syms ? syms.get()[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the function name where there is one.
    auto open = line.find('(');
    // The search starts at the parenthesis so that a plus in the program's path is not taken for
    // the offset. In "app(+0x12)" the plus follows at once, there is no name to demangle and the
    // line stays as it is.
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> dem(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem.get() + line.substr(plus);
    }
    out += "  #";
    out += std::to_string(i);
    out += ' ';
    out += line;
    out += '\n';
  }
  return out;
}

void SafeBuf::add(const char* s) noexcept {
  if (s == nullptr) return;
  add(s, std::strlen(s));
}

// Text that does not fit is cut off silently, so len never passes the size of data.
void SafeBuf::add(const char* s, std::size_t n) noexcept {
  std::size_t room = sizeof(data) - len;
  if (n > room) n = room;
  std::memcpy(data + len, s, n);
  len += n;
}

void SafeBuf::add_u64(std::uint64_t v) noexcept { add_padded(v, 1); }

void SafeBuf::add_i64(std::int64_t v) noexcept {
  if (v < 0) {
    add("-", 1);
    // Negating the smallest value directly would overflow. Adding 1 first gives
    // 9223372036854775807 after negation, and the final unsigned 1 makes it 9223372036854775808.
    add_u64(static_cast<std::uint64_t>(-(v + 1)) + 1);
  } else {
    add_u64(static_cast<std::uint64_t>(v));
  }
}

void SafeBuf::add_hex(std::uintptr_t v) noexcept {
  static const char kHex[] = "0123456789abcdef";
  char tmp[2 * sizeof(std::uintptr_t)];
  int i = 0;
  do {
    tmp[i++] = kHex[v & 15];
    v >>= 4;
  } while (v != 0);
  add("0x", 2);
  while (i > 0) add(&tmp[--i], 1);
}

// Digits are produced lowest first and then added in reverse. The width is a minimum: 7 with width
// 3 gives "007", 1234 with width 2 stays "1234". It must not exceed the 24 bytes of tmp; a 64-bit
// value needs at most 20.
void SafeBuf::add_padded(std::uint64_t v, int width) noexcept {
  char tmp[24];
  int i = 0;
  do {
    tmp[i++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 || i < width);
  while (i > 0) add(&tmp[--i], 1);
}

void safe_local_time(SafeBuf& out) noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::int64_t secs = static_cast<std::int64_t>(ts.tv_sec) + g_utc_offset_s.load();
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division rounds toward zero, so a time before 1970 needs the day moved back: -1 second becomes
  // day -1, second 86399.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years run from March here, which puts the leap day last. Day 0 gives y 1969 and doy 306, hence
  // mp 10, d 1 and m 1; January and February belong to the next calendar year, so y becomes 1970.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  out.add_padded(static_cast<std::uint64_t>(y), 4);
  out.add("-");
  out.add_padded(static_cast<std::uint64_t>(m), 2);
  out.add("-");
  out.add_padded(static_cast<std::uint64_t>(d), 2);
  out.add(" ");
  out.add_padded(static_cast<std::uint64_t>(rem / 3600), 2);
  out.add(":");
  out.add_padded(static_cast<std::uint64_t>(rem / 60 % 60), 2);
  out.add(":");
  out.add_padded(static_cast<std::uint64_t>(rem % 60), 2);
  out.add(".");
  out.add_padded(static_cast<std::uint64_t>(ts.tv_nsec / 1000000), 3);
}

int safe_open_append(const char* path) noexcept {
  int fd;
  do {
    // Opened for reading too, because safe_cut_to_tail reads the tail back through the same
    // descriptor.
    fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Shrinks a file longer than `limit` to about its last `keep` bytes, at most the size of g_tail.
// `keep` must not exceed `limit`, or the start position could wrap below zero. A file of 300000
// bytes with keep 65536 is read from 234464.
void safe_cut_to_tail(int fd, std::size_t limit, std::size_t keep) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size <= limit) return;
  if (keep > sizeof(g_tail)) keep = sizeof(g_tail);
  std::size_t got = 0;
  const off_t from = static_cast<off_t>(size - keep);
  while (got < keep) {
    ssize_t n = ::pread(fd, g_tail + got, keep - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Nothing has been changed yet, so an incomplete read leaves the file whole.
  if (got != keep) return;
  std::size_t skip = cut_utf8_start(g_tail, got);
  if (::ftruncate(fd, 0) != 0) return;
  // The descriptor appends, so this write lands at the new start of the file.
  safe_write_all(fd, g_tail + skip, got - skip);
}

bool safe_write_all(int fd, const char* data, std::size_t len) noexcept {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

void safe_write_backtrace(int fd) noexcept {
  void* frames[64];
  // Relies on the unwinder having been loaded at installation. The names stay mangled, since
  // demangling allocates.
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
}

void safe_close(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

}  // namespace zyv::platform
