/*
 * Turns panics, uncaught exceptions and fatal signals into panic.log records, and keeps the boot
 * record, the run flag and soft-failure lines. panic() and std::terminate meet in run_panic_hook,
 * which records and then aborts; a fatal signal takes its own path, which relies on a log path
 * prepared in advance. The paths share g_terminating, so that the abort which ends a recorded
 * panic is not recorded again. The event log and the shipper come from g_global_log, so a panic
 * before install_global_log reaches panic.log only.
 */
#include "log/crash.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/redact.h"
#include "util/clock.h"
#include "util/crash_log.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/crash.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/system.h"
#include "zyv/platform/text.h"
#include "zyv/platform/thread.h"

namespace zyv::log {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunFlag = "run.flag";

// Once published, the cell is neither replaced nor freed, so a pointer from global_log() stays
// valid for the rest of the process.
std::atomic<const GlobalLog*> g_global_log{nullptr};

std::once_flag g_hook_once;
std::atomic<PanicObserver> g_panic_observer{nullptr};
// A depth, not a flag: the end of an inner scope leaves the outer one in force. Being per thread,
// it does not change how a panic on another thread ends.
thread_local int t_panic_returns = 0;
std::atomic<bool> g_hook_installed{false};
std::terminate_handler g_previous_terminate = nullptr;
// Set once the terminate path runs: its own abort() must not be recorded a second time.
std::atomic<bool> g_terminating{false};
// panic.log's path for the signal path, fixed when the hook is installed.
char g_panic_log_path[4096];

std::string thread_text() { return platform::current_thread_name().value_or("unnamed"); }

std::string location_text(const std::source_location& w) {
  return fmt::format("{}:{}:{}", w.file_name(), w.line(), w.column());
}

// Message and location of the exception being handled in the terminate handler.
void describe_current_exception(std::string& message, std::string& location) {
  // These defaults stay when no exception is active or none of the typed clauses matches. The
  // location stays "unknown" for everything but PanicError, the one type here that carries its
  // place.
  message = "非字符串 panic";
  location = "unknown:0:0";
  std::exception_ptr ep = std::current_exception();
  if (!ep) return;
  try {
    // Rethrowing is how the stored exception's type is found. PanicError must be caught before
    // std::exception, its base, or its location would be lost.
    std::rethrow_exception(ep);
  } catch (const PanicError& e) {
    message = e.what();
    location = location_text(e.where());
  } catch (const std::exception& e) {
    message = e.what();
  } catch (const std::string& s) {
    message = s;
  } catch (const char* s) {
    // Assigning a null char pointer to a std::string is undefined, and a thrown pointer may be
    // null.
    message = s != nullptr ? s : "非字符串 panic";
  } catch (...) {
  }
}

// Records a panic in panic.log, reports and uploads it. Runs on the panicking thread, outside
// any signal handler.
void record_panic_text(const std::string& message, const std::string& location) {
  const std::string thread = thread_text();
  // panic.log is written before the event log and the upload, so the record does not depend on
  // either of them.
  crash_log_redacted("panic.log",
                     fmt::format("panic v{} pid={} thread={} at={} :: {}", kManagerVersion,
                                 platform::process_id(), thread, location, message));
  crash_log_redacted("panic.log", "backtrace:\n" + platform::backtrace_text());
  if (const GlobalLog* g = global_log(); g != nullptr && g->event_log) {
    try {
      g->event_log->error("panic", fmt::format("{} @ {} thread={}", message, location, thread));
      // This holds the panicking thread: with the default waits, up to 1000 ms + 2000 ms = 3 s of
      // sleep on top of three ship() calls.
      if (g->shipper) panic_urgent_upload(*g->shipper);
    } catch (...) {
      // A failure of the report itself must not reach the caller (or stop an ending).
    }
  }
}

// Records a panic, then ends the process.
[[noreturn]] void run_panic_hook(const std::string& message, const std::string& location,
                                 bool call_previous) {
  // Must come before anything that can raise a signal: on_fatal_signal returns at once while this
  // is set, including for the SIGABRT of the abort() below.
  g_terminating.store(true);
  record_panic_text(message, location);
  // Only the terminate path passes true. A previous handler that returns or throws still ends in
  // abort() below, which keeps the [[noreturn]] promise.
  if (call_previous && g_previous_terminate != nullptr) {
    try {
      g_previous_terminate();
    } catch (...) {
    }
  }
  std::abort();
}

void on_terminate() {
  static std::atomic<bool> entered{false};
  if (entered.exchange(true)) std::abort();  // terminate inside the hook
  std::string message, location;
  describe_current_exception(message, location);
  run_panic_hook(message, location, true);
}

// The signal path: only async-signal-safe calls.
void on_fatal_signal(int sig, const void* addr) noexcept {
  if (g_terminating.load()) return;  // the terminate path's own abort()
  // The path is empty when install_panic_hook found it too long for the buffer; signals then leave
  // no record.
  if (g_panic_log_path[0] == '\0') return;
  int fd = platform::safe_open_append(g_panic_log_path);
  if (fd < 0) return;
  platform::safe_cut_to_tail(fd, util::kCrashLogMax, util::kCrashLogKeep);
  platform::SafeBuf line;
  platform::safe_local_time(line);
  line.add(" panic v");
  line.add(kManagerVersion);
  line.add(" pid=");
  line.add_i64(platform::process_id());
  line.add(" thread=");
  const char* name = platform::current_thread_name_raw();
  line.add(name != nullptr ? name : "unnamed");
  line.add(" at=unknown:0:0 :: fatal signal ");
  line.add(platform::signal_name(sig));
  line.add(" (");
  line.add_i64(sig);
  line.add(")");
  // A null address adds nothing, so a line without "addr=" can also stand for a fault at address
  // zero.
  if (addr != nullptr) {
    line.add(" addr=");
    line.add_hex(reinterpret_cast<std::uintptr_t>(addr));
  }
  line.add("\n");
  // The same buffer goes on to hold the backtrace heading, so both lines leave in one write before
  // the frames go straight to the descriptor.
  platform::safe_local_time(line);
  line.add(" backtrace:\n");
  platform::safe_write_all(fd, line.data, line.len);
  platform::safe_write_backtrace(fd);
  platform::safe_close(fd);
}

}  // namespace

