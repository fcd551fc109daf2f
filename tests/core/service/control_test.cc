// The desktop's service control: quoting, install.log stamps, the service.json readers, the
// elevator's choice, the elevated runner's outcomes (real sh, fake pkexec and sudo), the
// socket tick, and, as root, real installs, replacements and removals of zyvnet.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/service/machine_fixture.h"
#include "service_control/control.h"
#include "service_control/deploy.h"
#include "service_host/pipe_server.h"
#include "support.h"
#include "support/deep_json.h"
#include "support/temp.h"
#include "util/program_dir.h"
#include "zyv/platform/env.h"
#include "zyv/platform/process.h"
#include "zyv/platform/service_registry.h"

namespace zyv::service {
namespace {

using namespace std::chrono_literals;
using zyv::testing::read_text;
using zyv::testing::write_text;
namespace fs = std::filesystem;
namespace scm = platform::scm;

// install.log lines without their "[stamp] " prefix.
std::vector<std::string> install_log_messages() {
  // Cuts at the first "] ", so a message that itself holds "] " stays whole after the stamp. A
  // line without a stamp, such as the second line of a message with a line feed in it, is kept as
  // it stands instead of being dropped.
  std::vector<std::string> out;
  for (auto& l : testing::lines_of(read_text(install_log_path()))) {
    auto close = l.find("] ");
    out.push_back(close == std::string::npos ? l : l.substr(close + 2));
  }
  return out;
}

// Texts that must reach a script as data.
const std::vector<std::string> kHostile = {
    "it's",        "don’t", "$(touch pwned)", "`touch pwned`", "a  b\tc", "line\nfeed",
    "'; exit 9 '", "\\'\\", "-Action",        "$HOME ${PATH}", "",
};

using ControlTest = testing::ServiceMachineTest;

// sh_quote gives the text that belongs between single quotes, sh_quoted the same text with the
// quotes around it. A quote inside is written as close, escaped quote, reopen: it's becomes
// it'\''s, and a lone quote becomes ''\''' once wrapped.
TEST_F(ControlTest, ShQuoteDoublesNothingButQuotesAndRefusesNul) {
  EXPECT_EQ(sh_quote("plain path/x").value(), "plain path/x");
  EXPECT_EQ(sh_quote("it's").value(), "it'\\''s");
  EXPECT_EQ(sh_quoted("'").value(), "''\\'''");
  // The length is given because a plain literal would end at the NUL and pass as "a". No shell
  // argument can carry a NUL, so the text is refused, not cut short.
  EXPECT_FALSE(sh_quote(std::string("a\0b", 3)));
  // Every hostile text comes back unchanged from a real shell.
  for (const auto& text : kHostile) {
    auto q = sh_quoted(text);
    ASSERT_TRUE(q);
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    // The text goes in as the argument of %s, not as the format, so percent signs and backslashes
    // stay as they are. printf adds no line feed, which lets the output be compared byte for byte,
    // the empty text included.
    o.args = {"-c", "printf '%s' " + *q};
    o.stdout_spec = platform::OutputSpec::capture();
    // A substitution that ran would create its file here, where the check after the loop looks for
    // it.
    o.cwd = tmp_.path();
    auto r = platform::run(o, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, text);
  }
  EXPECT_FALSE(fs::exists(tmp_ / "pwned"));
}

TEST_F(ControlTest, InstallLogStampsShowTheShortestFraction) {
  using namespace std::chrono;
  // A whole second, so that whatever fraction the stamp shows comes from the added part alone.
  auto base = sys_seconds(seconds(1'700'000'000));
  struct Case {
    system_clock::duration add;
    std::string fraction;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 1250us is 1.25
  // ms, which three digits cannot hold, so it is written with six as .001250.
  const Case cases[] = {{0ns, ""},
                        {500ms, ".500"},
                        {duration_cast<system_clock::duration>(1250us), ".001250"},
                        {duration_cast<system_clock::duration>(7ns), ".000000007"},
                        {duration_cast<system_clock::duration>(123456789ns), ".123456789"}};
  // The offset is required and is six characters long, as in +08:00; the cut of the fraction below
  // relies on that width.
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)");
  for (const auto& c : cases) {
    std::string s = install_log_stamp(base + c.add);
    EXPECT_TRUE(std::regex_match(s, shape)) << s;
    std::string frac;
    // Takes what lies between the dot and the offset, dot included. For
    // 2023-11-14T22:13:20.500+00:00 the size is 29 and the dot is at 19, so 29 - 6 - 19 = 4
    // characters remain: .500.
    if (auto dot = s.find('.'); dot != std::string::npos) frac = s.substr(dot, s.size() - 6 - dot);
    EXPECT_EQ(frac, c.fraction) << s;
  }
  append_install_log("第一行");
  append_install_log("second");
  auto text = read_text(install_log_path());
  auto lines = testing::lines_of(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[") && lines[0].ends_with("] 第一行")) << lines[0];
  // Each entry ends its own line, so the next append starts on a fresh one.
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(ControlTest, ServiceJsonReadersAndLoosePathEquality) {
  // Before any record is written the readers answer empty and false; a missing file is an ordinary
  // state, not an error.
  EXPECT_EQ(read_service_runtime_dir(), "");
  EXPECT_FALSE(deployed_service_exe());
  const std::string exe = deployed_service_program().string();
  struct Case {
    nlohmann::json record;
    std::string runtime;
    bool deployed;
  };
  // Differs from the deployed path in letter case alone. The case built from it also adds outer
  // blanks and trailing separators, and must still count as the deployed program.
  std::string upper = exe;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string backslashed = exe;
  // Separators inside the path are not folded: with backslashes in place of slashes it is a
  // different path, although trailing ones of either kind are ignored.
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  // The two fields are read by different rules. exe is compared loosely, while runtime_dir comes
  // back exactly as recorded, so " /d " keeps its blanks. A value of the wrong type, such as 5,
  // reads as empty, and so does a record that is not an object.
  const Case cases[] = {
      {{{"exe", exe}, {"runtime_dir", "/data"}}, "/data", true},
      {{{"exe", "  " + upper + "\\\\/ "}}, "", true},
      {{{"exe", backslashed}}, "", false},
      {{{"exe", ""}, {"runtime_dir", 5}}, "", false},
      {{{"exe", "/elsewhere/zyvnet"}, {"runtime_dir", " /d "}}, " /d ", false},
      {nlohmann::json::array({1}), "", false},
  };
  for (const auto& c : cases) {
    write_text(machine() / "service.json", c.record.dump());
    EXPECT_EQ(read_service_runtime_dir(), c.runtime) << c.record;
    EXPECT_EQ(deployed_service_exe(), c.deployed) << c.record;
  }
  write_text(machine() / "service.json", "{bad");
  EXPECT_EQ(read_service_runtime_dir(), "");
  // Read as strictly as every other reader: a byte-order mark or nesting past 64 levels is
  // no record, while 64 levels are.
  const std::string record = nlohmann::json{{"exe", exe}, {"runtime_dir", "/data"}}.dump();
  // The record without its outer braces, so that a deeply nested extra member can be added beside
  // the valid ones. The object counts as a level itself: 63 nested arrays inside it make 64
  // levels, and 64 make 65.
  const std::string members = record.substr(1, record.size() - 2);
  const struct {
    const char* name;
    std::string text;
    bool read;
  } texts[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + record, false},
      {"64 levels", "{" + members + ",\"x\":" + zyv::testing::nested_arrays(63) + "}", true},
      {"65 levels", "{" + members + ",\"x\":" + zyv::testing::nested_arrays(64) + "}", false},
      {"100000 levels", "{" + members + ",\"x\":" + zyv::testing::nested_arrays(100000) + "}",
       false},
  };
  for (const auto& t : texts) {
    write_text(machine() / "service.json", t.text);
    EXPECT_EQ(read_service_runtime_dir(), t.read ? "/data" : "") << t.name;
    EXPECT_EQ(deployed_service_exe(), t.read) << t.name;
  }
  // Letter case, outer blanks and a trailing slash do not matter, but a doubled separator inside
  // the path is not collapsed.
  EXPECT_TRUE(same_service_path(" /A/b/ ", "/a/B"));
  EXPECT_FALSE(same_service_path("/a/b", "/a//b"));
}

TEST_F(ControlTest, RegistryQueryAndUpgradeNeed) {
  fs::path prog = tmp_ / "prog";
  fs::create_directories(prog);
  write_text(prog / "version.txt", "1.0.37\n");
  // From here the version of this build is the one in that folder's version.txt, which the upgrade
  // check compares with the version in service.json.
  util::set_program_dir(prog);
  write_text(machine() / "service.json", R"({"version":"1.0.36"})");
  EXPECT_EQ(scm_query_service(), (ServiceQuery{false, false}));
  // The recorded 1.0.36 is older than 1.0.37, yet nothing is registered: without a service there
  // is nothing to upgrade.
  EXPECT_FALSE(service_needs_upgrade());

  scm::ServiceRecord r;
  r.name = "zyvnet";  // any letter case names the same service
  r.exe = "/bin/true";
  ASSERT_TRUE(scm::create_service(r));
  // Registered but never started, so installed and running are reported apart.
  EXPECT_EQ(scm_query_service(), (ServiceQuery{true, false}));
  EXPECT_TRUE(service_needs_upgrade());
  // The recorded version is trimmed before it is compared, so the blanks around 1.0.37 do not
  // cause a needless upgrade.
  write_text(machine() / "service.json", R"({"version":" 1.0.37 "})");
  EXPECT_FALSE(service_needs_upgrade());
  write_text(machine() / "service.json", R"({})");
  EXPECT_TRUE(service_needs_upgrade());  // registered without a recorded version
  write_text(prog / "version.txt", "  \n");
  EXPECT_FALSE(service_needs_upgrade());  // this build carries no version
}

// The choice goes in order: a process that is already elevated runs the shell itself, whatever
// else holds; otherwise pkexec is taken if the second argument is true and the tool is found on
// the given search path; everything else falls to sudo.
TEST_F(ControlTest, ElevatorChoice) {
  fs::path dir = tmp_ / "tools";
  fs::create_directories(dir);
  write_text(dir / "pkexec", "#!/bin/sh\n");
  fs::permissions(dir / "pkexec", fs::perms::owner_all);
  const std::string with = dir.string();
  // This folder is never created, so the search for pkexec finds nothing there.
  const std::string without = (tmp_ / "none").string();
  EXPECT_EQ(decide_elevator(true, true, with), (Elevator{Elevator::Kind::direct, "/bin/sh"}));
  EXPECT_EQ(decide_elevator(false, true, with),
            (Elevator{Elevator::Kind::pkexec, (dir / "pkexec").string()}));
  EXPECT_EQ(decide_elevator(false, false, with), (Elevator{Elevator::Kind::sudo, "sudo"}));
  EXPECT_EQ(decide_elevator(false, true, without), (Elevator{Elevator::Kind::sudo, "sudo"}));
  // The argument vectors the real roads start: the wrapper always through /bin/sh, pkexec
  // by the path found on PATH, sudo without asking for a password.
  using Args = std::vector<std::string>;
  EXPECT_EQ(elevated_command({Elevator::Kind::direct, "/bin/sh"}, "/x/s.sh"),
            (Args{"/bin/sh", "/x/s.sh"}));
  EXPECT_EQ(elevated_command({Elevator::Kind::pkexec, "/usr/bin/pkexec"}, "/x/s.sh"),
            (Args{"/usr/bin/pkexec", "/bin/sh", "/x/s.sh"}));
  EXPECT_EQ(elevated_command({Elevator::Kind::sudo, "sudo"}, "/x/s.sh"),
            (Args{"sudo", "-n", "/bin/sh", "/x/s.sh"}));
}

// Runs the wrapper through /bin/sh directly, with no pkexec or sudo between, as the first log line
// checked in OutcomesOfTheWrapper shows. This leaves the wrapper's own behaviour as the thing
// under test.
class ElevatedTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    elevated();
  }
};

TEST_F(ElevatedTest, OutcomesOfTheWrapper) {
  // A body that succeeds.
  ASSERT_TRUE(run_elevated_script(control_, "true\n"));
  // The result file, not the exit status, carries the outcome. The wrapper writes OK after a body
  // that succeeded; the cases below put other contents there.
  EXPECT_EQ(read_text(result_file_path()), "OK\n");
  auto log = install_log_messages();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "提权安装开始（/bin/sh）：" + transcript_path().string());
  EXPECT_EQ(log[1], "提权安装进程已结束（是否真的装上，以 SCM 状态为准）");

  // One body and what must come of it. A case that succeeds leaves both texts empty, and its log
  // line is not checked.
  struct Case {
    std::string body;
    std::string error;  // empty: success
    std::string log_line;
  };
  const std::string refused =
      "提权没有执行（多半是点了「否」）。日志 " + transcript_path().string();
  // The bodies use the wrapper's own variable res to write the result file, then kill the shell so
  // that the wrapper cannot overwrite it. Blank lines and a carriage return around OK are
  // tolerated, and the message after FAIL: is trimmed. Content that is neither counts as no
  // result, and the output is put in the log. A body that fails without error output is reported
  // by its exit code.
  const Case cases[] = {
      // The first failing command ends the body; its last error line is the message.
      {"echo ' m ' >&2\nfalse\necho never > \"$out\"\n", "换服务失败：m", "提权脚本报错：m"},
      {"exit 4\n", "换服务失败：exit code 4", "提权脚本报错：exit code 4"},
      // Result files the wrapper did not write itself (its shell is gone before it can).
      {"printf '\\n  OK \\r\\n\\n' > \"$res\"\nkill -9 $$\n", "", ""},
      {"printf 'FAIL:  m \\n' > \"$res\"\nkill -9 $$\n", "换服务失败：m", "提权脚本报错：m"},
      {"printf 'NOPE' > \"$res\"\necho said-no\nkill -9 $$\n", refused,
       "提权没有结果文件（输出：said-no），按失败处理"},
  };
  for (const auto& c : cases) {
    auto r = run_elevated_script(control_, c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body << (r ? "" : r.error().full());
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().full(), c.error);
      EXPECT_EQ(install_log_messages().back(), c.log_line);
    }
  }
  EXPECT_EQ(read_text(transcript_path()).find("never"), std::string::npos);
}

// Nothing of an earlier run is run or read: a wrapper or result that cannot be removed stops
// the run before anything starts.
TEST_F(ElevatedTest, AnEarlierRunsFilesThatStayStopTheRun) {
  // Appears as soon as the body runs, so its absence proves that the run stopped before the script
  // was started.
  const fs::path marker = tmp_ / "ran";
  const std::string body = "touch " + sh_quoted(marker.string()).value() + "\n";
  for (const fs::path& old : {wrapper_script_path(), result_file_path()}) {
    // A non-empty folder in the file's place cannot be removed.
    fs::create_directories(old / "held");
    auto r = run_elevated_script(control_, body);
    ASSERT_FALSE(r) << old;
    EXPECT_TRUE(r.error().full().starts_with("提权脚本的旧文件删不掉：" + old.string()))
        << r.error().full();
    EXPECT_FALSE(fs::exists(marker));
    // Frees this path, so that the next round is stopped by the other file alone.
    fs::remove_all(old);
  }
  // An "OK" an earlier run left is never this run's outcome.
  write_text(result_file_path(), "OK\n");
  // The stale OK can be told from a fresh one only if it was removed first: this sudo exits
  // without running the wrapper, so nothing writes a result and the run must end as refused. Were
  // the old file still read, it would pass as a success.
  control_.set_elevation_probe([] { return false; });
  fake_tool("sudo", "exit 1\n");
  auto r = run_elevated_script(control_, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "提权没有执行（多半是点了「否」）。日志 " + transcript_path().string());
}

TEST_F(ElevatedTest, HangingScriptIsKilledAtTheLimit) {
  // The body needs 3 seconds, so a limit of 1 second ends the run well before the body could
  // finish by itself.
  control_.waits.elevated_limit = 1s;
  fs::path marker = tmp_ / "late";
  auto q = sh_quoted(marker.string()).value();
  auto start = std::chrono::steady_clock::now();
  auto r = run_elevated_script(control_, "sleep 3\ntouch " + q + "\n");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "换服务超过 1 秒没有结果，已终止。可能是授权框被关掉或脚本卡住，日志 " +
                transcript_path().string());
  // Shorter than the sleep in the body, which shows that the caller came back at the limit and did
  // not wait for the script.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(install_log_messages().back(), "提权安装超时，已终止（服务状态未确认）");
  // About 1 second has gone by already, so this wait ends near 4 seconds, past the moment at 3
  // when a surviving script would have created the marker.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(marker));  // the whole script was killed, not only its shell
}

