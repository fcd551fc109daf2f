// The window's control of the background service, in one object: the waits of its operations,
// the elevator decision and its probe, the take-over's hooks, the record of the running or last
// service replacement, the one alignment at a time, the preparation's thread, the lock that
// serialises install, replacement and removal, and the service state the window last reported.
// The core API owns the product's one context, with the defaults (api::service_control); tests
// construct their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "log/event_log.h"
#include "store/store.h"

namespace zyv::service {

// The waits of the service operations. The defaults hold the product's values; tests pass
// shorter ones in-process.
struct ServiceWaits {
  int pipe_attempts = 6;
  std::chrono::milliseconds pipe_retry{600};
  // Connecting and the reply of one socket request together.
  std::chrono::milliseconds pipe_request_limit{10'000};
  std::chrono::milliseconds elevated_poll{250};
  std::chrono::milliseconds elevated_limit{180'000};
  // Output of the elevated launcher kept beyond this is read and dropped.
  std::size_t elevated_output_limit = 1u << 20;
  int install_checks = 30;
  std::chrono::milliseconds install_check_gap{700};
  // The pause after stopping the service before its files are replaced.
  std::chrono::milliseconds swap_stop_pause{2000};
  int swap_checks = 43;
  std::chrono::milliseconds swap_check_gap{700};
  int uninstall_checks = 20;
  std::chrono::milliseconds uninstall_check_gap{500};
};

// How scripts get full rights.
struct Elevator {
  enum class Kind { direct, pkexec, sudo };
  Kind kind = Kind::direct;
  std::string program;  // "/bin/sh", the pkexec found on PATH, or "sudo"
  bool operator==(const Elevator&) const = default;
};

// The running or last service replacement.
struct ServiceSyncStatus {
  std::string state;  // "", "running", "ok" or "failed"
  std::string detail;
  std::uint64_t updated_at = 0;
  std::uint64_t started_at = 0;  // 0 = never
};

// Calls of the take-over that tests replace; unset members do nothing.
struct TakeoverHooks {
  // write_activity is write_service_activity; start_selfcheck stays unset (the core API, which
  // owns the self-check, binds it in the product's context).
  TakeoverHooks();
  // The service's activity record in the store's state folder (phase, detail).
  std::function<void(const store::Store&, std::string_view, std::string_view)> write_activity;
  // The core's self-check, started in the background with a reason tag.
  std::function<void(std::string_view)> start_selfcheck;
};

// The module's own bookkeeping; only its functions touch these.
namespace detail {

// One alignment at a time: a second caller waits for the running one and shares its answer.
struct Alignment {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  std::uint64_t round = 0;
  std::string answer;
};

// The preparation's one thread at a time; `running` is cleared by the thread as its last step.
struct Preparation {
  std::atomic<bool> running{false};
  std::mutex mu;  // guards `thread`
  std::thread thread;
};

}  // namespace detail

class ControlContext {
 public:
  explicit ControlContext(ServiceWaits waits = {}, TakeoverHooks hooks = {});
  // Waits for a preparation still under way.
  ~ControlContext();
  ControlContext(const ControlContext&) = delete;
  ControlContext& operator=(const ControlContext&) = delete;

  // Set before the first operation, then left alone.
  ServiceWaits waits;
  TakeoverHooks hooks;

  // The event log the operations' records go to (none: not kept). The core API hands its
  // context the log of each core it opens.
  log::EventLogPtr event_log() const;
  void set_event_log(log::EventLogPtr log);

  // decide_elevator for this process's rights and display, on the context's first use
  // (concurrent first users wait for it).
  Elevator elevator();
  // Replaces the "elevated?" probe of elevator() (unset: whether this process has full
  // rights) and forgets the decided value.
  void set_elevation_probe(std::function<bool()> is_root);

  ServiceSyncStatus sync_status() const;
  // The state and detail, stamped now; a "running" state (or the first one) also starts a round.
  void set_sync_status(std::string_view state, std::string_view detail);

  // True while a preparation thread runs.
  bool preparing() const { return preparation.running.load(); }

  // The main facts of the window's service state report as last seen (the report writes an
  // event whenever they change): true when `digest` differs from the last one, which it
  // replaces.
  bool service_state_changed(const std::string& digest);

  // Held by service_install, service_swap_files and service_uninstall for their whole run:
  // they share the deployed folder and the elevated runner's fixed files.
  std::mutex operation_mutex;

  detail::Alignment alignment;
  detail::Preparation preparation;

 private:
  std::mutex elevator_mu_;
  std::optional<Elevator> elevator_;
  std::function<bool()> is_root_;

  mutable std::mutex sync_mu_;
  ServiceSyncStatus sync_;

  std::mutex state_mu_;
  std::optional<std::string> state_digest_;

  mutable std::mutex log_mu_;
  log::EventLogPtr event_log_;
};

}  // namespace zyv::service
