/*
 * Checks that FileLock excludes other processes and other descriptors of the same process, gives
 * up after its wait, and is freed by scope end or by the holder's death. The lock lives in a
 * companion file named after the guarded one plus ".lock". Holder supplies the competing process:
 * it forks, takes the lock in the child and returns only once the child has reported it over a
 * pipe, so the taker in the test surely meets a held lock.
 */
#include "zyv/platform/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/temp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zyv::platform::FileLock;
using zyv::testing::TempDir;
using zyv::testing::write_text;

// A child process that takes the lock of `file`, says so on a pipe, and then either lets it go
// after `hold` or waits to be killed.
struct Holder {
  pid_t pid = -1;

  static Holder start(const fs::path& file, std::optional<std::chrono::milliseconds> hold) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    Holder h;
    // The child takes the lock after the fork, so no descriptor of it is shared with the parent.
    // It leaves through _exit, which skips the test program's exit handlers and buffered output.
    h.pid = ::fork();
    if (h.pid == 0) {
      ::close(ready[0]);
      auto lock = FileLock::take(file);
      if (!lock) ::_exit(2);
      (void)!::write(ready[1], "x", 1);
      if (!hold) {
        for (;;) ::pause();
      }
      std::this_thread::sleep_for(*hold);
      ::_exit(0);
    }
    ::close(ready[1]);
    // The parent has closed its own write end, so a child that dies without the lock makes this
    // read return 0 instead of blocking forever.
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the holder did not get the lock";
    ::close(ready[0]);
    return h;
  }
  // Reaps the child; without it a finished holder would stay a zombie.
  int wait() const {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

TEST(FileLock, WaitsForTheHolderInAnotherProcess) {
  TempDir t;
  const fs::path file = t / "shared.json";
  Holder h = Holder::start(file, 300ms);
  const auto begun = std::chrono::steady_clock::now();
  auto lock = FileLock::take(file);
  ASSERT_TRUE(lock) << lock.error().full();
  // The clock starts after the child's 300 ms may have begun, hence the slack.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 250ms);
  EXPECT_EQ(h.wait(), 0);
  EXPECT_TRUE(fs::is_regular_file(t / "shared.json.lock"));
  EXPECT_FALSE(fs::exists(file)) << "the lock never makes the file it guards";
}

TEST(FileLock, AKilledHolderLeavesItFree) {
  TempDir t;
  const fs::path file = t / "shared.json";
  Holder h = Holder::start(file, std::nullopt);
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    ::kill(h.pid, SIGKILL);
  });
  auto lock = FileLock::take(file, 10s);
  killer.join();
  EXPECT_TRUE(lock) << lock.error().full();
  h.wait();
}

TEST(FileLock, HeldPastTheWaitIsAFailureAndScopeEndReleases) {
  TempDir t;
  const fs::path file = t / "shared.json";
  {
    auto first = FileLock::take(file);
    ASSERT_TRUE(first);
    // Another descriptor of this very process waits like any other taker.
    auto second = FileLock::take(file, 100ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().full(), "等文件锁超时 " + (t / "shared.json.lock").string());
  }
  // With no time to wait, this succeeds only because `first` was released at the end of the block.
  EXPECT_TRUE(FileLock::take(file, 0ms));
}

// A link must be neither followed nor emptied, so its target keeps its text.
TEST(FileLock, OnlyARegularFileServesAsTheLock) {
  TempDir t;
  write_text(t / "target", "keep");
  fs::create_symlink(t / "target", t / "linked.lock");
  fs::create_directories(t / "folder.lock");
  for (const char* name : {"linked", "folder"}) {
    auto lock = FileLock::take(t / name, 100ms);
    EXPECT_FALSE(lock) << name;
  }
  EXPECT_EQ(zyv::testing::read_text(t / "target"), "keep");
}

TEST(FileLock, IsPrivateAndRootsOneInAUsersFolderBelongsToThatUser) {
  TempDir t;
  ASSERT_TRUE(FileLock::take(t / "a"));
  struct stat st {};
  ASSERT_EQ(::stat((t / "a.lock").c_str(), &st), 0);
  // No permission bits for group or others.
  EXPECT_EQ(st.st_mode & 077, 0u);
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes files in another user's folder";
  fs::create_directories(t / "user");
  ASSERT_EQ(::chown((t / "user").c_str(), 4242, 4343), 0);
  // Made by root, the lock file still takes the owner and group of its folder; otherwise that user
  // could be shut out of it.
  ASSERT_TRUE(FileLock::take(t / "user" / "b"));
  ASSERT_EQ(::stat((t / "user" / "b.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
}

}  // namespace
