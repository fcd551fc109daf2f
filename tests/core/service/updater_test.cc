// The updater loop on a fake clock: every one-second step is counted, ticks and stops are
// injected at chosen steps, and the cycle is scripted.
#include "service_host/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include "service_host/activity.h"
#include "service_protocol/activity_record.h"
#include "support/temp.h"
#include "util/json_io.h"

namespace zyv::service {
namespace {

using zyv::testing::read_text;
using zyv::testing::write_text;
namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1'800'000'000;

// One run of the loop: steps counted from 0, hooks run before the step's sleep returns.
class Loop : public ::testing::Test {
 protected:
  // Opens a store in the temporary root and marks the UI as seen at the fake clock's start.
  // Without that mark the loop goes to "sleep" instead of running its cycle, so a test that wants
  // this case removes the file again.
  void SetUp() override {
    zyv::testing::isolate(env_, tmp_.path());
    auto s = store::Store::open((tmp_ / "root").string());
    ASSERT_TRUE(s) << s.error().full();
    store_ = std::move(*s);
    seen_now();
  }
  void seen_now() { write_text(store_.state_dir / "ui_last_seen", std::to_string(now_)); }

  // Runs until `stop_at` steps passed (or a hook stops it); answers the steps taken.
  std::int64_t run(std::int64_t stop_at) {
    UpdaterSeams seams;
    seams.wake = &wake_;
    seams.now_unix = [this] { return now_; };
    seams.sleep_days_text = [] { return std::optional<std::string>("1"); };
    // The counter and the clock move together. The hook runs before the stop check, so a hook on
    // the last step still takes effect.
    seams.sleep_1s = [this, stop_at] {
      ++steps_;
      ++now_;
      if (auto it = at_step_.find(steps_); it != at_step_.end()) it->second();
      if (steps_ >= stop_at) stop_->store(true);
    };
    // The step is recorded before the script runs, so inside the first scripted cycle
    // `cycle_steps_` already has size 1.
    seams.cycle = [this](const store::Store& s) {
      cycle_steps_.push_back(steps_);
      if (cycle_) cycle_(s);
    };
    update_thread_with(store_.clone(), stop_, seams);
    return steps_;
  }
  // Text that does not parse gives an empty string, but a parsed file must hold a string under
  // "phase", or `get` throws.
  std::string phase() {
    auto v = util::parse_json_strict(read_text(store_.state_dir / "service_activity.json"));
    return v ? (*v)["phase"].get<std::string>() : "";
  }

