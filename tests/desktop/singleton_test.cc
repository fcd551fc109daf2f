// The single-instance guard in one process: a second open file description of the lock file
// conflicts with the first just as another process would, and the channel runs on its thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "singleton/singleton.h"
#include "support/temp.h"
#include "zyv/platform/instance_lock.h"

namespace zyv::desktop {
namespace {

using namespace std::chrono;

class SingletonTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_RUNTIME_DIR", dir_.path().string()); }
  zyv::testing::TempDir dir_;
  zyv::testing::ScopedEnv env_;
};

TEST_F(SingletonTest, LockAndSocketLiveInTheRuntimeFolder) {
  EXPECT_EQ(singleton_lock_path(), dir_.path() / "ZYV.Manager.Singleton.v1.lock");
  EXPECT_EQ(singleton_socket_path(), dir_.path() / "ZYV.Manager.Singleton.v1.sock");
}

TEST_F(SingletonTest, AHeldLockTimesOutAfterTheWaitPlusAtMostOneStep) {
  ASSERT_TRUE(acquire_single_instance(milliseconds(0)));
  const auto t0 = steady_clock::now();
  EXPECT_FALSE(acquire_single_instance(milliseconds(1500)));
  const auto took = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  EXPECT_GE(took, 1500);
  EXPECT_LE(took, 1700);  // 1.62 s plus scheduling slack
}

TEST_F(SingletonTest, ChannelAnswersTitleAndActivateToTheSameUser) {
  int activations = 0;
  auto server = platform::LineServer::start(singleton_socket_path(), [&](const std::string& r) {
    if (r == "activate") ++activations;
    return answer_instance_request(r, kWindowTitle, true);
  });
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_TRUE(existing_window_shown());
  activate_existing_window();
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(
      platform::line_request(singleton_socket_path(), std::string(300, 'x'), milliseconds(1500)),
      std::nullopt);  // too long: dropped unanswered
}

TEST_F(SingletonTest, ActivationGivesUpAfterItsTries) {
  InstanceTimings t;
  t.activate_step = milliseconds(10);
  const auto t0 = steady_clock::now();
  activate_existing_window(t);  // nobody listens
  EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 24 * 10);
  EXPECT_FALSE(existing_window_shown(t));
}

}  // namespace
}  // namespace zyv::desktop