TEST_F(ElevatedTest, MegabytesOfOutputNeverBlockIt) {
  // Six million bytes on each of stdout and stderr are far more than a pipe holds. If either
  // stream were a pipe that nobody drained until the end, the body would block in its write and
  // the run would end at the time limit instead.
  auto r = run_elevated_script(
      control_,
      "head -c 6000000 /dev/zero | tr '\\0' x\nhead -c 6000000 /dev/zero | tr '\\0' y >&2\n");
  EXPECT_TRUE(r) << (r ? "" : r.error().full());
}

TEST_F(ElevatedTest, HostileValuesReachTheScriptAsData) {
  int i = 0;
  for (const auto& text : kHostile) {
    // One output file per text, so that a script which wrote nothing cannot pass on the file of
    // the round before.
    fs::path out = tmp_ / ("echo" + std::to_string(i++));
    // The body first enters the temporary folder, so a substitution that ran would leave its file
    // where the last check looks. The folder and the output path are quoted in the same way as the
    // text.
    std::string body = "cd " + sh_quoted(tmp_.path().string()).value() + "\nprintf '%s' " +
                       sh_quoted(text).value() + " > " + sh_quoted(out.string()).value() + "\n";
    ASSERT_TRUE(run_elevated_script(control_, body));
    EXPECT_EQ(read_text(out), text);
  }
  EXPECT_FALSE(fs::exists(tmp_ / "pwned"));
}

