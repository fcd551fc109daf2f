// Records that must survive an unknown or unwritable data root or a dying process: the boot
// record and panics in the crash folder, the run flag, soft failures, and the set-once
// cell of the process's event log and shipper that the crash hooks read.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "log/event_log.h"
#include "log/shipper.h"
#include "util/json.h"
#include "zyv/error.h"

namespace zyv::log {

inline constexpr const char* kManagerVersion = "1.0.37";

// crash_log_line with the text redacted first: crash-folder lines often quote error texts and
// URLs, which can carry tokens.
bool crash_log_redacted(std::string_view file_name, std::string_view text);

// Appends one BootRecord {"app","argv","cwd","elevated","exe","extra","pid"} to boot.log, its
// objects in `order`.
void write_boot_record(std::string_view app, const Json& extra, JsonOrder order);

// run.flag in `folder`: "pid={} ts={}". Its presence at start means the previous process did
// not reach its clean shutdown.
void run_flag_set(const std::filesystem::path& folder);
// The flag's trimmed content when there was one; the flag is removed.
std::optional<std::string> run_flag_take(const std::filesystem::path& folder);
// Removes the flag (clean shutdown).
void run_flag_clear(const std::filesystem::path& folder);

struct GlobalLog {
  EventLogPtr event_log;
  LogShipperPtr shipper;
};

// One set-once cell: the first value stays, later ones are dropped. Read without locks.
// It is process-wide by nature: a fatal signal or std::terminate cannot be handed a context,
// yet the panic hook writes the "panic" event and uploads it from here, and so do soft
// failures and the C bridge's runtime (whose diagnostics start before any core exists).
// Everything else writes to its owner's log: the core state's, the service host's, or the one
// its context carries.
void install_global_log(EventLogPtr event_log, LogShipperPtr shipper);
const GlobalLog* global_log();
// The same cell without a shipper (processes and tests that never upload), and its event log.
void set_global_event_log(EventLogPtr event_log);
EventLogPtr global_event_log();

// Records uncaught exceptions (std::terminate) and fatal signals in panic.log; the terminate
// path also writes the error event "panic" and uploads it at once; then the process ends.
// Idempotent.
void install_panic_hook();
bool panic_hook_installed();

// A panic with a message and the place it was raised. With the hook installed it is recorded
// and ends the process; without it, it is thrown as PanicError (handlers that catch panics
// then see it).
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Records a panic as the hook does (panic.log with a backtrace, the error event "panic", the
// urgent upload) and returns: for a failure that ends only one body or thread while the
// process goes on. Works with or without the hook installed.
void record_panic(std::string_view message,
                  std::source_location where = std::source_location::current());
// The same for the exception being handled; call it inside a catch block.
void record_current_exception();

// Marks the current thread as running a call that answers its own faults (a front-end
// bridge call): while a scope lives, panic() records the panic as always and then throws
// PanicError to the call's fault capture instead of ending the process. Scopes nest.
class PanicReturnsScope {
 public:
  PanicReturnsScope();
  ~PanicReturnsScope();
  PanicReturnsScope(const PanicReturnsScope&) = delete;
  PanicReturnsScope& operator=(const PanicReturnsScope&) = delete;
};
bool panic_returns_on_this_thread();

// Called first by every panic(), on the panicking thread, with its message. Installing one
// answers the observer it replaced, which the new one is expected to call in turn.
using PanicObserver = void (*)(std::string_view message);
PanicObserver set_panic_observer(PanicObserver observer);

class PanicError : public std::runtime_error {
 public:
  PanicError(std::string message, std::source_location where)
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

struct PanicUploadWaits {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds second{2000};
};

// Up to three passes, waiting between them, until one ships something. Failures discarded.
void panic_urgent_upload(const LogShipper& shipper, PanicUploadWaits waits = {});

// Records a non-fatal failure: a "soft_fail" debug event when the process-wide event log is
// set, else an encrypted line in soft_fail.log in the ZYV folder of the temporary folder.
// True when there was nothing to record.
bool soft_fail(std::string_view place, std::string_view description,
               const std::optional<Error>& error);

template <class T>
bool soft_fail(std::string_view place, std::string_view description, const Result<T>& result) {
  if (result) return true;
  return soft_fail(place, description, std::optional<Error>(result.error()));
}

// The folder of soft_fail.log.
std::filesystem::path soft_fail_dir();

}  // namespace zyv::log
