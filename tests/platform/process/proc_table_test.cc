// The process table read from /proc: real children under unusual names, and a recorded table
// for what a live system rarely shows (a replaced program file).
#include "zyv/platform/proc_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "support/temp.h"
#include "zyv/platform/process.h"

namespace zyv::platform {
namespace {

namespace fs = std::filesystem;
using zyv::testing::TempDir;
using zyv::testing::write_text;

Child start(const fs::path& program) {
  SpawnOptions o;
  o.program = program.string();
  o.args = {"30"};
  o.new_session = true;  // a kill reaches what a script started
  auto c = spawn(o);
  EXPECT_TRUE(c) << (c ? "" : c.error().full());
  return c ? std::move(*c) : Child{};
}

// The table once the child has exec'd (its comm changes at exec).
std::optional<ProcEntry> find_entry(pid_t pid, const std::string& comm) {
  for (int i = 0; i < 200; ++i) {
    for (auto& e : process_table()) {
      if (e.pid == pid && e.comm == comm) return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(ProcTable, NamesOfRunningPrograms) {
  TempDir tmp;
  const fs::path long_name = tmp / "VeryLongProgramName_app.exe";
  fs::copy_file("/bin/sleep", long_name);
  const fs::path script = tmp / "bar_app.exe";
  write_text(script, "#!/bin/sh\nsleep 30\n");
  fs::permissions(script, fs::perms::owner_all);

  Child a = start(long_name);
  Child b = start(script);
  auto ea = find_entry(a.pid(), "VeryLongProgram");
  auto eb = find_entry(b.pid(), "bar_app.exe");
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(ea->exe_name, "VeryLongProgramName_app.exe");
  ASSERT_TRUE(ea->exe_id);
  EXPECT_EQ(ea->exe_id, file_id(long_name));
  // A script runs its interpreter; only the short name carries the script's.
  EXPECT_NE(eb->exe_name, "bar_app.exe");

  struct Case {
    const ProcEntry* p;
    const char* name;
    bool match;
  } cases[] = {
      {&*ea, "verylongprogramname_app.exe", true},
      {&*ea, "VERYLONGPROGRAMNAME_APP.EXE", true},
      {&*ea, "verylongprogramOTHER.exe", true},  // only 15 bytes are known of the name
      {&*ea, "verylongprogram", true},
      {&*ea, "verylongprogra", false},
      {&*eb, "bar_app.exe", true},
      {&*eb, "Bar_App.EXE", true},
      {&*eb, "bar_app", false},
      {&*eb, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(process_name_matches(*c.p, c.name), c.match) << c.name;

  ProcessIndex index(process_table());
  EXPECT_TRUE(index.has_pid(a.pid()));
  EXPECT_TRUE(index.runs_file(*file_id(long_name)));
  auto pids = index.pids_named("VERYLONGPROGRAMNAME_APP.EXE");
  EXPECT_NE(std::find(pids.begin(), pids.end(), a.pid()), pids.end());
  pids = index.pids_named("bar_app.exe");
  EXPECT_NE(std::find(pids.begin(), pids.end(), b.pid()), pids.end());
  a.kill();
  b.kill();
  a.wait();
  b.wait();
}

TEST(ProcTable, RecordedTable) {
  TempDir tmp;
  const fs::path proc = tmp / "proc";
  write_text(proc / "42" / "comm", "foo_app.exe\n");
  fs::create_symlink("/opt/app@1/foo_app.exe (deleted)", proc / "42" / "exe");
  write_text(proc / "7" / "comm", "kworker/0:1\n");  // a kernel thread: no program file
  write_text(proc / "self" / "comm", "x\n");         // not a process id
  write_text(proc / "99" / "status", "");            // ended during the scan: no comm
  // A comm that opens but cannot be read, as when the process ends between the two.
  fs::create_directories(proc / "98" / "comm");
  auto table = process_table(proc);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].pid, 7);
  EXPECT_EQ(table[0].exe_name, "");
  EXPECT_FALSE(table[0].exe_id);
  EXPECT_EQ(table[1].pid, 42);
  EXPECT_EQ(table[1].exe_name, "foo_app.exe");
  EXPECT_EQ(table[1].comm, "foo_app.exe");
  EXPECT_FALSE(table[1].exe_id);  // the file is gone
  EXPECT_TRUE(process_table(tmp / "missing").empty());
}

// The watch on a recorded table under a clock the test moves: what a scan shows of each
// process, by pid.
class ProcessWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_comm(10, "a");
    proc_comm(20, "b");
  }
  void proc_comm(pid_t pid, const std::string& comm) {
    write_text(proc() / std::to_string(pid) / "comm", comm + "\n");
  }
  fs::path proc() const { return tmp / "proc"; }
  std::map<pid_t, std::string> scan() {
    std::map<pid_t, std::string> out;
    for (const auto& e : watch.scan()) out.emplace(e.pid, e.comm);
    return out;
  }
  void after(int ms) { now += std::chrono::milliseconds(ms); }

  TempDir tmp;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The pid 10 settles into slot 11 of 16: its first read after settling comes 6875 ms later,
  // the next ones 10 s apart.
  ProcessWatch watch{
      ProcessWatchTimings{std::chrono::milliseconds(1000), std::chrono::milliseconds(10000)},
      proc(), [this] { return now; }};
};

TEST_F(ProcessWatchTest, NewAndEndedProcessesShowAtOnceChangedOnesWithinTheTimings) {
  using Table = std::map<pid_t, std::string>;
  EXPECT_EQ(scan(), (Table{{10, "a"}, {20, "b"}}));
  // A process that execs right after it was first seen shows its program once settled.
  proc_comm(10, "a2");
  after(999);
  EXPECT_EQ(scan(), (Table{{10, "a"}, {20, "b"}}));
  after(1);
  EXPECT_EQ(scan(), (Table{{10, "a2"}, {20, "b"}}));
  // Later changes show at its next read, not before.
  proc_comm(10, "a3");
  after(6874);
  EXPECT_EQ(scan().at(10), "a2");
  after(1);
  EXPECT_EQ(scan().at(10), "a3");
  proc_comm(10, "a4");
  after(9999);
  EXPECT_EQ(scan().at(10), "a3");
  after(1);
  EXPECT_EQ(scan().at(10), "a4");
  // A new process is read at its first scan, an ended one is gone at once.
  proc_comm(30, "c");
  fs::remove_all(proc() / "20");
  EXPECT_EQ(scan(), (Table{{10, "a4"}, {30, "c"}}));
  // Listed but ended before its read: left out, and read as new when a process has its pid.
  fs::remove(proc() / "30" / "comm");
  after(1000);
  EXPECT_EQ(scan(), (Table{{10, "a4"}}));
  proc_comm(30, "d");
  EXPECT_EQ(scan(), (Table{{10, "a4"}, {30, "d"}}));
}

TEST_F(ProcessWatchTest, APidTakenOverBetweenTwoScansIsReadAsANewProcess) {
  using Table = std::map<pid_t, std::string>;
  EXPECT_EQ(scan(), (Table{{10, "a"}, {20, "b"}}));
  after(1000);
  EXPECT_EQ(scan(), (Table{{10, "a"}, {20, "b"}}));  // both settled: next reads seconds away
  // 10 ends and another program gets its pid before the next scan. The old folder is kept
  // under a name that is no pid, so that the new one cannot get its inode.
  fs::rename(proc() / "10", proc() / "gone");
  proc_comm(10, "other");
  after(1);
  EXPECT_EQ(scan(), (Table{{10, "other"}, {20, "b"}}));
  // Read as new: read once more after the settle time.
  proc_comm(10, "other2");
  after(1000);
  EXPECT_EQ(scan(), (Table{{10, "other2"}, {20, "b"}}));
}

TEST_F(ProcessWatchTest, AScanWithinTheReuseTimeIsHandedOutAgain) {
  using Table = std::map<pid_t, std::string>;
  using std::chrono::milliseconds;
  EXPECT_EQ(scan(), (Table{{10, "a"}, {20, "b"}}));
  proc_comm(30, "c");
  fs::remove_all(proc() / "20");
  after(249);
  std::map<pid_t, std::string> got;
  for (const auto& e : watch.scan(milliseconds(250))) got.emplace(e.pid, e.comm);
  EXPECT_EQ(got, (Table{{10, "a"}, {20, "b"}}));
  after(1);
  got.clear();
  for (const auto& e : watch.scan(milliseconds(250))) got.emplace(e.pid, e.comm);
  EXPECT_EQ(got, (Table{{10, "a"}, {30, "c"}}));
  EXPECT_EQ(scan(), got);  // without reuse: listed anew, the same
}

// With the system's task counts under the root, a scan lists the processes again only when
// a task began or ended since the last listing; the settle and recheck reads go on between.
TEST_F(ProcessWatchTest, ListsAgainOnlyOnceATaskBeganOrEnded) {
  using Table = std::map<pid_t, std::string>;
  int started = 100, tasks = 50;
  const auto counts = [&] {
    write_text(proc() / "stat",
               fmt::format("cpu  1 2 3\nctxt 5\nprocesses {}\nprocs_running 1\n", started));
    write_text(proc() / "loadavg", fmt::format("0.10 0.20 0.30 1/{} 4242\n", tasks));
  };
  // How the counts move while a process with a new pid appears.
  struct Case {
    const char* what;
    int began, ended;
  } cases[] = {
      {"nothing began or ended", 0, 0},
      {"one ended and another began", 1, 1},
      {"one ended", 0, 1},
      {"one began", 1, 0},
  };
  counts();
  EXPECT_EQ(scan(), (Table{{10, "a"}, {20, "b"}}));
  int pid = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    started += c.began;
    tasks += c.began - c.ended;
    counts();
    proc_comm(pid, "new");
    after(1);
    EXPECT_EQ(scan().count(pid), c.began + c.ended > 0 ? 1u : 0u);
    fs::remove_all(proc() / std::to_string(pid));  // it ends
    --tasks;
    counts();
    EXPECT_EQ(scan().count(pid), 0u);
    ++pid;
  }
  // Without a listing, a process seen before is still read again once settled.
  EXPECT_EQ(scan().at(10), "a");
  proc_comm(10, "a2");
  after(1000);
  EXPECT_EQ(scan().at(10), "a2");
  // Counts that cannot be read: every scan lists.
  write_text(proc() / "stat", "no counts here\n");
  proc_comm(40, "d");
  after(1);
  EXPECT_EQ(scan().count(40), 1u);
}

TEST(ProcessWatch, FindsARunningChildAtOnceAndForgetsItWhenItEnds) {
  TempDir tmp;
  const fs::path program = tmp / "WatchedProgram_app.exe";
  fs::copy_file("/bin/sleep", program);
  ProcessWatch watch;
  (void)watch.scan();  // everything else is known from here on
  Child c = start(program);
  ASSERT_TRUE(find_entry(c.pid(), "WatchedProgram_"));  // it has exec'd
  const auto has = [&](const std::vector<ProcEntry>& table) {
    return std::any_of(table.begin(), table.end(), [&](const ProcEntry& e) {
      return e.pid == c.pid() && e.exe_name == "WatchedProgram_app.exe" && !e.exe_id;
    });
  };
  EXPECT_TRUE(has(watch.scan()));
  c.kill();
  c.wait();
  EXPECT_FALSE(has(watch.scan()));
}

// The same on a live table: in a process namespace of its own, the child asks the kernel for
// the pid of a program that just ended and runs another program under it, all within one
// moment of the watch's clock.
TEST(ProcessWatch, ARealPidReusedByAnotherProgramShowsThatProgram) {
  TempDir tmp;
  const fs::path first = tmp / "first_app";
  const fs::path second = tmp / "second_app";
  fs::copy_file("/bin/sleep", first);
  fs::copy_file("/bin/sleep", second);
  const fs::path proc = tmp / "proc";
  fs::create_directories(proc);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As root the namespaces alone; as an ordinary account inside a user namespace.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 &&
        ::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0)
      _exit(77);
    const pid_t init = ::fork();  // the first process of the new namespace
    if (init < 0) _exit(77);
    if (init > 0) {
      int st = 0;
      if (::waitpid(init, &st, 0) != init || !WIFEXITED(st)) _exit(70);
      _exit(WEXITSTATUS(st));
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (::mount("proc", proc.c_str(), "proc", 0, nullptr) != 0) _exit(77);
    // Runs the program; returns once it has exec'd.
    const auto run = [&](const fs::path& program) -> pid_t {
      const pid_t p = ::fork();
      if (p == 0) {
        ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
        _exit(127);
      }
      for (int i = 0; p > 0 && i < 500; ++i) {
        std::ifstream comm(proc / std::to_string(p) / "comm");
        std::string name;
        if (std::getline(comm, name) && name == program.filename().string()) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      _exit(71);
    };
    const auto program_of = [](const std::vector<ProcEntry>& table, pid_t pid) {
      for (const auto& e : table)
        if (e.pid == pid) return e.exe_name;
      return std::string("(none)");
    };
    const auto moment = std::chrono::steady_clock::now();
    ProcessWatch watch({}, proc, [&] { return moment; });
    const pid_t a = run(first);
    if (program_of(watch.scan(), a) != "first_app") _exit(1);
    ::kill(a, SIGKILL);
    if (::waitpid(a, nullptr, 0) != a) _exit(72);
    std::ofstream(proc / "sys/kernel/ns_last_pid") << a - 1;
    const pid_t b = run(second);
    if (b != a) _exit(77);  // the kernel would not hand the pid out again
    if (program_of(watch.scan(), b) != "second_app") _exit(2);
    ::kill(b, SIGKILL);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no process namespace for this account";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
}

}  // namespace
}  // namespace zyv::platform