TEST_F(ControlTest, FakePkexecRefusedAndGranted) {
  // With the probe answering no and a display set, the road leads to pkexec on PATH, here a double
  // that prints a refusal and leaves without starting the wrapper.
  control_.set_elevation_probe([] { return false; });
  env_.set("DISPLAY", ":0");
  fake_tool("pkexec", "echo 'Not authorized'\nexit 126\n");
  auto r = run_elevated_script(control_, "true\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "提权没有执行（多半是点了「否」）。日志 " + transcript_path().string());
  // No result file exists after the refusal, so the caller gets the general message, while what
  // the tool printed is kept in the log for whoever looks into it.
  EXPECT_EQ(install_log_messages().back(), "提权没有结果文件（输出：Not authorized），按失败处理");
  EXPECT_EQ(fake_args("pkexec"),
            (std::vector<std::string>{"/bin/sh", wrapper_script_path().string()}));
  const auto log = install_log_messages();
  ASSERT_GE(log.size(), 2u);
  // The entry before the last is the start line. It names the tool by the full path at which it
  // was found, not by its bare name.
  EXPECT_EQ(log[log.size() - 2], "提权安装开始（" + (tmp_ / "fakebin" / "pkexec").string() +
                                     "）：" + transcript_path().string());

  // The same tool granting: it runs what it was given.
  fake_tool("pkexec", "exec \"$@\"\n");
  control_.set_elevation_probe([] { return false; });
  EXPECT_TRUE(run_elevated_script(control_, "true\n"));
}

TEST_F(ControlTest, FakeSudoWithoutDisplay) {
  control_.set_elevation_probe([] { return false; });
  // Stands in for sudo: it insists on -n as the first argument, drops it and becomes the rest. A
  // call without -n would end with exit 1 and no result file.
  fake_tool("sudo", "[ \"$1\" = -n ] || exit 1\nshift\nexec \"$@\"\n");
  EXPECT_TRUE(run_elevated_script(control_, "true\n"));
  EXPECT_EQ(fake_args("sudo"),
            (std::vector<std::string>{"-n", "/bin/sh", wrapper_script_path().string()}));
}

// A one-shot server on the service's socket path.
// A listening socket of the test at `path` (its folder made).
int listen_at(const fs::path& path) {
  fs::create_directories(path.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the name stays terminated even if a long
  // path is cut to fit.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// Serves a single connection: reads up to the first line feed, sends the reply if there is one,
// and closes. The thread keeps the request for the test to fetch with request().
class OneShotServer {
 public:
  OneShotServer(const fs::path& path, std::string reply) {
    // The socket listens before the constructor returns, so a client may connect at once, even if
    // the thread has not reached accept yet.
    fd_ = listen_at(path);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[64];
      std::string got;
      // One recv may bring just part of the line, so the pieces are joined until a line feed or
      // the end of the stream.
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      request_ = got;
      // An empty reply means closing without a word. MSG_NOSIGNAL turns a write to a client that
      // has gone into an error instead of a signal that would end the test program.
      if (!reply.empty()) (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes an accept that no client ever reached, without which the join
    // would wait forever. The descriptor is closed after the join, so the thread never works on a
    // number that has been given out again.
    thread_.join();
    ::close(fd_);
  }
  // Waits for the thread to end, which makes request_ complete and readable without a lock. Call
  // it after a client has connected, or it blocks in the join.
  std::string request() {
    thread_.join();
    // Joining a thread twice throws, so an empty one takes its place for the destructor to join.
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

// Hands every connection it accepts to `serve`, one after the other, until it is destroyed;
// the connection is closed when `serve` returns.
class PeerServer {
 public:
  PeerServer(const fs::path& path, std::function<void(int)> serve) : fd_(listen_at(path)) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Counted before the peer is served, so a client that has its answer can rely on being in
        // the count.
        ++accepted_;
        serve(c);
        ::close(c);
      }
    });
  }
  ~PeerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The loop notices the shutdown when it is back in accept, so destruction waits for a running
    // serve to return. A serve that reads until the end returns once its client has closed.
    thread_.join();
    ::close(fd_);
  }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  // Written by the server's thread while the test may read it, hence atomic.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(ControlTest, PipeTick) {
  control_.waits.pipe_attempts = 3;
  control_.waits.pipe_retry = 20ms;
  auto start = std::chrono::steady_clock::now();
  auto r = service_pipe_tick(control_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "连不上服务管道 " + pipe_path().string() +
                                  "（No such file or directory (os error 2)）");
  // Each of the three failed attempts costs a wait of 20 ms, not merely the two gaps between them:
  // 3 x 20 = 60 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);  // three waits

  {
    // The reply is the first line, trimmed: the blanks around the object and the line "more" must
    // not reach the caller.
    OneShotServer server(pipe_path(), " {\"kicked\":true} \nmore\n");
    auto ok = service_pipe_tick(control_);
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(*ok, "{\"kicked\":true}");
    EXPECT_EQ(server.request(), "{\"cmd\":\"tick\"}\n");
  }
  // The socket file outlives its server and would make the next bind fail.
  fs::remove(pipe_path());
  {
    OneShotServer server(pipe_path(), "");
    // A service that closes without answering gives a success with an empty reply, not an error.
    auto empty = service_pipe_tick(control_);
    ASSERT_TRUE(empty) << empty.error().full();
    EXPECT_EQ(*empty, "");
  }
}

TEST_F(ControlTest, PipeRequestAgainstServicesThatDoNotAnswer) {
  control_.waits.pipe_attempts = 3;
  control_.waits.pipe_retry = 20ms;
  control_.waits.pipe_request_limit = 1s;
  const std::string prefix = "连不上服务管道 " + pipe_path().string() + "（";
  // Turns both outcomes into one text, so a mismatch shows whether a reply or an error came and
  // what it said.
  auto outcome = [](const Result<std::string>& r) {
    return r ? "reply: " + *r : "error: " + r.error().full();
  };
  {
    // Every place taken: each attempt is told so at once.
    PeerServer busy(pipe_path(), [](int c) {
      const std::string line = std::string(kPipeBusyReply) + "\n";
      (void)!::send(c, line.data(), line.size(), MSG_NOSIGNAL);
    });
    EXPECT_EQ(outcome(service_pipe_tick(control_)),
              "error: " + prefix + "所有管道实例都在使用中）");
    // A busy answer is retried like a failed connect, until all three attempts are used up.
    EXPECT_EQ(busy.accepted(), 3);
  }
  fs::remove(pipe_path());
  {
    // Takes the connection and reads, but never answers.
    PeerServer silent(pipe_path(), [](int c) {
      char buf[64];
      // Ends when the client gives up and closes its side, which lets the server's destructor join
      // the thread.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(service_pipe_tick(control_)), "error: " + prefix + "等回复超过 1 秒）");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
  }
  fs::remove(pipe_path());
  {
    // Accepts and closes at once, with the request unread.
    PeerServer closer(pipe_path(), [](int) {});
    // Whether the client's write, its read or neither meets the closed socket depends on timing,
    // and closing with unread data can show up as a reset. Repeating it covers the different
    // orders, and each must come out as an empty reply.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(outcome(service_pipe_tick(control_)), "reply: ") << i;
  }
}

// Real installs of zyvnet through the install script and zyvsc; root only.
class DeployTest : public ElevatedTest {
 protected:
  // The skip comes first, so without root nothing of the machine is set up. The carried files
  // start at version 1.0.36, the base for the replacements the tests make.
  void SetUp() override {
    ZYV_SKIP_UNLESS_ROOT();
    ElevatedTest::SetUp();
    really_elevated();
    testing::carry_service_files(prog_, "1.0.36\n");
  }
  nlohmann::json service_json() {
    // With exceptions off, a broken record becomes a discarded value here instead of throwing out
    // of the parser.
    return nlohmann::json::parse(read_text(machine() / "service.json"), nullptr, false);
  }
  // Picks the lines of the form "service_install_ok {...}" and splits them at the first space. The
  // fields stay text, so the tests compare the order of the keys as well as their values; the
  // lines of the elevated runner are passed over.
  std::vector<nlohmann::json> install_events() {
    std::vector<nlohmann::json> out;
    for (auto& m : install_log_messages()) {
      if (!m.starts_with("service_")) continue;
      auto sp = m.find(' ');
      out.push_back({{"ev", m.substr(0, sp)}, {"fields", m.substr(sp + 1)}});
    }
    return out;
  }
};

TEST_F(DeployTest, InstallSwapAndRemove) {
  // The folder's name holds quotes, substitutions, blanks and a line feed. It has to pass through
  // the script, service.json and the log and come out unchanged in each.
  fs::path data = tmp_ / "data it's ’ $(touch pwned) `id` a  b\nc";
  fs::create_directories(data);
  auto r = service_install(control_, data, true);
  ASSERT_TRUE(r) << r.error().full() << "\n" << read_text(transcript_path());
  EXPECT_EQ(*r, "系统服务 ZyvNet 已安装并运行");
  EXPECT_EQ(scm_query_service(), (ServiceQuery{true, true}));
  auto j = service_json();
  EXPECT_EQ(j.value("exe", ""), deployed_service_program().string());
  EXPECT_EQ(j.value("runtime_dir", ""), data.string());
  EXPECT_EQ(j.value("version", ""), "1.0.36");
  EXPECT_TRUE(deployed_service_exe());
  EXPECT_EQ(read_service_runtime_dir(), data.string());
  EXPECT_FALSE(fs::exists(tmp_ / "pwned"));
  // A substitution could also have run in the test's own working folder, so both places are
  // checked.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  // Modes: folders and programs 0755, the rest 0644.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, so an
    // unexpected special bit fails the check too.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(deployed_service_dir()), 0755u);
  EXPECT_EQ(mode(deployed_service_program()), 0755u);
  EXPECT_EQ(mode(deployed_service_dir() / "version.txt"), 0644u);
  EXPECT_EQ(mode(machine() / "service.json"), 0644u);

  auto tick = service_pipe_tick(control_);
  ASSERT_TRUE(tick) << tick.error().full();
  auto reply = nlohmann::json::parse(*tick, nullptr, false);
  EXPECT_EQ(reply.value("kicked", false), true) << *tick;

  auto events = install_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["ev"], "service_install_begin");
  // ordered_json writes its keys in the order given here, which must match the logged line
  // exactly. installed_version is empty because nothing was installed before.
  nlohmann::ordered_json begin = {{"runtime", data.string()},
                                  {"deploy_dir", prog_.string()},
                                  {"elevate", true},
                                  {"deployed_version", "1.0.36"},
                                  {"installed_version", ""}};
  EXPECT_EQ(events[0]["fields"], begin.dump());
  EXPECT_EQ(events[1]["ev"], "service_install_registered");
  // zyvnet, zyvnet_install.sh, version.txt and zyvsc, counted by the elevated step.
  nlohmann::ordered_json registered = {{"copied", 4},
                                       {"fail", nlohmann::json::array()},
                                       {"home", deployed_service_dir().string()},
                                       {"version", "1.0.36"}};
  EXPECT_EQ(events[1]["fields"], registered.dump());
  EXPECT_EQ(events[2]["ev"], "service_install_ok");
  nlohmann::ordered_json ok = {{"version", "1.0.36"}, {"home", deployed_service_dir().string()}};
  EXPECT_EQ(events[2]["fields"], ok.dump());

  // A new carried version replaces the running service.
  write_text(prog_ / "version.txt", "1.0.37\n");
  auto pid_before = scm::query_service("ZyvNet").pid;
  auto swapped = service_swap_files(control_, data);
  ASSERT_TRUE(swapped) << swapped.error().full() << "\n" << read_text(transcript_path());
  EXPECT_EQ(*swapped, "后台服务已从 1.0.36 换成 1.0.37");
  // The replacement may return while the service is still starting, so its state is polled; the
  // pid is compared once it runs.
  ASSERT_TRUE(testing::eventually([] { return scm_query_service().running; }, 10s));
  EXPECT_NE(scm::query_service("ZyvNet").pid, pid_before);
  EXPECT_EQ(read_text(deployed_service_dir() / "version.txt"), "1.0.37\n");

  // Identical files are not copied again.
  struct stat before {};
  ::stat(deployed_service_program().c_str(), &before);
  ASSERT_TRUE(service_swap_files(control_, data));
  struct stat after {};
  ::stat(deployed_service_program().c_str(), &after);
  // Putting a new file in place of the old one would change the inode. The same number means that
  // the program was left alone, which equal contents could not show.
  EXPECT_EQ(before.st_ino, after.st_ino);
  ASSERT_TRUE(service_install(control_, data, false));
  EXPECT_NE(install_log_messages().back().find("service_install_ok"), std::string::npos);
  bool zero_copied = false;
  for (auto& e : install_events()) {
    // Compares just the start of the fields, which is enough for copied and fail. The first
    // install also logged this event, with 4 copied, so the loop searches for one with 0.
    if (e["ev"] == "service_install_registered" &&
        e["fields"].get<std::string>().starts_with("{\"copied\":0,\"fail\":[]")) {
      zero_copied = true;
    }
  }
  EXPECT_TRUE(zero_copied);

  auto gone = service_uninstall(control_);
  ASSERT_TRUE(gone) << gone.error().full();
  EXPECT_EQ(*gone, "系统服务 ZyvNet 已卸载（管理器将按门禁禁止使用）");
  EXPECT_EQ(scm_query_service(), (ServiceQuery{false, false}));
  // Removing what is already gone still runs the script and succeeds at the first check.
  EXPECT_TRUE(service_uninstall(control_));
}

TEST_F(DeployTest, FilesBelongToTheUserWhoAskedAndRootWritesNothingOfTheirs) {
  // Root with SUDO_USER set stands for "nobody" asking for the install through sudo.
  if (!scm::invoking_user().empty() && !platform::env_var("SUDO_USER")) {
    env_.set("SUDO_USER", "nobody");
  }
  if (scm::invoking_user() != "nobody") GTEST_SKIP() << "no user nobody here";
  // Opens both folders to 0755, because the user nobody must pass through them to reach the
  // carried files and the data.
  for (const fs::path& p : {tmp_.path(), prog_}) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  fs::path data = tmp_ / "d";
  for (const fs::path& p : {data, tmp_ / "crash", tmp_ / "home"}) {
    fs::create_directories(p);
    // 65534 is the usual id of nobody on Linux; the owner checks below expect the same number.
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  // The machine folder is not there: the elevated step makes it and everything in it.
  ASSERT_FALSE(fs::exists(machine()));
  write_text(prog_ / "version.txt", "1.0.36\n");
  auto r = service_install(control_, data, true);
  ASSERT_TRUE(r) << r.error().full() << "\n" << read_text(transcript_path());
  // A link the user left where a temporary copy goes is replaced, never written through.
  write_text(tmp_ / "victim", "keep");
  // The link sits under the temporary name of version.txt. A copy that opened it for writing would
  // follow it and put 1.0.37 into victim, which must still say keep.
  fs::create_symlink(tmp_ / "victim", deployed_service_dir() / ".version.txt.tmp");
  write_text(prog_ / "version.txt", "1.0.37\n");
  auto s = service_swap_files(control_, data);
  ASSERT_TRUE(s) << s.error().full() << "\n" << read_text(transcript_path());
  EXPECT_EQ(read_text(tmp_ / "victim"), "keep");
  auto owner = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
  };
  for (const char* f : {"zyvnet", "zyvnet_install.sh", "version.txt", "zyvsc"}) {
    EXPECT_EQ(owner(deployed_service_dir() / f), 65534u) << f;
  }
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  struct Folder {
    fs::path path;
    unsigned mode;
  };
  // run and logs are closed to other users with 0750; the remaining folders can be read by
  // everyone.
  for (const Folder& d : {Folder{machine(), 0755}, Folder{deployed_service_dir(), 0755},
                          Folder{machine() / "run", 0750}, Folder{machine() / "logs", 0750},
                          Folder{machine() / "scm", 0755}}) {
    EXPECT_EQ(owner(d.path), 65534u) << d.path;
    EXPECT_EQ(mode(d.path), d.mode) << d.path;
  }
  EXPECT_EQ(owner(machine() / "scm" / "ZyvNet.json"), 65534u);
  // The running service is that user's.
  pid_t pid = scm::query_service("ZyvNet").pid;
  ASSERT_GT(pid, 0);
  // The owner of a process's folder under /proc is normally the user it runs as, so this shows the
  // live process and not just what the record says.
  EXPECT_EQ(owner(fs::path("/proc") / std::to_string(pid)), 65534u);
  EXPECT_EQ(owner(machine() / "service.json"), 65534u);
  EXPECT_EQ(scm::read_service("ZyvNet").value().user, "nobody");
  EXPECT_EQ(read_text(deployed_service_dir() / "version.txt"), "1.0.37\n");
}

// The copy is part of the elevated step when the desktop cannot write the deployed folder; a
// copy that fails there is reported as the copy step, with what the step said per file.
TEST_F(DeployTest, ACopyThatFailsInsideTheElevatedStep) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand for a sudo install for nobody";
  env_.set("SUDO_USER", "nobody");
  if (scm::invoking_user() != "nobody") GTEST_SKIP() << "no user nobody here";
  // The folder is opened to 0755 so that the copy fails at the carried program, whose own mode is
  // the obstacle, and not earlier on the way to it.
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  // The carried program is root's alone: the service's user cannot read it to copy.
  fs::permissions(prog_ / "zyvnet", fs::perms::owner_all);
  fs::path data = tmp_ / "d";
  fs::create_directories(data);
  auto r = service_install(control_, data, true);
  ASSERT_FALSE(r);
  // Only the two ends of the message are fixed. Between them stands what the step said about
  // zyvnet, and the transcript is printed if the start does not match.
  const std::string head = "服务件搬不到 " + deployed_service_dir().string() + "（zyvnet: ";
  EXPECT_TRUE(r.error().full().starts_with(head)) << r.error().full() << "\n"
                                                  << read_text(transcript_path());
  EXPECT_TRUE(r.error().full().ends_with("）。这一步需要管理员权限")) << r.error().full();
  auto events = install_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["ev"], "service_install_fail");
  EXPECT_EQ(events.back()["fields"],
            (nlohmann::ordered_json{{"step", "copy_files"}, {"err", r.error().full()}}).dump());
  // The failed copy ends the install before registration, so no service is left pointing at an
  // incomplete folder.
  EXPECT_FALSE(scm_query_service().installed);
}