  zyv::testing::ScopedEnv env_;
  zyv::testing::TempDir tmp_;
  store::Store store_;
  std::atomic<bool> wake_{false};
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::int64_t now_ = kStart;
  std::int64_t steps_ = 0;
  // Keys are counts after the increment: key 3 runs inside the third sleep.
  std::map<std::int64_t, std::function<void()>> at_step_;
  std::vector<std::int64_t> cycle_steps_;
  std::function<void(const store::Store&)> cycle_;
};

TEST_F(Loop, TickInStartDelayStartsCycleAfterThreeSteps) {
  at_step_[3] = [this] { wake_ = true; };
  run(10);
  ASSERT_FALSE(cycle_steps_.empty());
  EXPECT_EQ(cycle_steps_[0], 3);
}

TEST_F(Loop, WithoutTickTheStartDelayIsThirtySteps) {
  // Ten steps beyond the expected 30, so a late start would be recorded and fail on its number.
  run(40);
  ASSERT_FALSE(cycle_steps_.empty());
  EXPECT_EQ(cycle_steps_[0], 30);
}

TEST_F(Loop, NeverSeenSleepsOnceUntilFileAndTick) {
  fs::remove(store_.state_dir / "ui_last_seen");
  std::vector<std::string> phases;
  at_step_[45] = [this, &phases] { phases.push_back(phase()); };
  // The file has to be written before the tick is raised, because the tick makes the loop repeat
  // its idle test, which reads that file.
  at_step_[200] = [this, &phases] {
    phases.push_back(phase());
    seen_now();
    wake_ = true;
  };
  // This script writes no activity of its own, so the phase it reads is the one the loop set
  // before calling it.
  cycle_ = [this, &phases](const store::Store&) { phases.push_back(phase()); };
  run(210);
  ASSERT_EQ(cycle_steps_.size(), 1u);
  EXPECT_EQ(cycle_steps_[0], 200);  // the tick repeats the idle test at once
  EXPECT_EQ(phases, (std::vector<std::string>{"sleep", "sleep", "wake"}));
}

TEST_F(Loop, SeveralTicksBeforeOneStepCountOnce) {
  // Cycle at 30 leaves "idle" (600 s); two ticks before step 32 end that wait once.
  cycle_ = [](const store::Store& s) { write_service_activity(s, "idle", "x"); };
  at_step_[31] = [this] {
    wake_ = true;
    wake_ = true;
  };
  // The second cycle at 31 leaves another 600 s wait, far past step 100. A third cycle could only
  // come from a tick counted twice.
  run(100);
  ASSERT_GE(cycle_steps_.size(), 1u);
  EXPECT_EQ(cycle_steps_[0], 30);
  ASSERT_EQ(cycle_steps_.size(), 2u);
  EXPECT_EQ(cycle_steps_[1], 31);
}

TEST_F(Loop, TickDuringCycleEndsNextWaitAtFirstStep) {
  cycle_ = [this](const store::Store& s) {
    write_service_activity(s, "idle", "x");
    // Only the first cycle may tick. A tick from each would start the next without a sleep, and
    // the stop flag is raised only inside the sleep.
    if (cycle_steps_.size() == 1) wake_ = true;
  };
  run(40);
  ASSERT_EQ(cycle_steps_.size(), 2u);
  EXPECT_EQ(cycle_steps_[1], cycle_steps_[0]);  // no step slept between them
}

TEST_F(Loop, FailedCyclesBackOffAndRecordAttempts) {
  cycle_ = [](const store::Store& s) { write_service_activity(s, "failed", "准备失败：断网"); };
  // The waits double, so cycles fall at steps 30, 35, 45 and 65, and the run stops at 66, inside
  // the fourth wait.
  run(30 + 5 + 10 + 20 + 1);
  ASSERT_EQ(cycle_steps_.size(), 4u);
  EXPECT_EQ(cycle_steps_[1] - cycle_steps_[0], 5);
  EXPECT_EQ(cycle_steps_[2] - cycle_steps_[1], 10);
  EXPECT_EQ(cycle_steps_[3] - cycle_steps_[2], 20);
  auto v = util::parse_json_strict(read_text(store_.state_dir / "service_activity.json"));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["attempt"], 4);
  // The fourth wait is 40 s, so the record names kStart + 65 + 40.
  EXPECT_EQ((*v)["next_try"], kStart + cycle_steps_[3] + 40);
}

TEST_F(Loop, StopEndsWithinOneStep) {
  // Step 5 lies in the start delay, 30 at its end, and 100 in the idle wait after a cycle.
  for (std::int64_t stop_at : {5, 30, 100}) {
    steps_ = 0;
    stop_->store(false);
    cycle_ = [](const store::Store& s) { write_service_activity(s, "idle", "x"); };
    EXPECT_EQ(run(stop_at), stop_at);
  }
  // Set before the thread starts: not one step.
  steps_ = 0;
  // This sleep never raises the flag itself, so the loop must test it before the first sleep and
  // before the cycle.
  stop_->store(true);
  UpdaterSeams seams;
  seams.wake = &wake_;
  seams.sleep_1s = [this] { ++steps_; };
  seams.now_unix = [] { return kStart; };
  seams.cycle = [](const store::Store&) { FAIL(); };
  update_thread_with(store_.clone(), stop_, seams);
  EXPECT_EQ(steps_, 0);
}

}  // namespace
}  // namespace zyv::service
