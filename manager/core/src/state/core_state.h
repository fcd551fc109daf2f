// The process-wide core handle: the opened Store, the library's event log and log shipper,
// the cached catalogue, the install job's flag, progress and outcome, the manager update and
// the last UDP self-test, behind one mutex; beside them the data-root move and what the
// opener keeps with the handle.
//
// Rules for every user: take a reference to the handle from the slot (core_slot_get), then lock
// the state only to copy out or write in; network and large-file work runs on copies (the
// Store, the shared event log, the catalogue), never under the lock. Lock order: the slot's
// mutex is released before the state mutex is taken.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "catalogue/app_info.h"
#include "catalogue/catalogue.h"
#include "download/context.h"
#include "log/event_log.h"
#include "log/shipper.h"
#include "records/records.h"
#include "state/manager_update.h"
#include "state/varo_result.h"
#include "store/gpu_precision.h"
#include "store/store.h"
#include "store/volumes.h"
#include "util/json.h"

namespace zyv::state {

inline constexpr const char* kCoreAppName = log::kManagerLogApp;
// What a call that needs the core in the slot shows the user when there is none.
inline constexpr const char* kCoreNotInitialised = "ZYV 核心尚未初始化";

// A storage report as the desktop was last given it, and when it was measured.
struct StorageReport {
  Json value;
  std::chrono::steady_clock::time_point at;
};

// The tracker's ban answer and the Unix time it was asked at.
struct BanAnswer {
  std::int64_t asked_at = 0;
  std::string reason;
};

struct CoreState {
  store::Store store;
  log::EventLogPtr event_log;
  log::LogShipperPtr log_shipper;
  std::optional<catalogue::Catalogue> catalogue;
  std::vector<catalogue::AppInfo> apps;
  bool installing = false;
  // The post-update clean-up is deleting the download and staging folders: no job may start.
  bool post_update_running = false;
  std::optional<records::InstallProgress> progress;
  std::optional<records::InstallOutcome> outcome;
  std::vector<std::string> manual_models;
  std::vector<records::ManualModelInfo> manual_model_infos;
  ManagerUpdateStatus manager_update;
  std::optional<ManagerUpdatePlan> update_plan;
  // The SHA-256 of the staged plan's program, taken when it was staged and checked again
  // right before it starts.
  std::string update_exe_sha256;
  // A manager download is in flight: set before its status turns "downloading", cleared
  // when it ends, so that a second one is refused.
  bool manager_update_busy = false;
  // The desktop's last UDP self-test, absent until one finished.
  std::optional<VaroResult> last_udp_check;
  // The desktop's last storage report, reused for a short while, and the clock its age is read
  // on (steady_clock when empty).
  std::optional<StorageReport> storage_report;
  std::function<std::chrono::steady_clock::time_point()> storage_clock;
  // How long the precision advice's GPU query may take.
  store::GpuQueryTimings gpu_query;
  // The limits of the applications' status queries and the service state's manager check.
  app::Settings app_status;
  // The tracker's last answer on this store's device (empty: not banned), reused for a while.
  std::optional<BanAnswer> ban_answer;
};

// The data-root move's progress as the window polls it. `reserved` is set together with the
// running check, so two requests that overlap while the first one still measures cannot both
// start a copy.
struct MoveProgress {
  std::string target;
  std::string current;
  std::string error;
  std::uint64_t copied = 0;
  std::uint64_t total = 0;
  std::uint64_t failed = 0;
  bool running = false;
  bool done = false;
  bool ok = false;
  bool reserved = false;
};

// The handle's data-root move: its progress behind a lock of its own (the copy reports every
// file without taking the state lock) and the thread that copies, which the move owns. A new
// copy joins the one before it (it has ended: a copy starts only once none runs), and the
// move's end waits for a copy still running. The copy works on this object and on what it was
// given, never on the handle, so the handle's end can wait for it.
class DataRootMove {
 public:
  DataRootMove() = default;
  DataRootMove(const DataRootMove&) = delete;
  DataRootMove& operator=(const DataRootMove&) = delete;
  ~DataRootMove();

  // Runs `f` with the progress locked; returns what `f` returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(progress_);
  }

  // Runs `copy` on the move's thread; throws what starting a thread throws.
  void start(std::function<void()> copy);

 private:
  std::mutex mu_;
  MoveProgress progress_;
  std::mutex thread_mu_;
  std::thread thread_;
};

// One CoreState behind one mutex, and the download module's state beside it (it has locks of
// its own and is never touched under the state mutex). std::mutex does not poison: an
// exception that leaves a locked scope unlocks it, and later locking works as before.
class CoreHandle {
 public:
  // `opener_data`: what the module that opens the core keeps with it for the handle's life, of
  // a type this module does not know (the API's services); fixed here, so reading it needs no
  // lock.
  explicit CoreHandle(CoreState state, download::SteadyClock clock = {}, std::any opener_data = {})
      : state_(std::move(state)),
        downloads_(std::move(clock)),
        opener_data_(std::move(opener_data)) {}
  CoreHandle(const CoreHandle&) = delete;
  CoreHandle& operator=(const CoreHandle&) = delete;