TEST_F(DeployTest, HostileVersionIsRecordedAsData) {
  // Single and double quotes, both kinds of substitution and backslashes: text that would break
  // out of a shell word or a JSON string if it were pasted in. The line feed at the end of
  // version.txt is not part of the recorded version.
  const std::string version = "9.9'$(touch pwned)`id` \"x\\y\"";
  write_text(prog_ / "version.txt", version + "\n");
  fs::path data = tmp_ / "d";
  fs::create_directories(data);
  auto r = service_install(control_, data, true);
  ASSERT_TRUE(r) << r.error().full() << "\n" << read_text(transcript_path());
  EXPECT_EQ(service_json().value("version", ""), version);
  EXPECT_FALSE(fs::exists(tmp_ / "pwned"));
}

// Removes the script first and then the program. With both gone the message is about the program,
// which shows that it is checked before the script.
TEST_F(DeployTest, PackagingGapsAndStaleService) {
  fs::remove(prog_ / "zyvnet_install.sh");
  auto r = service_install(control_, tmp_ / "d", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "找不到安装脚本 " + (prog_ / "zyvnet_install.sh").string());
  fs::remove(prog_ / "zyvnet");
  r = service_install(control_, tmp_ / "d", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "分发包里没有 zyvnet.exe（" + (prog_ / "zyvnet").string() +
                                  "）。这是打包缺口，不是用户的问题");
  // The same gap met by a replacement has its own wording, and names the folder instead of the
  // file.
  auto s = service_swap_files(control_, tmp_ / "d");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "分发目录里没有 zyvnet.exe（" + prog_.string() + "）");
  // With no service registered there is nothing to replace at start, so the answer is no outcome
  // at all and not the packaging error that the direct call gives.
  EXPECT_EQ(service_swap_at_start(control_, tmp_ / "d"), std::nullopt);  // nothing registered
}

}  // namespace
}  // namespace zyv::service