bool crash_log_redacted(std::string_view file_name, std::string_view text) {
  return util::crash_log_line(file_name, redact(text));
}

void write_boot_record(std::string_view app, const Json& extra, JsonOrder order) {
  Json rec = Json::object();
  rec["app"] = app;
  rec["argv"] = platform::process_args();
  // A failed lookup gives an empty string, so the record keeps the same keys in every case.
  rec["cwd"] = platform::current_dir().value_or("");
  rec["elevated"] = platform::is_elevated();
  rec["exe"] = platform::current_exe_path().value_or("");
  rec["extra"] = extra;
  rec["pid"] = platform::process_id();
  crash_log_redacted("boot.log", util::dump_compact(rec, order));
}

// Failures are dropped; run_flag_take then finds nothing at the next start, as after a clean
// shutdown.
void run_flag_set(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const auto ts = util::unix_now();
  (void)platform::write_file_bytes(folder / kRunFlag,
                                   fmt::format("pid={} ts={}", platform::process_id(), ts));
}

// Call it before run_flag_set at start, or the process takes its own flag. Removal makes each flag
// count once.
std::optional<std::string> run_flag_take(const fs::path& folder) {
  auto text = util::read_file(folder / kRunFlag);
  if (!text) return std::nullopt;
  std::error_code ec;
  fs::remove(folder / kRunFlag, ec);
  return platform::trim_unicode(*text);
}

void run_flag_clear(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / kRunFlag, ec);
}

