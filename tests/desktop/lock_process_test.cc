// The single-instance lock of a real zyvdesk run by an ordinary account (one this test makes
// when it runs as root, else the account running it), on the first-run road: another
// account's files in a shared temporary folder never hold it up, an unusable runtime folder
// sends the lock to the account's private folder, a lock that cannot be made anywhere is said
// and ends the program, and a lock held by the account's own manager is given way to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "support/accounts.h"
#include "support/temp.h"
#include "zyv/platform/local_socket.h"
#include "zyv/platform/process.h"

namespace zyv::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using zyv::testing::TestAccount;

constexpr const char* kLock = "ZYV.Manager.Singleton.v1.lock";
constexpr const char* kSocket = "ZYV.Manager.Singleton.v1.sock";

// A socket file that a server listens on.
bool listening(const fs::path& p) {
  std::error_code ec;
  return fs::is_socket(fs::symlink_status(p, ec)) && platform::connect_local_socket(p).has_value();
}

void stop(platform::Child& c) {
  if (!c.valid()) return;
  c.terminate();
  if (!c.wait(milliseconds(5'000))) {
    c.kill();
    c.wait();
  }
}

class LockAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account must reach what the test makes for it; nothing here is its to change.
    fs::permissions(dir_.path(), fs::perms(0755));
    user_ = TestAccount::make();
    if (::geteuid() == 0 && !user_) GTEST_SKIP() << "no account could be made";
    fs::create_directories(shared());
    fs::permissions(shared(), fs::perms(01777));
    // What the system gives the account: its home, and a runtime folder of its own.
    for (const fs::path& p : {home(), runtime()}) {
      fs::create_directories(p);
      give(p);
      fs::permissions(p, fs::perms(0700));
    }
    zyv::testing::write_text(
        dir_.path() / "screen.json",
        R"({"screens":[{"name":"s1","x":0,"y":0,"width":1920,"height":1080}],"windowFrameMargins":false})");
  }
  // Every process of the accounts ends before the accounts go.
  void TearDown() override {
    for (auto& c : children_) stop(c);
    for (auto& c : holders_) stop(c);
  }

  fs::path shared() const { return dir_.path() / "shared"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path runtime() const { return dir_.path() / "run"; }
  fs::path private_dir() const { return home() / ".local" / "share" / "ZYV" / "run"; }
  uid_t uid() const { return user_ ? user_->uid() : ::geteuid(); }

  void give(const fs::path& p, const TestAccount* to = nullptr) const {
    if (!to) to = user_.get();
    if (to) {
      ASSERT_EQ(::lchown(p.c_str(), to->uid(), to->gid()), 0) << p;
    }
  }

  // zyvdesk as the account, on the first-run road, with `xdg` as its runtime folder; stopped
  // at the end of the test at the latest.
  platform::Child& desk(const std::optional<fs::path>& xdg, const std::string& tag) {
    platform::SpawnOptions o;
    o.program = ZYVDESK_PATH;
    o.env_set = {
        {"QT_QPA_PLATFORM", "offscreen:configfile=" + (dir_.path() / "screen.json").string()},
        {"QT_QUICK_BACKEND", "software"},
        {"HOME", home().string()},
        {"TMPDIR", shared().string()},
        {"ZYV_MACHINE_DIR", (dir_.path() / "machine").string()}};
    o.env_unset = {"LOCALAPPDATA", "APPDATA",         "XDG_DATA_HOME", "ZYV_SKIP_ONBOARD",
                   "ZYV_HOME",     "ZYV_RUNTIME_DIR", "ZYV_CRASH_DIR", "NOTIFY_SOCKET"};
    if (xdg) {
      o.env_set.emplace_back("XDG_RUNTIME_DIR", xdg->string());
    } else {
      o.env_unset.push_back("XDG_RUNTIME_DIR");
    }
    o.stdout_spec = platform::OutputSpec::to_file(dir_.path() / (tag + ".out"));
    o.stderr_spec = platform::OutputSpec::to_file(dir_.path() / (tag + ".err"));
    o.new_session = true;
    zyv::testing::run_as(user_.get(), o);
    auto c = platform::spawn(o);
    EXPECT_TRUE(c) << c.error().full();
    children_.push_back(c ? std::move(*c) : platform::Child());
    return children_.back();
  }
  std::string text(const std::string& name) const {
    return zyv::testing::read_text(dir_.path() / name);
  }

  // `flock -x path sleep 60` as `who`: the lock is held (and the file made, as theirs) until
  // the test ends.
  void hold_as(const TestAccount& who, const fs::path& path) {
    platform::SpawnOptions o;
    o.program = "flock";
    o.args = {"-x", path.string(), "sleep", "60"};
    o.new_session = true;  // a stop reaches the sleep that flock starts, too
    who.run_as(o);
    auto c = platform::spawn(o);
    ASSERT_TRUE(c) << c.error().full();
    holders_.push_back(std::move(*c));
    const auto until = steady_clock::now() + seconds(5);
    while (!fs::exists(path) && steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::this_thread::sleep_for(milliseconds(200));
  }

  // The window's channel appears beside the lock once the window shows.
  static bool window_up(platform::Child& c, const fs::path& folder,
                        milliseconds within = milliseconds(15'000)) {
    const auto until = steady_clock::now() + within;
    while (steady_clock::now() < until) {
      if (c.try_wait()) return false;
      if (listening(folder / kSocket)) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  zyv::testing::TempDir dir_;
  std::unique_ptr<TestAccount> user_;
  std::unique_ptr<TestAccount> other_;  // the account that plants files, where there is one
  std::deque<platform::Child> children_;
  std::vector<platform::Child> holders_;
};

// Where another account's files, or a runtime folder the account cannot use, would once have
// held the lock (and the window) up: each start opens its window with the lock in the
// account's private folder.
TEST_F(LockAsUser, NeitherOtherAccountsFilesNorAnUnusableRuntimeFolderHoldTheWindowUp) {
  other_ = TestAccount::make();
  const TestAccount* other = other_.get();
  const std::string old_stem = "ZYV.Manager.Singleton.v1." + std::to_string(uid());
  struct Case {
    const char* name;
    bool needs_other;
    std::function<std::optional<fs::path>()> plant;  // the runtime folder to start with
  };
  const std::vector<Case> cases = {
      {"another account holds the old lock name in the shared folder", true,
       [&]() -> std::optional<fs::path> {
         hold_as(*other, shared() / (old_stem + ".lock"));
         zyv::testing::write_text(shared() / (old_stem + ".sock"), "");
         give(shared() / (old_stem + ".sock"), other);
         return std::nullopt;
       }},
      {"the runtime folder is the shared folder; another account holds the lock file there", true,
       [&]() -> std::optional<fs::path> {
         hold_as(*other, shared() / kLock);
         return shared();
       }},
      {"the runtime folder is the shared folder; another account's link in the lock's place", true,
       [&]() -> std::optional<fs::path> {
         fs::create_symlink(dir_.path() / "elsewhere", shared() / kLock);
         give(shared() / kLock, other);
         return shared();
       }},
      {"the runtime folder is the shared folder", false,
       [&]() -> std::optional<fs::path> { return shared(); }},
      {"the runtime folder is missing", false,
       [&]() -> std::optional<fs::path> { return dir_.path() / "missing"; }},
      {"the runtime folder cannot be written", false,
       [&]() -> std::optional<fs::path> {
         fs::permissions(runtime(), fs::perms(0500));
         return runtime();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_other && !other) continue;  // only root can make the other account
    const auto xdg = c.plant();
    const auto t0 = steady_clock::now();
    platform::Child& child = desk(xdg, "desk");
    ASSERT_TRUE(child.valid());
    EXPECT_TRUE(window_up(child, private_dir())) << text("desk.err");
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 15'000);
    struct stat st {};
    EXPECT_EQ(::lstat(private_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, uid());
    EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));  // no link followed
    stop(child);
    for (auto& h : holders_) stop(h);
    holders_.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(shared())) fs::remove(e.path(), ec);
    fs::remove(private_dir() / kSocket, ec);
    fs::permissions(runtime(), fs::perms(0700));
  }
}

// No runtime folder and a home the account cannot write: the program says why and ends with
// status 1 at once, instead of waiting out the lock and ending as if another one ran.
TEST_F(LockAsUser, ALockThatCannotBeMadeAnywhereIsSaidAndEndsTheProgram) {
  fs::permissions(home(), fs::perms(0500));
  const auto t0 = steady_clock::now();
  platform::Child& child = desk(dir_.path() / "missing", "desk");
  ASSERT_TRUE(child.valid());
  auto status = child.wait(milliseconds(15'000));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 1);
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 5'000);
  const std::string err = text("desk.err");
  EXPECT_TRUE(err.starts_with("无法创建单实例锁：")) << err;
  // Each folder's reason.
  EXPECT_NE(err.find((dir_.path() / "missing").string()), std::string::npos) << err;
  EXPECT_NE(err.find(private_dir().string()), std::string::npos) << err;
  EXPECT_EQ(text("desk.out"), "");
}

// The account's own manager holds the lock, in its runtime folder or in the private folder:
// a second start finds the window beside that lock, gives way within the short wait and
// prints nothing; the first one runs on. That holds too when the runtime folder was missing
// at the first start and exists at the second (the toolkit makes a missing one, whenever the
// account may write where it belongs).
TEST_F(LockAsUser, ASecondStartGivesWayToTheAccountsRunningManager) {
  struct Case {
    const char* name;
    std::optional<fs::path> xdg;
    fs::path folder;
    std::function<void()> between = [] {};
  };
  const fs::path later = dir_.path() / "later";
  const std::vector<Case> cases = {
      {"runtime folder", runtime(), runtime()},
      {"private folder", dir_.path() / "missing", private_dir()},
      {"runtime folder made after the first start", later, private_dir(),
       [&] {
         std::error_code ec;
         fs::create_directories(later, ec);
         give(later);
         fs::permissions(later, fs::perms(0700));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Child& first = desk(c.xdg, "first");
    ASSERT_TRUE(window_up(first, c.folder)) << text("first.err");
    c.between();
    const auto t0 = steady_clock::now();
    platform::Child& second = desk(c.xdg, "second");
    auto status = second.wait(milliseconds(15'000));
    const auto took = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
    EXPECT_GE(took, 1'500);
    EXPECT_LT(took, 6'000);
    EXPECT_EQ(text("second.out"), "");
    EXPECT_EQ(text("second.err"), "");
    EXPECT_FALSE(first.try_wait());
    stop(first);
  }
}

}  // namespace
}  // namespace zyv::desktop::testing
