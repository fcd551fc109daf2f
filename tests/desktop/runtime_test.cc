#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "app/runtime.h"
#include "desktop/desktop_support.h"

namespace zyv::desktop::testing {
namespace {

using std::chrono::milliseconds;

TEST(QueueExecutor, UiTasksInOrderTimersByDueTimeBodiesOnTheirOwnThreads) {
  auto shared = std::make_shared<QueueExecutor>();  // the watchdog may outlive the test
  QueueExecutor& exec = *shared;
  std::vector<std::string> order;  // touched on the UI thread only
  const auto ui = std::this_thread::get_id();
  exec.post_after(milliseconds(60), [&] { order.push_back("t60"); });
  exec.post_after(milliseconds(20), [&] { order.push_back("t20"); });
  exec.post([&] { order.push_back("a"); });
  exec.post([&] { order.push_back("b"); });
  // More blocked bodies than any small pool: each has its own thread, so all of them meet.
  constexpr int kBodies = 24;
  std::atomic<int> arrived{0};
  std::atomic<bool> off_ui{true};
  int returned = 0;  // UI thread only
  bool timers_done = false;
  auto maybe_stop = [&] {
    if (returned == kBodies && timers_done) exec.stop();
  };
  for (int i = 0; i < kBodies; ++i) {
    exec.background([&] {
      if (std::this_thread::get_id() == ui) off_ui = false;
      ++arrived;
      while (arrived.load() < kBodies) std::this_thread::sleep_for(milliseconds(1));
      exec.post([&] {
        if (++returned == kBodies) order.push_back("bodies");
        maybe_stop();
      });
    });
  }
  exec.post_after(milliseconds(100), [&] {
    order.push_back("t100");
    timers_done = true;
    maybe_stop();
  });
  std::thread watchdog([shared] {
    std::this_thread::sleep_for(milliseconds(20000));
    shared->stop();
  });
  exec.run();
  watchdog.detach();  // stop() on a finished executor is harmless
  EXPECT_TRUE(off_ui);
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(order[0], "a");
  EXPECT_EQ(order[1], "b");
  std::vector<std::string> timers;
  for (const auto& o : order) {
    if (o.starts_with("t")) timers.push_back(o);
  }
  EXPECT_EQ(timers, (std::vector<std::string>{"t20", "t60", "t100"}));
  EXPECT_NE(std::find(order.begin(), order.end(), "bodies"), order.end());
}

// Threads of this process named `name` (the executor names each body's thread).
int threads_named(std::string_view name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST(QueueExecutor, RunThenCarriesTheValueOrTheFailureToTheUiThread) {
  ProcessLog::get();  // panic.log into the test's crash folder
  QueueExecutor exec;
  std::optional<int> value;
  bool failed = false;
  int results = 0;
  exec.run_then<int>([] { return 7; },
                     [&](std::optional<int> v, std::exception_ptr) {
                       value = v;
                       if (++results == 2) exec.stop();
                     });
  exec.run_then<int>([]() -> int { throw std::runtime_error("body broke"); },
                     [&](std::optional<int> v, std::exception_ptr e) {
                       failed = !v && e;
                       if (++results == 2) exec.stop();
                     });
  exec.run();
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(failed);
  // A body's thread is still in post() (on this executor) and then ends its own thread state
  // (the event log's crypto of the recorded panic) after its result arrived: the test, and with
  // it the executor and the process, ends only after those threads.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threads_named("zyv-ui-body") > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(threads_named("zyv-ui-body"), 0);
}

// The window closes while a body still runs: its outcome has nowhere to go and is dropped, the
// executor it was started on being gone (under the address sanitizer a post to it would be
// reported as a use after its scope).
TEST(QueueExecutor, ABodyEndingAfterTheExecutorIsGoneDropsItsOutcome) {
  std::atomic<bool> release{false};
  std::atomic<bool> body_done{false};
  bool done_ran = false;
  {
    QueueExecutor exec;
    exec.run_then<int>(
        [&] {
          while (!release) std::this_thread::sleep_for(milliseconds(1));
          body_done = true;
          return 1;
        },
        [&](std::optional<int>, std::exception_ptr) { done_ran = true; });
  }
  release = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!body_done || threads_named("zyv-ui-body") > 0) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(body_done);
  EXPECT_FALSE(done_ran);
}

// The poll's bodies: one thread for all of them, in order, off the UI thread, that outlives a
// body that throws and ends once the executor is gone.
TEST(QueueExecutor, SerialBodiesShareOneLongLivedThreadInOrder) {
  ProcessLog::get();       // the throwing body's panic.log into the test's crash folder
  std::vector<int> order;  // touched by the serial thread, read after it posted its last
  std::set<std::thread::id> threads;
  const auto ui = std::this_thread::get_id();
  {
    QueueExecutor exec;
    for (int i = 0; i < 5; ++i) {
      exec.serial([&, i] {
        threads.insert(std::this_thread::get_id());
        order.push_back(i);
        if (i == 1) throw std::runtime_error("one poll broke");
        if (i == 4) exec.post([&] { exec.stop(); });
      });
    }
    exec.run();
    EXPECT_EQ(threads_named(kSerialThreadName), 1);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), ui);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threads_named(kSerialThreadName) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(threads_named(kSerialThreadName), 0);
}

TEST(ExitPath, OnlyARestartEndingIsMarkedAsOne) {
  ExitPath plain([](int) {});
  plain.end(0);
  plain.end_for_restart(0);  // after the end: nothing changes
  EXPECT_FALSE(plain.restarting());
  ExitPath restart([](int) {});
  restart.end_for_restart(0);
  EXPECT_TRUE(restart.restarting());
  EXPECT_EQ(restart.ended_with(), 0);
}

TEST(ExitPath, EveryEndingRunsTheStepsOnceThenTheTerminator) {
  // The failing step is recorded as a panic: in the test process's own crash folder, never the
  // machine's.
  ProcessLog& plog = ProcessLog::get();
  std::vector<std::string> seen;
  ExitPath exit([&](int code) { seen.push_back("exit " + std::to_string(code)); });
  exit.on_exit([&] { seen.push_back("run.flag"); });
  exit.on_exit([&] { throw std::runtime_error("flush failed"); });
  exit.on_exit([&] { seen.push_back("logs"); });
  exit.end(0);
  exit.end(3);
  EXPECT_EQ(seen, (std::vector<std::string>{"run.flag", "logs", "exit 0"}));
  EXPECT_EQ(exit.ended_with(), 0);
  EXPECT_NE(plog.panic_log().find("flush failed"), std::string::npos);
}

TEST(Clock, WallSecondsBefore1970ReadAsZero) {
  ManualClock clock;
  clock.wall = Clock::Wall(std::chrono::seconds(-5));
  EXPECT_EQ(wall_seconds(clock), 0u);
  clock.wall = Clock::Wall(std::chrono::milliseconds(1'700'000'000'999));
  EXPECT_EQ(wall_seconds(clock), 1'700'000'000u);
}

}  // namespace
}  // namespace zyv::desktop::testing
