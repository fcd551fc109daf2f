/*
 * Holds the process-wide state behind bridge calls: the hook that takes answers, one pool of
 * worker threads and the capture of faults. queue_job passes work to the pool, post hands an
 * answer to the hook, and run_captured turns an exception into text on whichever thread runs the
 * step. The running call's label and raise trace are thread-local, so calls on different threads
 * do not mix, while the hook and the trace switch are atomics shared by all threads. A hook must
 * be set before an answer is posted, or that answer is dropped.
 */
#include "bridge/runtime.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "bridge/wire.h"
#include "log/crash.h"
#include "util/json.h"
#include "zyv/platform/crash.h"
#include "zyv/platform/env.h"

namespace zyv::bridge {

namespace {

std::atomic<PostHook> g_post{nullptr};
std::atomic<bool> g_trace{false};
std::atomic<log::PanicObserver> g_previous_observer{nullptr};
std::once_flag g_diagnostics_once;

// The running call of this thread and the trace taken where its fault was raised.
thread_local const CallLabel* t_label = nullptr;
thread_local std::optional<std::string> t_raise_trace;

// A first-in, first-out queue served by a fixed set of threads; mu_ guards jobs_.
class Handler {
 public:
  explicit Handler(std::size_t workers) {
    // Detached: the pool lives as long as the library is loaded (the front end never unloads
    // it), and a front end may call in until the process ends.
    for (std::size_t i = 0; i < workers; ++i) std::thread([this] { work(); }).detach();
    // The workers already run at this point but do not read count_; callers reach it only after
    // call_once has published the handler.
    count_ = workers;
  }

  void queue(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  std::size_t count() const { return count_; }

 private:
  void work() {
    for (;;) {
      // Declared inside the loop so that a finished job and its captures are destroyed, outside
      // the lock, before the worker waits again.
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        // The predicate covers spurious wake-ups and jobs queued while no worker was waiting.
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        // Jobs capture their own faults; one that escapes must not end the worker.
        runtime_warning("a bridge job ended with an uncaught fault");
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t count_ = 0;
};

std::once_flag g_handler_once;
Handler* g_handler = nullptr;  // lives until the process ends; its workers never stop

void bridge_panic_observer(std::string_view message) {
  note_raise_site();
  if (log::PanicObserver previous = g_previous_observer.load()) previous(message);
}

std::string label_text(const CallLabel* l) {
  if (l == nullptr) return "-";
  if (l->sync) return fmt::format("{} (sync)", l->name);
  return fmt::format("{} (normal, port {})", l->name, l->port);
}

}  // namespace

// A length of 0 or below still allocates one byte, because calloc may answer null for size 0 and
// that would look like a failed allocation.
std::uint8_t* vec_new(std::int32_t len) {
  std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 0;
  return static_cast<std::uint8_t*>(std::calloc(n == 0 ? 1 : n, 1));
}

// Bytes gained by growing are not zeroed, unlike those of vec_new. On failure the result is null
// and the old vector stays allocated.
std::uint8_t* vec_resize(std::uint8_t* vec, std::int32_t len) {
  std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 0;
  return static_cast<std::uint8_t*>(std::realloc(vec, n == 0 ? 1 : n));
}

void vec_free(std::uint8_t* vec) { std::free(vec); }

// An empty block and a failed allocation both give null with length 0, which free_sync_answer
// leaves alone.
SyncAnswer make_sync_answer(const std::vector<std::uint8_t>& block) {
  if (block.empty()) return {nullptr, 0};
  auto* p = static_cast<std::uint8_t*>(std::malloc(block.size()));
  if (p == nullptr) return {nullptr, 0};
  std::memcpy(p, block.data(), block.size());
  return {p, static_cast<std::int32_t>(block.size())};
}

void free_sync_answer(SyncAnswer answer) {
  if (answer.length > 0) std::free(answer.bytes);
}

void set_post_hook(PostHook hook) { g_post.store(hook); }

void post(std::int64_t port, const std::vector<std::uint8_t>& block) {
  // Loaded once, so the null check and the call use the same hook even if set_post_hook runs in
  // between.
  PostHook hook = g_post.load();
  if (hook == nullptr) {
    runtime_warning(fmt::format("no access to the front end: answer for port {} dropped", port));
    return;
  }
  if (!hook(port, block.data(), static_cast<std::intptr_t>(block.size()))) {
    runtime_warning(fmt::format("the front end refused the answer for port {}: dropped", port));
  }
}

void ensure_handler() {
  std::call_once(g_handler_once, [] {
    // hardware_concurrency may answer 0 when the number is unknown; without a worker, queued jobs
    // would never run.
    unsigned n = std::thread::hardware_concurrency();
    g_handler = new Handler(n == 0 ? 1 : n);
  });
}

void queue_job(std::function<void()> job) {
  ensure_handler();
  g_handler->queue(std::move(job));
}

std::size_t worker_count() {
  ensure_handler();
  return g_handler->count();
}

std::optional<std::string> run_captured(const CallLabel& label, const std::function<void()>& step) {
  const CallLabel* outer = t_label;
  t_label = &label;
  // A fault raised and caught inside an earlier step leaves its trace behind; it must not be
  // attached to this call.
  t_raise_trace.reset();
  log::PanicReturnsScope panic_returns;
  std::optional<std::string> fault;
  try {
    step();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "a bridge call ended with a fault that is not a std::exception";
  }
  t_label = outer;
  if (!fault) return fault;
  if (trace_capture_on()) {
    // Faults that do not pass through note_raise_site, such as the std::length_error of put_count,
    // have no stored trace. The one taken here shows this function, since the stack has already
    // unwound.
    std::string trace = t_raise_trace ? *t_raise_trace : platform::backtrace_text();
    *fault += "\n" + trace;
  }
  t_raise_trace.reset();
  return fault;
}

void init_fault_diagnostics() {
  // Once only: installing the observer twice would make it its own predecessor, and a panic would
  // then recurse without end.
  std::call_once(g_diagnostics_once, [] {
    if (auto user = platform::env_var("ZYV_BACKTRACE")) {
      // The user's own setting decides; it is left as it is.
      g_trace.store(!user->empty() && *user != "0");
      if (auto el = log::global_event_log()) {
        el->event("bridge", "backtrace_user_set", Json{{"value", *user}}, "debug");
      }
    } else {
      g_trace.store(true);
    }
    g_previous_observer.store(log::set_panic_observer(&bridge_panic_observer));
  });
}

bool trace_capture_on() { return g_trace.load(std::memory_order_relaxed); }

// Outside a running call nothing is kept; within one, the latest raise replaces the trace before
// it.
void note_raise_site() {
  if (t_label != nullptr && trace_capture_on()) t_raise_trace = platform::backtrace_text();
}

void deliver_callback_output(std::int32_t call_id, std::uint8_t* message,
                             std::int32_t /*vector_length*/, std::int32_t /*data_length*/) {
  ensure_handler();
  // The message is owned here even though nobody reads it, so it is freed before the warning.
  vec_free(message);
  runtime_warning(fmt::format("no call waits for callback output {}: dropped", call_id));
}

void runtime_warning(std::string_view text) {
  const std::string call = label_text(t_label);
  std::fprintf(stderr, "zyv_core runtime warning: %.*s [call %s]\n", static_cast<int>(text.size()),
               text.data(), call.c_str());
  if (auto el = log::global_event_log()) {
    el->event("bridge", "runtime_warning", Json{{"text", std::string(text)}, {"call", call}},
              "warn");
  }
}

}  // namespace zyv::bridge
