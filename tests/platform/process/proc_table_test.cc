// The process table read from /proc: real children under unusual names, and a recorded table
// for what a live system rarely shows (a replaced program file).
#include "zyv/platform/proc_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

}  // namespace
}  // namespace zyv::platform