  // Runs `f` with the state locked; returns what `f` returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(state_);
  }

  // Runs `f` only when the lock is free right now; false when it was held elsewhere.
  template <class F>
  bool try_with(F&& f) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::forward<F>(f)(state_);
    return true;
  }

  // The engine configuration, destination locks, speed meters, progress-file throttle and
  // batch progress of everything that downloads through this handle.
  download::DownloadContext& downloads() { return downloads_; }

  // The other data roots on this machine, as the installs through this handle look for copies
  // in them: found once for the store's data root, found again once it is another (it has a
  // lock of its own: the look at the volumes runs outside the state mutex).
  store::OtherDataRoots& other_roots() { return other_roots_; }

  // What is started or said at most once for the life of the handle (a program holds one
  // handle for its whole run): the log ship loop, the MCP notice.
  struct Once {
    std::atomic<bool> ship_loop{false};
    std::atomic<bool> mcp_notice{false};
  };
  Once& once() { return once_; }

  const std::any& opener_data() const { return opener_data_; }

  // The move of this core's data root to another drive. In the product the handle stays in the
  // process slot to the end: a window closed during a copy ends it with the process, and since
  // the new root is named in location.json only once the copy ended, the next start runs on
  // the old root.
  DataRootMove& data_root_move() { return move_; }

 private:
  std::mutex mu_;
  CoreState state_;
  download::DownloadContext downloads_;
  store::OtherDataRoots other_roots_;
  Once once_;
  const std::any opener_data_;
  // Last, so that it ends first: a copy still running is waited for before anything else goes.
  DataRootMove move_;
};

using CoreHandlePtr = std::shared_ptr<CoreHandle>;

// The upload URL as every request of the core leaves: host resolved (an error ends the pass),
// then the cache-busting parameter.
Result<std::string> prepare_upload_url(const std::string& url);

struct CoreStateOptions {
  // Overrides of the shipper (tests pass the intake double's key). prepare_url unset: the
  // core's own form (prepare_upload_url).
  log::ShipperOptions shipper;
  // The applications' status queries (tests shorten the process-scan reuse).
  app::Settings app_status;
};

// A fresh state around an opened store: event log and shipper for its logs folder (the
// shipper's endpoint is the "log_endpoint" setting, else the built-in one), everything else
// empty.
CoreState core_state_new(store::Store store, CoreStateOptions options = {});

// --- the slot ------------------------------------------------------------------------------

// The handle of this process, absent until initialisation succeeded.
CoreHandlePtr core_slot_get();
void core_slot_set(CoreHandlePtr handle);
// The handle in the slot; when there is none, runs `open` (which puts one there when it can)
// and answers null. First callers wait for one another: while one runs `open`, the others wait,
// then answer the handle it put in the slot, or run `open` themselves when it put none.
CoreHandlePtr core_slot_or_open(const std::function<void()>& open);

// --- job bookkeeping -----------------------------------------------------------------------

// Under the lock: refuses (false) while a job or the post-update clean-up runs or no catalogue
// is cached; otherwise marks a job as running.
bool try_begin_job(CoreState& locked);

// Runs `body` on an unnamed, detached thread for a job that try_begin_job admitted. When the
// thread cannot start, the job flag is cleared under the lock before the error propagates, so
// later starts are not refused for ever.
void start_job_thread(const CoreHandlePtr& core, std::function<void()> body);

// In one locked step: the job is over, its outcome stored; a successful one marks the
// progress "done".
void finish_job(CoreState& locked, records::InstallOutcome outcome);

// Runs a job body on the calling thread and ends the job whatever way the body ends: an
// exception becomes a failed outcome, so the job flag never stays set.
void run_job(const CoreHandlePtr& core, const std::function<records::InstallOutcome()>& body);

// --- log shipping --------------------------------------------------------------------------

struct LogShipTimings {
  std::chrono::milliseconds first_delay{5000};
  std::chrono::milliseconds period{60000};
};

// Ships the logs every period after a first delay, writing a "ship_round" debug event per pass
// when the state lock is free. Runs until `stop` turns true (never, when it is null).
void log_ship_loop(const CoreHandlePtr& core, LogShipTimings timings = {},
                   const std::atomic<bool>* stop = nullptr);

// Starts log_ship_loop on a detached thread, at most once per handle; true when this call
// started it.
bool start_log_ship_loop(CoreHandlePtr core, LogShipTimings timings = {});

}  // namespace zyv::state
