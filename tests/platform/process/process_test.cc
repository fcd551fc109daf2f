/*
 * Runs real system programs through spawn and run and checks what the child receives, what comes
 * back and how it ends. spawn hands back a Child to wait for, kill or detach, while run waits and
 * returns status, captured output and a timeout flag together. Most tests start from opts, which
 * captures both output streams, and then change single fields. Time limits are set well away from
 * the expected durations, so that a hang fails a test but a slow machine seldom does.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp.h"
#include "zyv/platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zyv::platform;
using zyv::testing::read_text;
using zyv::testing::TempDir;

void write_script(const fs::path& p, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // and no longer open for writing when it is run.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Gone, or ended and waiting for its parent (an orphan's new parent reaps it when it likes).
bool ended(pid_t pid) {
  // The process id's stat file disappears once the process is reaped, so failing to read it means
  // gone.
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return true;
  // The program name stands in parentheses and may itself contain ")", so the last one is taken.
  // In "12 (a) b) Z 1" it is followed by a blank and then the state, two places on; Z is a zombie.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Captures both streams by default; a test that needs files, the null device or a merged stream
// overrides the fields afterwards.
SpawnOptions opts(std::string program, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.stdout_spec = OutputSpec::capture();
  o.stderr_spec = OutputSpec::capture();
  return o;
}

// The shell would expand, split or run any of these; a direct exec passes them as they are.
TEST(Spawn, PassesArgumentsVerbatim) {
  std::vector<std::string> args = {"%s|\n", "a b", "$(id)", "; rm -rf x", "'\"", "", "中文"};
  auto r = run(opts("printf", args));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->status.success());
  // printf repeats its format for each remaining argument, so six arguments give six lines. The
  // empty one shows as a bare "|", which proves that it was not dropped.
  EXPECT_EQ(r->out, "a b|\n$(id)|\n; rm -rf x|\n'\"|\n|\n中文|\n");
}

TEST(Spawn, StdinIsNullDeviceUnlessGiven) {
  // readlink looks at its own descriptor 0, so the output names what the child got as its input.
  auto r = run(opts("readlink", {"/proc/self/fd/0"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "/dev/null\n");

  // A program that would read a password from its input sees end of file at once.
  auto c = run(opts("cat", {}), 5s);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->timed_out);
  EXPECT_TRUE(c->status.success());
  EXPECT_EQ(c->out, "");

  TempDir t;
  std::ofstream(t.path() / "in.txt") << "from file";
  auto o = opts("cat", {});
  o.stdin_spec = StdinSpec::from_file(t.path() / "in.txt");
  auto f = run(o);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->out, "from file");
}

TEST(Spawn, EnvironmentAdditionsAndRemovals) {
  ::setenv("ZYV_PROC_TEST_KEEP", "kept", 1);
  ::setenv("ZYV_PROC_TEST_GONE", "x", 1);
  ::setenv("ZYV_PROC_TEST_REPL", "old", 1);
  auto o = opts("env", {});
  // REPL exists in the parent and must be replaced, not listed twice; ADD is new; KEEP is not
  // mentioned here and must be inherited.
  o.env_set = {{"ZYV_PROC_TEST_REPL", "new"}, {"ZYV_PROC_TEST_ADD", "值 with space"}};
  o.env_unset = {"ZYV_PROC_TEST_GONE"};
  auto r = run(o);
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find("ZYV_PROC_TEST_KEEP=kept\n"), std::string::npos);
  EXPECT_NE(r->out.find("ZYV_PROC_TEST_REPL=new\n"), std::string::npos);
  EXPECT_EQ(r->out.find("ZYV_PROC_TEST_REPL=old"), std::string::npos);
  EXPECT_NE(r->out.find("ZYV_PROC_TEST_ADD=值 with space\n"), std::string::npos);
  EXPECT_EQ(r->out.find("ZYV_PROC_TEST_GONE"), std::string::npos);
}

TEST(Spawn, WorkingFolder) {
  TempDir t;
  auto o = opts("pwd", {});
  o.cwd = t.path();
  auto r = run(o);
  ASSERT_TRUE(r);
  // pwd may print the path with links resolved, so the expected path is made canonical as well.
  EXPECT_EQ(r->out, fs::canonical(t.path()).string() + "\n");

  o.cwd = t.path() / "missing";
  // A working folder that cannot be entered makes spawn itself fail, with the folder named in the
  // error, instead of giving a child that ends early.
  auto bad = spawn(o);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().full().find("missing"), std::string::npos);
}

TEST(Spawn, MissingProgramIsAnError) {
  auto r = spawn(opts("zyv-no-such-program-here", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "启动 zyv-no-such-program-here 失败");
  // The message says which program failed to start, and the single cause beneath it carries the
  // reason.
  ASSERT_EQ(r.error().causes.size(), 1u);

  auto p = spawn(opts("/nonexistent/bin/tool", {}));
  EXPECT_FALSE(p);
}

TEST(Spawn, OutputToFilesAndMerged) {
  TempDir t;
  auto o = opts("sh", {"-c", "echo out; echo err >&2; exit 3"});
  o.stdout_spec = OutputSpec::to_file(t.path() / "o.log");
  o.stderr_spec = OutputSpec::to_file(t.path() / "e.log");
  auto r = run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.exit_code, 3);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(read_text(t.path() / "o.log"), "out\n");
  EXPECT_EQ(read_text(t.path() / "e.log"), "err\n");

  // Created anew each time unless appending.
  o.stderr_spec = OutputSpec::to_stdout();
  ASSERT_TRUE(run(o));
  // The file holds one "out" although this is the second run, so it was emptied first. Both
  // streams share it without overwriting each other.
  EXPECT_EQ(read_text(t.path() / "o.log"), "out\nerr\n");
  o.stdout_spec = OutputSpec::to_file(t.path() / "o.log", true);
  ASSERT_TRUE(run(o));
  // Appending keeps the two lines from the run before and adds two more.
  EXPECT_EQ(read_text(t.path() / "o.log"), "out\nerr\nout\nerr\n");

  o.stdout_spec = OutputSpec::to_file(t.path() / "no" / "such" / "dir.log");
  EXPECT_FALSE(spawn(o));
}

TEST(Spawn, CapturesBothStreamsAndLargeOutput) {
  auto r = run(opts("sh", {"-c", "echo only-err >&2"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "only-err\n");

  // Far more than a pipe holds: the reader must keep draining while it waits.
  auto big = run(opts("head", {"-c", "3000000", "/dev/zero"}), 20s);
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->timed_out);
  EXPECT_EQ(big->out.size(), 3000000u);

  auto o = opts("head", {"-c", "3000000", "/dev/zero"});
  // Output past the limit must still be read and thrown away. If reading stopped at 1000 bytes,
  // head would block on a full pipe or die on a closed one, and the success check below would
  // fail.
  o.capture_limit = 1000;
  auto cut = run(o, 20s);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->timed_out);
  EXPECT_TRUE(cut->status.success());
  EXPECT_EQ(cut->out.size(), 1000u);
}

TEST(Spawn, TimeoutKillAndSignalStatus) {
  auto o = opts("sleep", {"30"});
  auto c = spawn(o);
  ASSERT_TRUE(c);
  auto t0 = std::chrono::steady_clock::now();
  // A wait that runs out returns no status and leaves the child running, so it can still be killed
  // and waited for afterwards.
  EXPECT_FALSE(c->wait(100ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(c->try_wait().has_value());
  EXPECT_TRUE(c->kill());
  auto st = c->wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->term_signal, SIGKILL);
  // Follows the shell's convention for death by signal: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(st->code(), 128 + SIGKILL);
  EXPECT_FALSE(c->kill());  // already reaped: never signal a recycled id

  auto r = run(opts("sleep", {"30"}), 200ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  // When its time is up, run kills the child itself and still reports how it ended.
  EXPECT_EQ(r->status.term_signal, SIGKILL);
}

// A grandchild that keeps the output pipe open must not keep wait from returning.
TEST(Spawn, WaitDoesNotHangOnInheritedPipe) {
  auto t0 = std::chrono::steady_clock::now();
  // The shell exits after its echo, but the background sleep has inherited the pipe and holds it
  // open for 3 s. Waiting for end of file would take that long, hence the limit of 2.5 s below.
  auto r = run(opts("sh", {"-c", "sleep 3 & echo hi"}), 20s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

TEST(Spawn, ParentDescriptorsDoNotLeak) {
  TempDir t;
  const fs::path file = t.path() / "held-open";
  int leaky = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC on purpose
  // Numbers 0 to 2 are the standard streams, which the child has set up for it, so a leak can only
  // be seen on a higher one.
  ASSERT_GE(leaky, 3);
  auto r = run(opts("readlink", {"/proc/self/fd/" + std::to_string(leaky)}));
  ::close(leaky);
  ASSERT_TRUE(r);
  // Only the file name is checked, since the child may have opened something of its own under the
  // same number.
  EXPECT_EQ(r->out.find("held-open"), std::string::npos) << r->out;
}

TEST(Spawn, ProgramLookupUsesTheChildsPath) {
  TempDir t;
  write_script(t.path() / "zyv-fake-tool", "echo fake \"$1\"\n");
  std::ofstream(t.path() / "not-exec") << "x";
  EXPECT_EQ(find_program("zyv-fake-tool", t.path().string()), t.path() / "zyv-fake-tool");
  // The file is in the folder but has no execute permission, so it does not count as a program.
  EXPECT_FALSE(find_program("not-exec", t.path().string()));
  EXPECT_FALSE(find_program("zyv-fake-tool", std::string("relative:") + "/nonexistent"));
  EXPECT_TRUE(find_program("sh"));

  auto o = opts("zyv-fake-tool", {"arg"});
  // The tool's folder is on the child's PATH only, so a lookup through the parent's PATH would not
  // find it.
  o.env_set = {{"PATH", t.path().string() + ":/usr/bin:/bin"}};
  auto r = run(o);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->out, "fake arg\n");
}

TEST(Spawn, DetachedChildKeepsRunningAndIsReaped) {
  TempDir t;
  // With sh -c the first argument after the script becomes $0, so the path reaches the script
  // without being quoted into its text.
  auto o = opts("sh", {"-c", "sleep 0.3; echo done > \"$0\"", (t.path() / "mark").string()});
  o.stdout_spec = OutputSpec::null_device();
  o.stderr_spec = OutputSpec::null_device();
  o.new_session = true;
  auto c = spawn(o);
  ASSERT_TRUE(c);
  // The id is taken before detach, after which the Child is no longer valid.
  pid_t pid = c->pid();
  c->detach();
  EXPECT_FALSE(c->valid());
  // Reaped in the background: the id disappears instead of staying a zombie.
  bool gone = false;
  // Waits at most about 500 * 10 ms = 5 s, well beyond the 0.3 s the child sleeps.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::this_thread::sleep_for(10ms);
    gone = !process_alive(pid);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(read_text(t.path() / "mark"), "done\n");
}

TEST(Spawn, NewSessionKillReachesTheWholeGroup) {
  TempDir t;
  // The shell prints the id of its background sleep and then stays in wait, so both processes are
  // alive when the kill comes.
  auto o = opts("sh", {"-c", "sleep 30 & echo $!; wait"});
  o.new_session = true;
  auto c = spawn(o);
  ASSERT_TRUE(c);
  // Let the shell start its background child and report its id.
  std::string out;
  for (int i = 0; i < 200 && out.find('\n') == std::string::npos; ++i) {
    c->try_wait();
    out = c->stdout_text();
    std::this_thread::sleep_for(10ms);
  }
  pid_t grandchild = std::atoi(out.c_str());
  // atoi gives 0 if no id arrived in time, and the test stops here instead of watching a wrong
  // process.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(c->kill());
  ASSERT_TRUE(c->wait(10s));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::this_thread::sleep_for(10ms);
    // The sleep is not a child of this process, so it cannot be waited for here. Its state is
    // polled instead, and a zombie counts as ended.
    gone = ended(grandchild);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
