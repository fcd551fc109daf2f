// A lock holder without any window: zyvdesk waits 1.5 s, 15 s more, looks 24 times and exits 0.
#include <gtest/gtest.h>

#include "desktop/process_support.h"

namespace zyv::desktop::testing {
namespace {

TEST(ZyvdeskSlow, HolderWithoutWindowIsWaitedForThenGivenWay) {
  ChildHome home;
  std::filesystem::create_directories(home.runtime());
  platform::SpawnOptions h;
  h.program = "flock";
  h.args = {"-x", (home.runtime() / "ZYV.Manager.Singleton.v1.lock").string(), "sleep", "60"};
  auto holder = platform::spawn(h);
  ASSERT_TRUE(holder);
  std::this_thread::sleep_for(milliseconds(300));
  const auto t0 = steady_clock::now();
  auto child = platform::spawn(home.options({}, true));
  ASSERT_TRUE(child) << child.error().message;
  auto status = child->wait(milliseconds(40'000));
  const auto took = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
  // 1.5 s + 15 s of lock attempts, then 24 looks 150 ms apart.
  EXPECT_GE(took, 1'500 + 15'000 + 24 * 150);
  EXPECT_LT(took, 1'500 + 15'000 + 24 * 150 + 5'000);
  EXPECT_FALSE(home.window_up(milliseconds(300)));
  stop(*holder);
}

}  // namespace
}  // namespace zyv::desktop::testing
