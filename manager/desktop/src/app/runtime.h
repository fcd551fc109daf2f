// The window's time, threads and ending, each behind a seam: a Clock, an Executor (the UI
// queue plus background bodies) and the one exit path every ending of the program takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zyv::desktop {

class Clock {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual Mono mono_now() const = 0;
  virtual Wall wall_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Mono mono_now() const override { return std::chrono::steady_clock::now(); }
  Wall wall_now() const override { return std::chrono::system_clock::now(); }
};

// Whole seconds since 1970-01-01 UTC; a clock before 1970 reads as 0.
std::uint64_t wall_seconds(const Clock& clock);

// Where the window's work runs. post and post_after run on the UI thread, in order; a body
// given to background runs off it and may block for minutes, so a production executor gives
// every body a thread of its own (never a small fixed pool that blocked bodies could fill).
// Bodies given to serial run off the UI thread one after the other, in order, on one thread
// that lives as long as the executor: the poll's, which come one at a time every cycle for as
// long as the window is open, so that no cycle starts a thread.
class Executor {
 public:
  using Task = std::function<void()>;
  virtual ~Executor() = default;
  virtual void post(Task task) = 0;
  virtual void post_after(std::chrono::nanoseconds delay, Task task) = 0;
  virtual void background(Task body) = 0;
  virtual void serial(Task body) = 0;

  // Runs `body` off the UI thread and then `done` with its outcome on the UI thread: the
  // value, or the exception the body ended with. A body that ends after the executor is gone
  // (the window closed while it ran) drops its outcome.
  template <class T, class Body, class Done>
  void run_then(Body body, Done done) {
    background(outcome_task<T>(std::move(body), std::move(done)));
  }
  // The same with the body run by serial.
  template <class T, class Body, class Done>
  void run_serial_then(Body body, Done done) {
    serial(outcome_task<T>(std::move(body), std::move(done)));
  }

 protected:
  // The first step of every final executor's destructor: from then on a body still running
  // posts nothing to it.
  void close_outlet();

 private:
  // The body, and the post of its outcome to `done` on the UI thread.
  template <class T, class Body, class Done>
  Task outcome_task(Body body, Done done);

  // What a running body posts its outcome through; it outlives the executor.
  struct Outlet {
    explicit Outlet(Executor* e) : to(e) {}
    std::mutex mu;
    Executor* to;
  };
  std::shared_ptr<Outlet> outlet_ = std::make_shared<Outlet>(this);
};

// One thread, started with the first body, that runs the bodies it is given one after the
// other; a body that throws is recorded as a panic and the next one runs. Once its owner is
// gone the thread ends after the body it runs, the bodies still waiting being dropped: the
// thread is never waited for, so a body that blocks holds up no ending.
class SerialThread {
 public:
  explicit SerialThread(std::string name) : name_(std::move(name)) {}
  ~SerialThread();
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;
  void post(std::function<void()> body);

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> bodies;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<Shared>& shared);
  std::string name_;
  std::shared_ptr<Shared> shared_;  // made with the thread
};

// The name of the executors' serial thread.
inline constexpr const char* kSerialThreadName = "zyv-ui-poll";

// The production executor: a UI queue that the thread calling run() serves until stop(), one
// detached named thread per background body, and one serial thread.
class QueueExecutor final : public Executor {
 public:
  QueueExecutor() = default;
  ~QueueExecutor() override { close_outlet(); }
  void post(Task task) override;
  void post_after(std::chrono::nanoseconds delay, Task task) override;
  void background(Task body) override;
  void serial(Task body) override { serial_.post(std::move(body)); }
  // Serves the queue on the calling thread (the UI thread) until stop().
  void run();
  void stop();

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    Task task;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> ready_;
  std::vector<Timer> timers_;
  std::uint64_t seq_ = 0;
  bool stopped_ = false;
  SerialThread serial_{kSerialThreadName};
};

// How the program ends. Every ending goes through end(): it runs the registered clean-up steps
// once (in order of registration), then the terminator with the exit code.
class ExitPath {
 public:
  using Terminator = std::function<void(int code)>;
  explicit ExitPath(Terminator terminator);
  void on_exit(std::function<void()> step);
  void end(int code);
  // The ending of a restart or a new version: another process takes over right away, so the
  // shutdown skips the last upload.
  void end_for_restart(int code);
  std::optional<int> ended_with() const { return ended_; }
  bool restarting() const { return restarting_; }

 private:
  Terminator terminator_;
  std::vector<std::function<void()>> steps_;
  std::optional<int> ended_;
  bool restarting_ = false;
};

// Records the exception being handled as a panic of a background body (panic.log, the error
// event "panic", the urgent upload); the process goes on.
void record_body_panic();

template <class T, class Body, class Done>
Executor::Task Executor::outcome_task(Body body, Done done) {
  // The outcome travels by move from the body's thread to the UI thread.
  return [outlet = outlet_, body = std::move(body), done = std::move(done)]() mutable {
    std::optional<T> value;
    std::exception_ptr failure;
    try {
      value.emplace(body());
    } catch (...) {
      // Recorded as the panic hook records it; only this body ends.
      record_body_panic();
      failure = std::current_exception();
    }
    std::lock_guard lock(outlet->mu);
    if (!outlet->to) return;
    outlet->to->post([done = std::move(done), value = std::move(value), failure]() mutable {
      done(std::move(value), failure);
    });
  };
}

}  // namespace zyv::desktop
