// A fake clock and an executor that the test steps by hand: background bodies run on the test
// thread when stepped, timers fire when the fake clock passes them.
#pragma once

#include <algorithm>
#include <deque>
#include <vector>

#include "app/runtime.h"

namespace zyv::desktop::testing {

class ManualClock final : public Clock {
 public:
  Mono mono = Mono(std::chrono::hours(1000));
  Wall wall = Wall(std::chrono::seconds(1'700'000'000));
  Mono mono_now() const override { return mono; }
  Wall wall_now() const override { return wall; }
  template <class D>
  void advance(D d) {
    mono += std::chrono::duration_cast<Mono::duration>(d);
    wall += std::chrono::duration_cast<Wall::duration>(d);
  }
};

class ManualExecutor final : public Executor {
 public:
  explicit ManualExecutor(ManualClock& clock) : clock_(clock) {}
  ~ManualExecutor() override { close_outlet(); }

  void post(Task task) override { ui_.push_back(std::move(task)); }
  void post_after(std::chrono::nanoseconds delay, Task task) override {
    timers_.push_back(Timer{clock_.mono + delay, seq_++, std::move(task)});
  }
  void background(Task body) override {
    ++own_thread_bodies;
    bg_.push_back(std::move(body));
  }
  // Serial bodies wait in the same queue: the test steps them alike.
  void serial(Task body) override {
    ++serial_bodies;
    bg_.push_back(std::move(body));
  }
  // How many bodies were given to background and to serial.
  std::size_t own_thread_bodies = 0;
  std::size_t serial_bodies = 0;

  // Runs UI tasks, background bodies and due timers until none is left ready.
  void run_ready() {
    for (;;) {
      if (!ui_.empty()) {
        Task t = std::move(ui_.front());
        ui_.pop_front();
        t();
        continue;
      }
      if (!bg_.empty()) {
        Task t = std::move(bg_.front());
        bg_.pop_front();
        t();
        continue;
      }
      if (!fire_due()) return;
    }
  }

  // Moves the clock to the next timer (at most `limit` ahead) and runs what is ready.
  template <class D>
  void advance(D d) {
    clock_.advance(d);
    run_ready();
  }

  std::size_t pending_background() const { return bg_.size(); }
  std::size_t pending_timers() const { return timers_.size(); }
  // Time until the next timer, or absent without one.
  std::optional<std::chrono::nanoseconds> next_timer_in() const {
    if (timers_.empty()) return std::nullopt;
    auto it = std::min_element(timers_.begin(), timers_.end(),
                               [](const Timer& a, const Timer& b) { return a.due < b.due; });
    return std::chrono::duration_cast<std::chrono::nanoseconds>(it->due - clock_.mono);
  }
  // Runs the UI queue only, leaving background bodies waiting.
  void run_ui() {
    while (!ui_.empty()) {
      Task t = std::move(ui_.front());
      ui_.pop_front();
      t();
    }
  }
  // Runs one waiting background body.
  bool run_one_background() {
    if (bg_.empty()) return false;
    Task t = std::move(bg_.front());
    bg_.pop_front();
    t();
    return true;
  }

 private:
  struct Timer {
    Clock::Mono due;
    std::uint64_t seq;
    Task task;
  };
  bool fire_due() {
    auto it = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    if (it == timers_.end() || it->due > clock_.mono) return false;
    Task t = std::move(it->task);
    timers_.erase(it);
    t();
    return true;
  }

  ManualClock& clock_;
  std::deque<Task> ui_, bg_;
  std::vector<Timer> timers_;
  std::uint64_t seq_ = 0;
};

}  // namespace zyv::desktop::testing
