#include "app/runtime.h"

#include <algorithm>
#include <thread>

#include "log/crash.h"
#include "zyv/platform/thread.h"

namespace zyv::desktop {

std::uint64_t wall_seconds(const Clock& clock) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void record_body_panic() {
  try {
    log::record_current_exception();
  } catch (...) {
  }
}

void Executor::close_outlet() {
  std::lock_guard lock(outlet_->mu);
  outlet_->to = nullptr;
}

// The queue's own thread may run what was posted, return from run() and destroy the executor
// as soon as the lock is free, so the poster wakes it while it still holds the lock: a
// notify after the unlock could touch a destroyed condition variable.
void QueueExecutor::post(Task task) {
  std::lock_guard lock(mu_);
  ready_.push_back(std::move(task));
  cv_.notify_one();
}

void QueueExecutor::post_after(std::chrono::nanoseconds delay, Task task) {
  std::lock_guard lock(mu_);
  timers_.push_back(Timer{std::chrono::steady_clock::now() + delay, seq_++, std::move(task)});
  cv_.notify_one();
}

void QueueExecutor::background(Task body) {
  // Detached: a body is a network or disk step (a poll, an action) that may take minutes, and
  // the window's closing must not wait for it; each body holds what it uses and posts back
  // through the outlet, which close_outlet() cuts.
  std::thread([body = std::move(body)]() mutable {
    platform::set_current_thread_name("zyv-ui-body");
    try {
      body();
    } catch (...) {
      // A failure ends this thread only; it is recorded like a panic.
      record_body_panic();
    }
  }).detach();
}

SerialThread::~SerialThread() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
}

void SerialThread::post(std::function<void()> body) {
  if (!shared_) {
    shared_ = std::make_shared<Shared>();
    // Detached: the thread owns its queue (shared), so it may finish the body it is in after
    // its owner has gone; the owner's destructor only tells it to stop.
    std::thread([shared = shared_, name = name_] {
      platform::set_current_thread_name(name);
      run(shared);
    }).detach();
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->bodies.push_back(std::move(body));
  }
  shared_->cv.notify_one();
}

void SerialThread::run(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    std::function<void()> body;
    {
      std::unique_lock lock(shared->mu);
      shared->cv.wait(lock, [&] { return shared->stopping || !shared->bodies.empty(); });
      if (shared->stopping) return;
      body = std::move(shared->bodies.front());
      shared->bodies.pop_front();
    }
    try {
      body();
    } catch (...) {
      record_body_panic();
    }
  }
}

void QueueExecutor::run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    const auto now = std::chrono::steady_clock::now();
    // Timers that are due join the queue in due order.
    std::sort(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    auto split =
        std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.due > now; });
    for (auto it = timers_.begin(); it != split; ++it) ready_.push_back(std::move(it->task));
    timers_.erase(timers_.begin(), split);
    if (ready_.empty()) {
      if (timers_.empty()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, timers_.front().due);
      }
      continue;
    }
    Task task = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void QueueExecutor::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

ExitPath::ExitPath(Terminator terminator) : terminator_(std::move(terminator)) {}

void ExitPath::on_exit(std::function<void()> step) { steps_.push_back(std::move(step)); }

void ExitPath::end_for_restart(int code) {
  if (!ended_) restarting_ = true;
  end(code);
}

void ExitPath::end(int code) {
  if (ended_) return;
  ended_ = code;
  for (auto& step : steps_) {
    try {
      step();
    } catch (...) {
      record_body_panic();
    }
  }
  terminator_(code);
}

}  // namespace zyv::desktop
