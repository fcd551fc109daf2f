#include "state/core_state.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <thread>

#include "catalogue/fetch.h"

namespace zyv::state {

namespace {

// The handle of the process, and the first openers waiting for one another.
struct Slot {
  std::mutex mu;
  CoreHandlePtr handle;
  std::mutex open_mu;
  std::condition_variable open_cv;
  bool opening = false;
};

Slot& slot() {
  static Slot* s = new Slot();  // never destroyed: detached threads read it to the end
  return *s;
}

// Sleeps up to `d`, waking early when `stop` turns true; false when stopped.
bool sleep_unless_stopped(std::chrono::milliseconds d, const std::atomic<bool>* stop) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stop != nullptr && stop->load()) return false;
    const auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(stop != nullptr ? 20 : 1000)));
  }
  return stop == nullptr || !stop->load();
}

}  // namespace

DataRootMove::~DataRootMove() {
  if (thread_.joinable()) thread_.join();
}

void DataRootMove::start(std::function<void()> copy) {
  std::lock_guard lock(thread_mu_);
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread(std::move(copy));
}

Result<std::string> prepare_upload_url(const std::string& url) {
  auto resolved = catalogue::resolve_url_host(url);
  if (!resolved) return fail(resolved.error());
  return catalogue::cache_bust_url(*resolved);
}

CoreState core_state_new(store::Store store, CoreStateOptions options) {
  const auto logs_dir = store.logs_dir;
  const auto device_id = store.device_id;
  const std::string endpoint = store.config_str("log_endpoint", store::default_log_endpoint());
  if (!options.shipper.prepare_url) options.shipper.prepare_url = &prepare_upload_url;

  CoreState s;
  s.store = std::move(store);
  s.app_status = options.app_status;
  const JsonOrder order = s.store.json_order;
  s.event_log = std::make_shared<const log::EventLog>(logs_dir, kCoreAppName, device_id, order);
  s.log_shipper = std::make_shared<const log::LogShipper>(
      logs_dir, device_id, kCoreAppName, endpoint, std::move(options.shipper), order);
  return s;
}

CoreHandlePtr core_slot_get() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  return s.handle;
}

void core_slot_set(CoreHandlePtr handle) {
  Slot& s = slot();
  {
    std::lock_guard lock(s.mu);
    s.handle.swap(handle);
  }
  // `handle` is the one replaced: let go of it outside the lock, as its end may wait for its
  // move's copy.
}

CoreHandlePtr core_slot_or_open(const std::function<void()>& open) {
  Slot& s = slot();
  {
    std::unique_lock lock(s.open_mu);
    s.open_cv.wait(lock, [&] { return !s.opening; });
    if (CoreHandlePtr core = core_slot_get()) return core;
    s.opening = true;
  }
  struct OpeningDone {
    Slot& s;
    ~OpeningDone() {
      {
        std::lock_guard lock(s.open_mu);
        s.opening = false;
      }
      s.open_cv.notify_all();
    }
  } opening_done{s};
  open();
  return nullptr;
}

bool try_begin_job(CoreState& locked) {
  if (locked.installing || locked.post_update_running || !locked.catalogue) return false;
  locked.installing = true;
  return true;
}

void start_job_thread(const CoreHandlePtr& core, std::function<void()> body) {
  try {
    // Detached: a job holds the handle it reports into and clears the job flag when it ends;
    // callers poll its progress rather than wait.
    std::thread(std::move(body)).detach();
  } catch (...) {
    core->with([](CoreState& s) { s.installing = false; });
    throw;
  }
}

void finish_job(CoreState& locked, records::InstallOutcome outcome) {
  locked.installing = false;
  if (outcome.ok && locked.progress) locked.progress->stage = std::string(records::kStageDone);
  locked.outcome = std::move(outcome);
}

void run_job(const CoreHandlePtr& core, const std::function<records::InstallOutcome()>& body) {
  // The flag is cleared on every way out; an exception is the job's failure, with its text.
  std::optional<records::InstallOutcome> outcome;
  try {
    outcome = body();
  } catch (const std::exception& e) {
    outcome = records::InstallOutcome::failed(fmt::format("安装任务异常终止: {}", e.what()));
  } catch (...) {
    outcome = records::InstallOutcome::failed("安装任务异常终止");
  }
  core->with([&](CoreState& s) { finish_job(s, std::move(*outcome)); });
}

void log_ship_loop(const CoreHandlePtr& core, LogShipTimings timings,
                   const std::atomic<bool>* stop) {
  if (!sleep_unless_stopped(timings.first_delay, stop)) return;
  for (;;) {
    log::LogShipperPtr shipper = core->with([](CoreState& s) { return s.log_shipper; });
    const auto started = std::chrono::steady_clock::now();
    bool ok = false;
    try {
      ok = shipper && shipper->ship().has_value();
    } catch (...) {
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    core->try_with([&](CoreState& s) {
      s.event_log->event("log", "ship_round", Json{{"ok", ok}, {"elapsed_ms", elapsed}}, "debug");
    });
    if (!sleep_unless_stopped(timings.period, stop)) return;
  }
}

bool start_log_ship_loop(CoreHandlePtr core, LogShipTimings timings) {
  if (!core || core->once().ship_loop.exchange(true)) return false;
  // Detached: the loop ships for the life of the process (it never stops) and holds its handle.
  std::thread([core = std::move(core), timings] { log_ship_loop(core, timings); }).detach();
  return true;
}

}  // namespace zyv::state
