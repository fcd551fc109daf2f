// zyvdesk as a program: its switches, its two roads and the lock it takes.
#include <gtest/gtest.h>

#include "app/startup.h"
#include "desktop/process_support.h"

namespace zyv::desktop::testing {
namespace {

TEST(ZyvdeskProcess, TakeoverPrintsItsLineAndShowsTheMainWindow) {
  ChildHome home;
  CurrentService service(home);
  ASSERT_TRUE(service.running());
  auto child = platform::spawn(home.options({"--takeover"}, true));
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_TRUE(home.window_up());
  // The registration of this manager, without a start-up swap: the service is current.
  const std::string out = home.stdout_text();
  EXPECT_TRUE(out.starts_with("[takeover] 已切到 1.0.37（")) << out;
  EXPECT_EQ(out.find("；"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(home.local() / "ZYV" / "manager.json"));
  stop(*child);
}

// The real core on the child's data root, beside a current service: the alignment thread has
// nothing to do, so no take-over starts and the service keeps running as it was.
TEST(ZyvdeskProcess, ACurrentServiceIsLeftAlone) {
  ChildHome home;
  CurrentService service(home);
  ASSERT_TRUE(service.running());
  const pid_t pid = platform::scm::query_service("ZyvNet").pid;
  auto child = platform::spawn(home.options({}, true));
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(home.window_up());
  // The core opened the child's data root and logs there.
  const auto until = steady_clock::now() + seconds(10);
  while (steady_clock::now() < until &&
         !std::filesystem::exists(home.data() / "logs" / "run.flag")) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(home.data() / "logs" / "run.flag"));
  std::this_thread::sleep_for(milliseconds(2'000));
  EXPECT_EQ(home.stdout_text(), "");  // no "[service] …" line
  EXPECT_EQ(platform::scm::query_service("ZyvNet").pid, pid);
  std::ifstream marker(home.data() / "state" / "service_sync.txt");
  std::string text((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "1.0.37");
  stop(*child);
}

TEST(ZyvdeskProcess, FirstRunWindowWithoutLocationOrSkipVariable) {
  ChildHome home;
  auto o = home.options({"--takeover"}, false);
  o.env_set.emplace_back("ZYV_HOME", (home.dir.path() / "home-root").string());
  auto child = platform::spawn(o);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_TRUE(home.window_up());
  EXPECT_EQ(home.stdout_text(), "");  // --takeover is not looked at on this road
  stop(*child);
}

TEST(ZyvdeskProcess, CrashTestRecordsItsPanicAndKeepsRunning) {
  ChildHome home;
  CurrentService service(home);
  auto child = platform::spawn(home.options({"--crash-test"}, true));
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(home.window_up());
  const auto log = home.machine() / "logs" / "panic.log";
  const auto until = steady_clock::now() + seconds(10);
  std::string text;
  while (steady_clock::now() < until) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    if (text.find(kCrashTestMessage) != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_NE(text.find(kCrashTestMessage), std::string::npos) << text;
  EXPECT_FALSE(child->try_wait());  // still running
  EXPECT_TRUE(home.window_up(milliseconds(1'000)));
  stop(*child);
}

// A process other than the test holds the lock for `hold`.
platform::Child lock_holder(const ChildHome& home, const std::string& hold) {
  std::filesystem::create_directories(home.runtime());
  platform::SpawnOptions o;
  o.program = "flock";
  o.args = {"-x", (home.runtime() / "ZYV.Manager.Singleton.v1.lock").string(), "sleep", hold};
  auto c = platform::spawn(o);
  EXPECT_TRUE(c);
  // flock takes the lock as soon as it runs.
  std::this_thread::sleep_for(milliseconds(300));
  return std::move(*c);
}

TEST(ZyvdeskProcess, RestartGoesOnWithinOneStepOfTheHolderQuitting) {
  ChildHome home;
  CurrentService service(home);
  auto holder = lock_holder(home, "1");
  auto child = platform::spawn(home.options({"--restart"}, true));
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(holder.wait(milliseconds(5'000)));
  const auto freed = steady_clock::now();
  // The window needs the lock first; it then shows within a start-up's time.
  EXPECT_TRUE(home.window_up());
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - freed).count(), 5'000);
  stop(*child);
}

TEST(ZyvdeskProcess, LongWaitTakesTheLockWithinOneStepOfItsRelease) {
  ChildHome home;
  zyv::testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", home.runtime().string());
  env.set("LOCALAPPDATA", home.local().string());  // the private lock folder the holder uses
  auto holder = lock_holder(home, "1");
  std::optional<steady_clock::time_point> freed;
  std::thread watcher([&] {
    holder.wait();
    freed = steady_clock::now();
  });
  EXPECT_TRUE(acquire_single_instance(milliseconds(20'000)).value_or(false));
  const auto got = steady_clock::now();
  watcher.join();
  ASSERT_TRUE(freed);
  // One 120 ms step, plus room for a loaded machine under the sanitizers (the wait is 20 s:
  // anything near the step shows that the wait looks again step by step).
  EXPECT_LE(duration_cast<milliseconds>(got - *freed).count(), 120 + 380);
}

}  // namespace
}  // namespace zyv::desktop::testing