void install_global_log(EventLogPtr event_log, LogShipperPtr shipper) {
  auto* cell = new GlobalLog{std::move(event_log), std::move(shipper)};
  const GlobalLog* expected = nullptr;
  // The exchange succeeds only while the cell is still null. A losing call deletes its own cell,
  // which releases the two pointers it was given.
  if (!g_global_log.compare_exchange_strong(expected, cell)) delete cell;
}

const GlobalLog* global_log() { return g_global_log.load(std::memory_order_acquire); }

// This uses up the single slot: a later install_global_log with a shipper is dropped, and panics
// are then not uploaded.
void set_global_event_log(EventLogPtr event_log) {
  install_global_log(std::move(event_log), nullptr);
}

EventLogPtr global_event_log() {
  const GlobalLog* g = global_log();
  return g != nullptr ? g->event_log : nullptr;
}

PanicReturnsScope::PanicReturnsScope() { ++t_panic_returns; }
PanicReturnsScope::~PanicReturnsScope() { --t_panic_returns; }
bool panic_returns_on_this_thread() { return t_panic_returns > 0; }

PanicObserver set_panic_observer(PanicObserver observer) {
  return g_panic_observer.exchange(observer);
}

void install_panic_hook() {
  std::call_once(g_hook_once, [] {
    const fs::path p = util::crash_dir() / "panic.log";
    const std::string s = p.string();
    // The strict comparison leaves room for the terminating zero: 4095 characters fill the buffer,
    // 4096 leave it empty.
    if (s.size() < sizeof g_panic_log_path) {
      std::memcpy(g_panic_log_path, s.c_str(), s.size() + 1);
    }
    std::error_code ec;
    // The folder is made here because the signal path only opens the file. Path and folder are
    // ready before either handler is installed.
    fs::create_directories(p.parent_path(), ec);
    g_previous_terminate = std::set_terminate(&on_terminate);
    platform::install_fatal_signal_handler(&on_fatal_signal);
    // From here on, panic() outside a PanicReturnsScope ends the process instead of throwing.
    g_hook_installed.store(true);
  });
}

bool panic_hook_installed() { return g_hook_installed.load(); }

void panic(std::string message, std::source_location where) {
  if (PanicObserver observer = g_panic_observer.load()) observer(message);
  // The scope is tested before the hook, so inside one the panic is recorded and thrown whether or
  // not the hook is installed. Outside a scope and without the hook, it is thrown unrecorded.
  if (t_panic_returns > 0) {
    record_panic_text(message, location_text(where));
    throw PanicError(std::move(message), where);
  }
  if (!panic_hook_installed()) throw PanicError(std::move(message), where);
  run_panic_hook(message, location_text(where), false);
}

void record_panic(std::string_view message, std::source_location where) {
  record_panic_text(std::string(message), location_text(where));
}

void record_current_exception() {
  std::string message, location;
  describe_current_exception(message, location);
  record_panic_text(message, location);
}

void panic_urgent_upload(const LogShipper& shipper, PanicUploadWaits waits) {
  // A pass that succeeds but ships zero items counts as not shipped, so it leads to the next wait
  // just as an error does.
  auto shipped = [&] {
    auto r = shipper.ship();
    return r && *r > 0;
  };
  if (shipped()) return;
  std::this_thread::sleep_for(waits.first);
  if (shipped()) return;
  std::this_thread::sleep_for(waits.second);
  (void)shipped();
}

fs::path soft_fail_dir() { return platform::temp_dir() / "ZYV"; }

bool soft_fail(std::string_view place, std::string_view description,
               const std::optional<Error>& error) {
  if (!error) return true;
  try {
    // The event log and the file are alternatives: with a log set, the function returns before the
    // file is touched.
    if (EventLogPtr log = global_event_log()) {
      log->event(place, "soft_fail", Json{{"what", description}, {"err", error->full()}}, "debug");
      return false;
    }
    const std::string line = fmt::format(
        "{} [{}] {}: {}", local_time_text(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S"),
        place, description, error->full());
    append_log_line(soft_fail_dir(), "soft_fail.log", line);
  } catch (...) {
  }
  return false;
}

}  // namespace zyv::log
