/*
 * Checks what a dying process leaves behind. Fatal cases run the LOG_PANIC_CHILD program through
 * run_child, then the parent inspects the wait status, panic.log in a temporary crash folder and,
 * for one case, the upload and the event log. Cases that touch set-once global state run in a
 * plain fork of the test program: gtest failures raised there would not reach the parent, so the
 * child folds its checks into one bool and hands it back as the exit code. The run flag, the boot
 * record and a panic without the hook are tested directly in the parent.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "doubles/log_intake/log_intake.h"
#include "log/crash.h"
#include "support/temp.h"
#include "util/crash_log.h"

namespace {

using namespace zyv::log;
using zyv::Json;
using zyv::JsonOrder;
using zyv::doubles::LogIntake;
using zyv::testing::read_text;
using zyv::testing::TempDir;
using zyv::testing::write_text;

// Runs the panic child with ZYV_CRASH_DIR set; returns the wait status.
int run_child(const std::vector<std::string>& args, const std::filesystem::path& crash_dir) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ZYV_CRASH_DIR", crash_dir.c_str(), 1);
    // The intake double is reached over loopback, so a proxy set in the environment must not be
    // used for it.
    setenv("no_proxy", "127.0.0.1", 1);
    // No core files from the children.
    struct rlimit no_core {
      0, 0
    };
    setrlimit(RLIMIT_CORE, &no_core);
    // execv takes writable char pointers ending in a null pointer. They point into exe and copy,
    // so both strings must stay alive and unchanged until the call.
    std::vector<char*> argv;
    std::string exe = LOG_PANIC_CHILD;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Sends the child's stderr to /dev/null, so that the expected terminate messages do not
    // clutter the test output.
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execv(exe.c_str(), argv.data());
    // Reached just when execv fails. The child then ends as a normal exit with 127, which the
    // tests do not mistake for a death by signal, and _exit keeps it from going on as a second
    // copy of the test program.
    _exit(127);
  }
  int status = 0;
  // Blocks until the child is gone, so callers read its files after the last write.
  waitpid(pid, &status, 0);
  return status;
}

// Whether the child died of signal `sig`. Under a sanitizer, whose own fault handler comes
// before ours as the previous one, a fault ends with the sanitizer's exit code instead.
bool died_of(int status, int sig) {
#if defined(__SANITIZE_ADDRESS__)
  // SIGABRT keeps the strict check below even here; for other signals a nonzero normal exit is
  // enough.
  if (sig != SIGABRT && WIFEXITED(status) && WEXITSTATUS(status) != 0) return true;
#endif
  return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

// Gives each test its own folder. dir has to be declared before crash and logs, because members
// are initialised in order of declaration and both paths are built from it.
class PanicTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path crash = dir.path() / "crash";
  std::filesystem::path logs = dir.path() / "logs";
  std::string panic_log() { return read_text(crash / "panic.log"); }
};

TEST_F(PanicTest, UncaughtExceptionIsRecordedReportedAndUploaded) {
  LogIntake intake;
  const auto key = dir.path() / "intake.pem";
  // The child takes the key as a file path. With the mode, logs folder, endpoint and key its argc
  // is 5, which is what makes it set up the event log and shipper before it dies.
  write_text(key, LogIntake::public_key_pem());
  int st = run_child({"throw_runtime", logs.string(), intake.endpoint(), key.string()}, crash);
  // WTERMSIG has a meaning just for a signalled child, so this check has to stop the test first.
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGABRT);

  const std::string text = panic_log();
  EXPECT_NE(text.find(" panic v1.0.37 pid="), std::string::npos) << text;
  // A plain std::runtime_error carries no source location, hence unknown:0:0. The thrown text held
  // token=abcdefgh, and the search for the raw value below covers the whole file.
  EXPECT_NE(text.find("thread=worker-1 at=unknown:0:0 :: 格式化 42 token=***"), std::string::npos)
      << text;
  EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
  EXPECT_EQ(text.find("abcdefgh"), std::string::npos);
  // The signal handler did not record the terminate path's own abort a second time.
  EXPECT_EQ(text.find("fatal signal"), std::string::npos);

  // The urgent record went out at once, first in the batch.
  ASSERT_GE(intake.upload_count(), 1u);
  // More than one upload is allowed, but the first must already hold the panic.
  const auto up = intake.uploads()[0];
  ASSERT_TRUE(up.opened) << up.error;
  auto first = Json::parse(up.plain.substr(0, up.plain.find('\n')));
  EXPECT_EQ(first["urgent"], true);
  EXPECT_EQ(first["ev"], "panic");
  EXPECT_EQ(first["fields"]["err"], "格式化 42 token=*** @ unknown:0:0 thread=worker-1");
  EXPECT_NE(up.plain.find("before_panic"), std::string::npos);

  // What the dead process wrote reads back here under the folder's key.
  const auto key_here = load_or_create_log_key(logs);
  // directory_iterator gives files in no fixed order and does not descend into subfolders, so the
  // pieces are joined and searched without regard to order.
  std::string all;
  for (auto& e : std::filesystem::directory_iterator(logs)) {
    if (e.path().extension() == ".jsonl") all += decrypt_log_lines(key_here, read_text(e.path()));
  }
  EXPECT_NE(all.find("\"ev\":\"before_panic\""), std::string::npos);
  EXPECT_NE(all.find("\"ev\":\"panic\""), std::string::npos);
}

TEST_F(PanicTest, PayloadsAndThreadNames) {
  // One child runs per row: mode is its first argument, expect a piece of its panic.log.
  // panic_literal has two rows because the line number between file name and message would make
  // one fixed string brittle. The address 0x10 is the 16 that the child writes through, and the
  // overflow row needs a handler that can still run when the thread's stack is used up.
  struct Case {
    const char* mode;
    int sig;
    const char* expect;
  } cases[] = {
      {"throw_int", SIGABRT, "thread=unnamed at=unknown:0:0 :: 非字符串 panic"},
      {"panic_literal", SIGABRT, "panic_child.cc:"},
      {"panic_literal", SIGABRT, " :: literal message"},
      {"abort", SIGABRT, "thread=unnamed at=unknown:0:0 :: fatal signal SIGABRT (6)"},
      {"segv", SIGSEGV, ":: fatal signal SIGSEGV (11) addr=0x10"},
      {"overflow", SIGSEGV, "thread=deep at=unknown:0:0 :: fatal signal SIGSEGV (11)"},
  };
  for (const auto& c : cases) {
    // Without this a row could pass on text left by the row before it.
    std::filesystem::remove_all(crash);
    int st = run_child({c.mode}, crash);
    EXPECT_TRUE(died_of(st, c.sig)) << c.mode << " status " << st;
    const std::string text = panic_log();
    EXPECT_NE(text.find(c.expect), std::string::npos) << c.mode << "\n" << text;
    EXPECT_NE(text.find("backtrace:\n"), std::string::npos) << c.mode;
    // Time stamp "YYYY-MM-DD HH:MM:SS.mmm " at the start of the line.
    ASSERT_GT(text.size(), 24u);
    // The offsets follow from the field widths: ten characters of date, a space at 10, eight of
    // time, the dot at 19, three digits, then a space at 23.
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], ' ');
    EXPECT_EQ(text[19], '.');
    EXPECT_EQ(text[23], ' ');
  }
}

// Starts from a log of at least 300 KiB and lets a crash append to it. The size must end between
// 131072 and 139264 bytes, so old text is kept up to about 128 KiB and the new record has to fit
// in the rest.
TEST_F(PanicTest, SignalPathCutsAnOversizedPanicLog) {
  std::string big;
  while (big.size() < 300 * 1024) big += "旧的记录 old panic line\n";
  write_text(crash / "panic.log", big);
  int st = run_child({"segv"}, crash);
  EXPECT_TRUE(died_of(st, SIGSEGV));
  const std::string text = panic_log();
  EXPECT_LT(text.size(), 128u * 1024 + 8192);
  EXPECT_GT(text.size(), 128u * 1024);
  EXPECT_NE(text.find("fatal signal SIGSEGV"), std::string::npos);
  // The cut starts at a character boundary.
  EXPECT_NE(static_cast<unsigned char>(text[0]) & 0xC0, 0x80);
}

TEST(RunFlag, SetTakeAndClear) {
  TempDir dir;
  const auto folder = dir.path() / "logs";
  // Taking a flag from a missing folder gives an empty result and must not create the folder as a
  // side effect.
  EXPECT_FALSE(run_flag_take(folder));
  EXPECT_FALSE(std::filesystem::exists(folder));
  run_flag_set(folder);
  const std::string text = read_text(folder / "run.flag");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with("pid=" + std::to_string(getpid()) + " ts="));
  // Taking reads and removes in one call, so a flag is reported once.
  auto taken = run_flag_take(folder);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, text);
  EXPECT_FALSE(std::filesystem::exists(folder / "run.flag"));
  // A flag with white space around it is still accepted; the result comes back trimmed.
  write_text(folder / "run.flag", "  pid=1 ts=2\n");
  EXPECT_EQ(run_flag_take(folder), "pid=1 ts=2");
  run_flag_set(folder);
  run_flag_clear(folder);
  EXPECT_FALSE(std::filesystem::exists(folder / "run.flag"));
}

TEST(BootRecord, OneCompactRecordPerCall) {
  TempDir dir;
  {
    zyv::testing::ScopedEnv env;
    env.set("ZYV_CRASH_DIR", dir.path().string());
    write_boot_record("manager", Json{{"token", "abcdefgh"}, {"root", "/data"}}, JsonOrder::sorted);
  }
  const std::string text = read_text(dir.path() / "boot.log");
  ASSERT_TRUE(text.ends_with("}\n"));
  // Looks for a space from offset 20 on, past the one between date and time, and parses what
  // follows it as the record.
  auto rec = Json::parse(text.substr(text.find(' ', 20) + 1));
  EXPECT_EQ(rec["app"], "manager");
  EXPECT_TRUE(rec["argv"].is_array());
  EXPECT_FALSE(rec["argv"].empty());
  EXPECT_EQ(rec["elevated"], geteuid() == 0);
  EXPECT_EQ(rec["pid"], getpid());
  EXPECT_EQ(rec["extra"]["token"], "***");
  EXPECT_EQ(rec["extra"]["root"], "/data");
  EXPECT_NE(rec["exe"].get<std::string>().find("log_tests"), std::string::npos);
  // "app":"manager", takes 5 + 1 + 9 + 1 = 16 characters. argv starting exactly there shows both
  // the key order and that no blanks were written.
  EXPECT_EQ(text.find("\"argv\""), text.find("\"app\"") + 16);  // keys sorted, compact
  // token was given first, so this shows that nested objects are sorted too.
  EXPECT_LT(text.find("\"root\""), text.find("\"token\""));
}

// soft_fail and the set-once cells are process-wide: one test owns them, in a child process so
// that other tests of this program see them empty.
TEST(SoftFail, BeforeAndAfterTheEventLogIsSet) {
  TempDir dir;
  pid_t pid = fork();
  if (pid == 0) {
    // Moves the system temporary folder into dir, where soft_fail puts its fallback file as long
    // as no event log is set.
    setenv("TMPDIR", dir.path().c_str(), 1);
    // Each check uses &=, so one false result sticks while the later steps still run.
    bool ok = true;
    ok &= soft_fail("install", "写入进度失败", zyv::Result<int>(1));
    ok &= !std::filesystem::exists(dir.path() / "ZYV" / "soft_fail.log");
    ok &=
        !soft_fail("install", "写入进度失败", zyv::Result<void>(zyv::fail("磁盘已满", {"ENOSPC"})));
    const auto folder = dir.path() / "ZYV";
    std::string plain =
        decrypt_log_lines(load_or_create_log_key(folder), read_text(folder / "soft_fail.log"));
    ok &= plain.ends_with(" [install] 写入进度失败: 磁盘已满: ENOSPC\n");
    // This stamp has no milliseconds: 19 characters, then the space. The size test comes first to
    // keep the indexes in range.
    ok &= plain.size() > 20 && plain[4] == '-' && plain[19] == ' ';

    auto log1 = std::make_shared<const EventLog>(dir.path() / "logs", "manager", "d");
    auto log2 = std::make_shared<const EventLog>(dir.path() / "logs2", "manager", "d");
    install_global_log(log1, nullptr);
    // The second install must be ignored; the same is then checked for the event log cell with its
    // own setter.
    install_global_log(log2, nullptr);
    ok &= global_log()->event_log == log1;
    set_global_event_log(log1);
    set_global_event_log(log2);
    ok &= global_event_log() == log1;
    // With an event log set, the failure goes there as a debug event and the fallback file keeps
    // its old content.
    ok &= !soft_fail("download", "校验失败", std::optional<zyv::Error>(zyv::Error("sha 不符")));
    ok &= decrypt_log_lines(load_or_create_log_key(folder), read_text(folder / "soft_fail.log")) ==
          plain;  // no new file line
    std::string ev = decrypt_log_lines(
        log1->key(), read_text(log1->daily_file(std::chrono::system_clock::now())));
    auto rec = Json::parse(ev.substr(0, ev.find('\n')));
    ok &= rec["ev"] == "soft_fail" && rec["cat"] == "download" && rec["level"] == "debug" &&
          rec["what"] == "校验失败" && rec["err"] == "sha 不符";
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Needs a process without the hook. The hook is installed in this program just inside a forked
// child, so it does not reach this test.
TEST(Panic, WithoutTheHookIsAnExceptionThatCanBeCaught) {
  try {
    panic("boom");
    FAIL();
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "boom");
    EXPECT_GT(e.where().line(), 0u);
  }
}

}  // namespace

// record_panic sets nothing process-wide itself, but needs the global log for its event; the
// cell is set-once, so the test runs in a child.
TEST(Panic, RecordedAndTheProcessGoesOn) {
  TempDir dir;
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ZYV_CRASH_DIR", (dir.path() / "crash").c_str(), 1);
    auto log = std::make_shared<const EventLog>(dir.path() / "logs", "manager", "d");
    // Has to come before the first record, since the panic events counted below go to the global
    // log.
    install_global_log(log, nullptr);
    install_panic_hook();  // with the hook installed too, recording does not end the process
    record_panic("炸了 token=abcdefgh");
    try {
      throw PanicError("body failed", std::source_location::current());
    } catch (...) {
      record_current_exception();
    }
    try {
      throw 42;
    } catch (...) {
      record_current_exception();
    }
    bool ok = true;
    const std::string text = read_text(dir.path() / "crash" / "panic.log");
    ok &= text.find("panic v1.0.37 pid=") != std::string::npos;
    ok &= text.find("crash_test.cc:") != std::string::npos;  // the place of record_panic
    ok &= text.find(":: 炸了") != std::string::npos;
    ok &= text.find("abcdefgh") == std::string::npos;  // redacted
    ok &= text.find(":: body failed") != std::string::npos;
    ok &= text.find(":: 非字符串 panic") != std::string::npos;
    ok &= text.find("backtrace:") != std::string::npos;
    const std::string ev =
        decrypt_log_lines(log->key(), read_text(log->daily_file(std::chrono::system_clock::now())));
    std::size_t panics = 0;
    // Moving pos one past the start of a match keeps the search from finding the same match again.
    // Three hits are expected: one from record_panic and one from each caught exception.
    for (std::size_t pos = 0; (pos = ev.find("\"ev\":\"panic\"", pos)) != std::string::npos;
         ++pos) {
      ++panics;
    }
    ok &= panics == 3;
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}
