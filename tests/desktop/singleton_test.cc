// The single-instance guard in one process: a second open file description of the lock file
// conflicts with the first just as another process would, and the channel runs on its thread.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "singleton/singleton.h"
#include "support/temp.h"
#include "zyv/platform/instance_lock.h"

namespace zyv::desktop {
namespace {

using namespace std::chrono;

class SingletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_RUNTIME_DIR", dir_.path().string());
    env_.set("LOCALAPPDATA", (dir_.path() / "local").string());
  }
  zyv::testing::TempDir dir_;
  zyv::testing::ScopedEnv env_;
};

TEST_F(SingletonTest, LockAndSocketLiveInTheRuntimeFolder) {
  EXPECT_EQ(singleton_lock_path(), dir_.path() / "ZYV.Manager.Singleton.v1.lock");
  EXPECT_EQ(singleton_socket_path(), dir_.path() / "ZYV.Manager.Singleton.v1.sock");
}

// Each case gets a runtime folder that cannot hold the lock; the lock, and the channel with
// it, go to the private folder, made 0700.
TEST_F(SingletonTest, ARuntimeFolderThatCannotHoldTheLockSendsItToThePrivateFolder) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool root_only;
    std::function<void(const fs::path& run)> make;  // makes the runtime folder `run`
    bool set = true;                                // XDG_RUNTIME_DIR names `run`
  };
  const std::vector<Case> cases = {
      {"not set", false, [](const fs::path&) {}, false},
      {"missing", false, [](const fs::path&) {}},
      {"others may write it", false,
       [](const fs::path& run) {
         fs::create_directories(run);
         fs::permissions(run, fs::perms(0777));
       }},
      {"a link in the lock file's place", false,
       [this](const fs::path& run) {
         fs::create_directories(run);
         fs::create_symlink(dir_.path() / "target", run / "ZYV.Manager.Singleton.v1.lock");
       }},
      {"a folder in the lock file's place", false,
       [](const fs::path& run) { fs::create_directories(run / "ZYV.Manager.Singleton.v1.lock"); }},
      {"another user's lock file", true,
       [](const fs::path& run) {
         fs::create_directories(run);
         zyv::testing::write_text(run / "ZYV.Manager.Singleton.v1.lock", "");
         fs::permissions(run / "ZYV.Manager.Singleton.v1.lock", fs::perms(0666));
         ASSERT_EQ(::chown((run / "ZYV.Manager.Singleton.v1.lock").c_str(), 65534, 65534), 0);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;
    // Locks this process took stay held: every case has folders of its own.
    const fs::path run = dir_.path() / ("run" + std::to_string(n));
    const fs::path local = dir_.path() / ("local" + std::to_string(n++));
    c.make(run);
    if (c.set) {
      env_.set("XDG_RUNTIME_DIR", run.string());
    } else {
      env_.unset("XDG_RUNTIME_DIR");
    }
    env_.set("LOCALAPPDATA", local.string());
    const fs::path own = local / "ZYV" / "run";
    EXPECT_EQ(singleton_private_dir(), own);
    EXPECT_EQ(acquire_single_instance(milliseconds(0)), true);
    EXPECT_EQ(singleton_lock_path(), own / "ZYV.Manager.Singleton.v1.lock");
    EXPECT_EQ(singleton_socket_path(), own / "ZYV.Manager.Singleton.v1.sock");
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(dir_.path() / "target"));  // the link was not followed
    // Held now: a later attempt meets it there.
    EXPECT_EQ(acquire_single_instance(milliseconds(0)), false);
  }
}

// Neither folder can hold the lock: an error at once, with each folder's reason.
TEST_F(SingletonTest, ALockThatFitsNowhereFailsAtOnceWithBothReasons) {
  namespace fs = std::filesystem;
  env_.set("XDG_RUNTIME_DIR", (dir_.path() / "missing").string());
  // The private folder's place is a link (to a folder of this user's, even).
  fs::create_directories(dir_.path() / "mine");
  fs::create_directories(dir_.path() / "local" / "ZYV");
  fs::create_symlink(dir_.path() / "mine", dir_.path() / "local" / "ZYV" / "run");
  const auto t0 = steady_clock::now();
  auto held = acquire_single_instance(milliseconds(1500));
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 500);
  ASSERT_FALSE(held);
  EXPECT_EQ(lock_failure_text(held.error()), "无法创建单实例锁：读取运行目录失败 " +
                                                 (dir_.path() / "missing").string() +
                                                 ": No such file or directory；不是目录 " +
                                                 (dir_.path() / "local" / "ZYV" / "run").string());
  EXPECT_TRUE(fs::is_empty(dir_.path() / "mine"));
}

TEST_F(SingletonTest, AHeldLockTimesOutAfterTheWaitPlusAtMostOneStep) {
  ASSERT_TRUE(acquire_single_instance(milliseconds(0)).value_or(false));
  const auto t0 = steady_clock::now();
  EXPECT_EQ(acquire_single_instance(milliseconds(1500)), false);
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
