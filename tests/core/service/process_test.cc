// zyvnet and zyvsc as child processes: the console banner, the service mode under a test's
// notify socket and under the registry, controls by signal, and the registry's restarts.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"
#include "support/temp.h"
#include "zyv/platform/env.h"
#include "zyv/platform/file_lock.h"
#include "zyv/platform/process.h"

namespace zyv::service {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::eventually;
using testing::log_texts;
using zyv::testing::read_text;
using zyv::testing::TempDir;
using zyv::testing::write_text;
namespace fs = std::filesystem;

// ThreadSanitizer's runtime runs a thread of its own in each process, under the program's name.
#if defined(__SANITIZE_THREAD__)
constexpr int kRuntimeThreads = 1;
#else
// Added wherever the threads named "zyvnet" are counted.
constexpr int kRuntimeThreads = 0;
#endif

// Path of a built program; without ZYV_TEST_BIN_DIR it is taken relative to the current folder.
fs::path bin(const char* name) {
  auto dir = platform::env_var("ZYV_TEST_BIN_DIR");
  return fs::path(dir.value_or(".")) / "manager" / "service" / name;
}

// A datagram socket that plays the service manager's notify socket.
class NotifySocket {
 public:
  // Binds at once, so the socket has to exist before the child starts, or its first message would
  // have nowhere to go. A name that begins with '@' is an abstract address, any other a path.
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    // An abstract address starts with a zero byte, and each byte within the given length belongs
    // to the name, so the length must be exact. A path is passed with its closing zero, which the
    // zeroed structure already holds; that is the one byte added.
    if (name_[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      len += 1;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  // Closing does not remove the file of a path socket, so a test that reuses the path deletes it
  // first.
  ~NotifySocket() { ::close(fd_); }
  const std::string& name() const { return name_; }
  // The next datagram; empty when none arrives in time.
  std::string next(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buf[4096];
    // One recv takes one datagram, so each call yields a whole message and two messages are never
    // joined.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Runs the built zyvnet and zyvsc as separate processes whose environment points into a temporary
// folder. Tests put files into machine() or crash() first, start a child with options() and
// start() or call the registry tool through zyvsc(), then judge by exit codes, output, log files,
// /proc and a ping over the socket.
class ServiceProcessTest : public ::testing::Test {
 protected:
  fs::path machine() const { return tmp_ / "m"; }
  fs::path crash() const { return tmp_ / "c"; }
  fs::path sock() const { return machine() / "run" / "zyvnet.sock"; }

  // Redirects the folders and removes what a service manager would have set, so a child looks as
  // if started from a plain shell even when the tests run under one. Some tests add NOTIFY_SOCKET
  // or INVOCATION_ID to env_set although env_unset lists both; those cases need env_set to win.
  platform::SpawnOptions options(const fs::path& program, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = program.string();
    o.args = std::move(args);
    o.env_set = {{"ZYV_MACHINE_DIR", machine().string()},
                 {"ZYV_CRASH_DIR", crash().string()},
                 {"HOME", (tmp_ / "home").string()},
                 {"LOCALAPPDATA", (tmp_ / "lad").string()}};
    o.env_unset = {"NOTIFY_SOCKET", "INVOCATION_ID", "ZYV_RUNTIME", "ZYV_RUNTIME_DIR", "ZYV_HOME"};
    o.stdout_spec = platform::OutputSpec::capture();
    o.stderr_spec = platform::OutputSpec::capture();
    return o;
  }
  // A failed spawn is recorded as a test failure and gives an empty Child, so callers need not
  // check a result.
  platform::Child start(platform::SpawnOptions o) {
    auto c = platform::spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().full());
    return c ? std::move(*c) : platform::Child();
  }
  // Waits for the tool to end, at most 60 seconds. A nonzero exit code is an ordinary result for
  // the caller to judge, as many tests expect a refusal.
  platform::RunResult zyvsc(std::vector<std::string> args) {
    auto o = options(bin("zyvsc"), std::move(args));
    auto r = platform::run(o, 60s);
    EXPECT_TRUE(r);
    return r ? *r : platform::RunResult{};
  }
  std::vector<std::string> boot_lines() { return log_texts(crash() / "service_boot.log"); }
  // Counts threads by name from /proc/<pid>/task/<tid>/comm. Threads and the process itself may
  // vanish during the walk, so errors end it quietly with what was found. The kernel keeps 15
  // characters of a name, which "zyvnet-update" with 13 fits.
  std::map<std::string, int> thread_names(pid_t pid) {
    std::map<std::string, int> names;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end;
         !ec && it != end; it.increment(ec)) {
      // The main thread carries the program's name without being one of its named threads.
      if (it->path().filename() == std::to_string(pid)) continue;
      std::string comm = read_text(it->path() / "comm");
      // The kernel ends the name with a line feed, which would keep it from matching.
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      names[comm]++;
    }
    return names;
  }
  // The service files as a desktop carries them, in a folder every user can read (the
  // install runs as another user).
  fs::path carried_service_files() {
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    const fs::path prog = tmp_ / "prog";
    fs::create_directories(prog);
    // copy_file without options refuses an existing target, so this can be called once per test.
    for (const char* f : {"zyvnet", "zyvnet_install.sh", "zyvsc"}) fs::copy_file(bin(f), prog / f);
    write_text(prog / "version.txt", "1.0.37");
    return prog;
  }
  // Opens a new connection each time and returns false while there is no socket or no answer,
  // which makes it fit for polling with eventually().
  bool pings() {
    Client c(sock());
    if (!c.connected() || !c.send("{\"cmd\":\"ping\"}\n")) return false;
    auto line = c.read_line();
    return !line.empty() && nlohmann::json::parse(line, nullptr, false).value("ok", false);
  }

  TempDir tmp_;
};

TEST_F(ServiceProcessTest, ConsoleModePrintsTheBannerAndServes) {
  // None of these selects the service mode: the word must be the first argument, in lower case and
  // without dashes.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"Service"}, {"--service"}, {"console", "service"}}) {
    // Without a clean folder the later rounds would find more than one "host_start" event, and the
    // store would no longer be fresh.
    fs::remove_all(machine());
    auto o = options(bin("zyvnet"), args);
    auto child = start(o);
    ASSERT_TRUE(eventually([&] { return pings(); }, 10s));
    child.terminate();
    child.wait(10s);
    std::string out = child.stdout_text();
    // Compares the whole output, so the banner must be the one thing printed, on a single line.
    EXPECT_EQ(out, R"({"mode":"console","pipe":")" + sock().string() + R"(","runtime":")" +
                       machine().string() + "\",\"svc\":\"ZyvNet\"}\n");
    // The host opened its store on the runtime folder; no boot record in this mode.
    EXPECT_TRUE(fs::exists(machine() / "config" / "zyv_config.json"));
    EXPECT_FALSE(fs::exists(crash() / "boot.log"));
    auto starts = testing::events_named(machine() / "logs", "host_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["runtime"], machine().string());
    EXPECT_EQ(starts[0]["version"], "1.0.37");
    EXPECT_EQ(starts[0]["fresh"], true);
  }
}

TEST_F(ServiceProcessTest, ConsoleRuntimeComesFromServiceJson) {
  // The blank in the name checks that the path survives from service.json to the banner and the
  // created folders.
  const fs::path root = tmp_ / "data root";
  write_text(machine() / "service.json", R"({"runtime_dir":")" + root.string() + "\"}");
  auto child = start(options(bin("zyvnet"), {}));
  ASSERT_TRUE(eventually([&] { return pings(); }, 10s));
  child.terminate();
  child.wait(10s);
  EXPECT_NE(child.stdout_text().find("\"runtime\":\"" + root.string() + "\""), std::string::npos);
  EXPECT_TRUE(fs::exists(root / "config" / "zyv_config.json"));
}

TEST_F(ServiceProcessTest, ServiceModeFromAShellIsRefused) {
  auto r = platform::run(options(bin("zyvnet"), {"service"}), 30s);
  ASSERT_TRUE(r);
  // options() removed both signs of a service manager, so the program has to give up with code 1
  // before it writes anything to the crash folder.
  EXPECT_EQ(r->status.exit_code, 1);
  EXPECT_TRUE(r->err.starts_with("Error: 向 SCM 注册服务入口失败（必须由服务控制管理器启动）: "))
      << r->err;
  EXPECT_EQ(r->out, "");
  EXPECT_FALSE(fs::exists(crash() / "service_boot.log"));
  EXPECT_FALSE(fs::exists(crash() / "boot.log"));
}

// The service under a notify socket of the test's own, stopped by each stop signal.
TEST_F(ServiceProcessTest, UnderANotifySocketItReportsAndStopsOnControls) {
  struct Case {
    bool abstract;
    int stop_signal;
  };
  // Covers both kinds of socket address and three signals that each have to lead to the same
  // orderly stop.
  for (const Case& k : {Case{false, SIGTERM}, Case{true, SIGINT}, Case{false, SIGPWR}}) {
    SCOPED_TRACE(k.stop_signal);
    // The boot log is compared as a whole below, so lines from the previous round must go.
    fs::remove_all(crash());
    // Abstract names live outside the file system and outside the temporary folder; the pid keeps
    // test processes that run at the same time apart.
    std::string name = k.abstract ? "@zyv-test-notify-" + std::to_string(::getpid())
                                  : (tmp_ / "notify.sock").string();
    fs::remove(tmp_ / "notify.sock");
    NotifySocket notify(name);
    auto o = options(bin("zyvnet"), {"service"});
    o.env_set.push_back({"NOTIFY_SOCKET", name});
    auto child = start(o);
    std::string ready = notify.next();
    EXPECT_EQ(ready, "READY=1\nMAINPID=" + std::to_string(child.pid()) + "\n");
    ASSERT_TRUE(eventually([&] { return pings(); }, 10s));
    // The main thread is left out of the count, so two further threads carry the program's name
    // and one the update name. Polled, because threads start after READY has been sent.
    EXPECT_TRUE(eventually([&] {
      auto names = thread_names(child.pid());
      return names["zyvnet"] == 2 + kRuntimeThreads && names["zyvnet-update"] == 1;
    }));

    // Interrogate and a parameter change leave it running.
    ::kill(child.pid(), SIGUSR1);
    ::kill(child.pid(), SIGHUP);
    // Gives both signals time to act; an empty try_wait() then shows that the process did not end.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(child.try_wait());
    EXPECT_TRUE(pings());

    auto t0 = std::chrono::steady_clock::now();
    ::kill(child.pid(), k.stop_signal);
    auto st = child.wait(10s);
    ASSERT_TRUE(st);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    EXPECT_EQ(st->exit_code, 0);
    // Read after the exit: the datagram stays queued in the test's socket although its sender is
    // gone.
    EXPECT_EQ(notify.next(2s), "STOPPING=1\n");
    EXPECT_EQ(boot_lines(),
              (std::vector<std::string>{"scm=Running", "run_host 正常返回（收到停服信号）"}));
    std::string boot = read_text(crash() / "boot.log");
    EXPECT_NE(boot.find(R"("extra":{"mode":"service","service_home":")" +
                        (machine() / "service").string() + R"(","version":"1.0.37"})"),
              std::string::npos)
        << boot;
  }
}

TEST_F(ServiceProcessTest, InvocationIdAloneCountsAsTheServiceManager) {
  auto o = options(bin("zyvnet"), {"service"});
  // No notify socket is set here, so readiness can be seen only through the ping.
  o.env_set.push_back({"INVOCATION_ID", "0123456789abcdef0123456789abcdef"});
  auto child = start(o);
  ASSERT_TRUE(eventually([&] { return pings(); }, 10s));
  ::kill(child.pid(), SIGTERM);
  auto st = child.wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 0);
}

TEST_F(ServiceProcessTest, AnUncreatableRuntimeFolderStopsTheService) {
  write_text(tmp_ / "plain-file", "x");
  // A path below a plain file cannot be created, not even by root, so the failure does not depend
  // on who runs the test.
  const fs::path bad = tmp_ / "plain-file" / "root";
  write_text(machine() / "service.json", R"({"runtime_dir":")" + bad.string() + "\"}");
  NotifySocket notify((tmp_ / "notify.sock").string());
  auto o = options(bin("zyvnet"), {"service"});
  o.env_set.push_back({"NOTIFY_SOCKET", notify.name()});
  auto child = start(o);
  auto st = child.wait(20s);
  ASSERT_TRUE(st);
  // The exit code is 0 in spite of the failure; the reason is found in the boot log and on stderr.
  EXPECT_EQ(st->exit_code, 0);
  // READY is sent before the runtime folder is made, so even this run announces itself and then
  // reports its stop.
  EXPECT_TRUE(notify.next().starts_with("READY=1\n"));
  EXPECT_EQ(notify.next(), "STOPPING=1\n");
  auto lines = boot_lines();
  // After the state line, the same reason appears three times, once for each level it passes
  // through: making the folder, run_host and service_main.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "scm=Running");
  const std::string head = "建运行时目录失败 " + bad.string();
  EXPECT_TRUE(lines[1].starts_with(head + "：")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("run_host 失败：" + head + ": ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("service_main 失败（进程即将退出）：" + head + ": "))
      << lines[3];
  EXPECT_TRUE(child.stderr_text().starts_with("zyvnet service: " + head + ": "))
      << child.stderr_text();
}

// A service user who may not make or use run/ in the machine folder is told why in the boot
// log, each time the socket cannot be made.
TEST_F(ServiceProcessTest, AServiceUserWithoutItsRunFolderSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay out folders for another user";
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  fs::create_directories(crash());
  // The service user must be able to write the boot log and the data folder, so that run/ is left
  // as the one obstacle.
  ASSERT_EQ(::chown(crash().c_str(), 65534, 65534), 0);
  const fs::path data = tmp_ / "data";
  fs::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  struct Case {
    bool root_run;  // run/ left by a root run, else no run/ and a machine folder of root's
    std::string why;
  };
  const Case cases[] = {
      {false, "服务用户 nobody 不能在 " + machine().string() + "（属于 root）里建管道目录 run"},
      {true, "管道目录 " + (machine() / "run").string() + " 属于 root，不属于服务用户 nobody"},
  };
  for (const auto& c : cases) {
    fs::remove_all(machine());
    fs::remove(crash() / "service_boot.log");
    fs::create_directories(machine());
    if (c.root_run) fs::create_directories(machine() / "run");
    write_text(machine() / "service.json", R"({"runtime_dir":")" + data.string() + "\"}");
    // setpriv changes the user and then replaces itself with zyvnet, so the child's pid is that of
    // the service and kill() reaches it directly. No argument follows, so it runs in console mode.
    auto o = options("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", bin("zyvnet").string()});
    auto child = start(o);
    ASSERT_TRUE(eventually([&] { return !boot_lines().empty(); }, 10s));
    // Killed by the test, as a socket that cannot be made does not end the process.
    child.kill();
    child.wait(5s);
    auto lines = boot_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(
        lines[0].starts_with("建管道失败 第1次 " + c.why + "：请用管理员权限重新安装服务: "))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("（pipe=" + sock().string() + "）")) << lines[0];
  }
}

TEST_F(ServiceProcessTest, TheRegistryStartsQueriesAndStopsTheService) {
  auto created = zyvsc({"create", "ZyvNet", bin("zyvnet").string(), "service"});
  ASSERT_EQ(created.status.exit_code, 0) << created.err;
  EXPECT_NE(zyvsc({"create", "zyvnet", "/bin/true"}).status.exit_code, 0);  // names ignore case

  // The file carries the spelling given to create, although look-ups ignore case.
  auto record = nlohmann::json::parse(read_text(machine() / "scm" / "ZyvNet.json"));
  EXPECT_EQ(record["name"], "ZyvNet");
  EXPECT_EQ(record["exe"], bin("zyvnet").string());
  EXPECT_EQ(record["args"], nlohmann::json({"service"}));
  EXPECT_EQ(record["restart"], "no");
  EXPECT_FALSE(record["user"].get<std::string>().empty());
  EXPECT_NE(zyvsc({"qc", "zyvnet"})
                .out.find("BINARY_PATH_NAME : " + bin("zyvnet").string() + " service\n"),
            std::string::npos);
  // The default policy "no" is left out of the listing altogether.
  EXPECT_EQ(zyvsc({"qc", "zyvnet"}).out.find("FAILURE_ACTIONS"), std::string::npos);
  EXPECT_NE(zyvsc({"query", "ZYVNET"}).out.find("STATE : 1 STOPPED\n"), std::string::npos);

  auto started = zyvsc({"start", "ZyvNet"});
  ASSERT_EQ(started.status.exit_code, 0) << started.err;
  EXPECT_NE(zyvsc({"query", "zyvnet"}).out.find("STATE : 4 RUNNING\n"), std::string::npos);
  EXPECT_NE(zyvsc({"start", "ZyvNet"}).status.exit_code, 0);   // already running
  EXPECT_NE(zyvsc({"delete", "ZyvNet"}).status.exit_code, 0);  // not while it runs
  // RUNNING is reported before the host starts: the socket follows shortly.
  EXPECT_TRUE(eventually([&] { return pings(); }, 10s));
  EXPECT_EQ(boot_lines(), (std::vector<std::string>{"scm=Running"}));
  EXPECT_NE(read_text(crash() / "boot.log")
                .find("\"service_home\":\"" + (machine() / "service").string() + "\""),
            std::string::npos);
  // The pid file names the service process itself, whose threads are counted next.
  auto pid = std::stoi(read_text(machine() / "scm" / "ZyvNet.pid"));
  EXPECT_TRUE(eventually([&] {
    auto names = thread_names(pid);
    return names["zyvnet"] == 2 + kRuntimeThreads && names["zyvnet-update"] == 1;
  }));

  auto t0 = std::chrono::steady_clock::now();
  auto stopped = zyvsc({"stop", "ZyvNet"});
  EXPECT_EQ(stopped.status.exit_code, 0) << stopped.err;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // Asked once without polling: stop must not return before the service has ended.
  EXPECT_NE(zyvsc({"query", "zyvnet"}).out.find("STATE : 1 STOPPED\n"), std::string::npos);
  EXPECT_EQ(boot_lines(),
            (std::vector<std::string>{"scm=Running", "run_host 正常返回（收到停服信号）"}));
  // Polled, unlike the state above, because this log line may come after stop has returned.
  EXPECT_TRUE(eventually([&] {
    return read_text(machine() / "scm" / "ZyvNet.log").find("ZyvNet 已退出，代码 0") !=
           std::string::npos;
  }));
  EXPECT_NE(zyvsc({"stop", "ZyvNet"}).status.exit_code, 0);  // not running

  EXPECT_EQ(zyvsc({"delete", "zyvnet"}).status.exit_code, 0);
  EXPECT_FALSE(fs::exists(machine() / "scm" / "ZyvNet.json"));
  // With its record deleted the service is unknown, and a query fails instead of reporting
  // STOPPED.
  EXPECT_NE(zyvsc({"query", "ZyvNet"}).status.exit_code, 0);
}

TEST_F(ServiceProcessTest, ARestartPolicyBringsADeadServiceBack) {
  ASSERT_EQ(zyvsc({"create", "ZyvNet", bin("zyvnet").string(), "service"}).status.exit_code, 0);
  ASSERT_EQ(zyvsc({"failure", "ZyvNet", "restart"}).status.exit_code, 0);
  EXPECT_NE(zyvsc({"qc", "ZyvNet"}).out.find("FAILURE_ACTIONS : restart\n"), std::string::npos);
  // An unknown policy is refused; the restart below shows that the earlier one is still in force.
  EXPECT_NE(zyvsc({"failure", "ZyvNet", "sometimes"}).status.exit_code, 0);
  ASSERT_EQ(zyvsc({"start", "ZyvNet"}).status.exit_code, 0);
  const fs::path pid_file = machine() / "scm" / "ZyvNet.pid";
  pid_t first = std::stoi(read_text(pid_file));
  ::kill(first, SIGKILL);
  pid_t second = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::string t = read_text(pid_file);
        // The file can be empty while it is being rewritten; that reads as 0 and the polling goes
        // on until a nonzero pid other than the killed one appears.
        second = t.empty() ? 0 : std::stoi(t);
        return second != 0 && second != first;
      },
      15s));
  EXPECT_NE(zyvsc({"query", "ZyvNet"}).out.find("STATE : 4 RUNNING\n"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return pings(); }));

  // With the policy gone a death is final.
  ASSERT_EQ(zyvsc({"failure", "ZyvNet", "none"}).status.exit_code, 0);
  ::kill(second, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !fs::exists(pid_file); }, 10s));
  // A missing restart cannot be polled for, so the test allows time for one to show before it
  // looks at the state.
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(zyvsc({"query", "ZyvNet"}).out.find("STATE : 1 STOPPED\n"), std::string::npos);
}

// An install made with root rights for another user runs the service as that user.
TEST_F(ServiceProcessTest, TheRegistryRunsTheServiceAsItsRecordedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  // The service will run as uid 65534 and has to make run/ in the machine folder and write its
  // boot log, so both folders are handed to that user beforehand.
  for (const fs::path& d : {machine(), crash()}) {
    fs::create_directories(d);
    ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  }
  auto created = zyvsc({"create", "--user=nobody", "ZyvNet", bin("zyvnet").string(), "service"});
  ASSERT_EQ(created.status.exit_code, 0) << created.err;
  auto started = zyvsc({"start", "ZyvNet"});
  ASSERT_EQ(started.status.exit_code, 0) << started.err;
  pid_t pid = std::stoi(read_text(machine() / "scm" / "ZyvNet.pid"));
  std::string status = read_text(fs::path("/proc") / std::to_string(pid) / "status");
  // The four numbers are the real, effective, saved and file system ids; all must have changed, or
  // the process could switch back.
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nGid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  ASSERT_TRUE(eventually([&] { return pings(); }, 10s));
  struct stat run {};
  ASSERT_EQ(::stat((machine() / "run").c_str(), &run), 0);
  // The owner shows that run/ was made after the switch of user and not by the root process that
  // asked for the start.
  EXPECT_EQ(run.st_uid, 65534u);
  EXPECT_EQ(run.st_mode & 07777, 0750u);
  EXPECT_EQ(zyvsc({"stop", "ZyvNet"}).status.exit_code, 0);
  EXPECT_EQ(boot_lines(),
            (std::vector<std::string>{"scm=Running", "run_host 正常返回（收到停服信号）"}));
}

// After a reboot nothing of an install runs any more: "zyvsc boot" brings each recorded
// service back as the user its record names, under the ownership rule, never as root for a
// record a user owns.
TEST_F(ServiceProcessTest, BootBringsBackAnInstallWhoseProcessesAreAllGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "installs for another user need root";
  const fs::path prog = carried_service_files();
  const fs::path data = tmp_ / "data";
  for (const fs::path& d : {crash(), data}) {
    fs::create_directories(d);
    ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  }
  // Installs as root on behalf of "nobody": the script copies the files from `prog`, registers the
  // service and starts it, as the ping below confirms.
  auto install = platform::run(
      options("/bin/sh", {(prog / "zyvnet_install.sh").string(), "-Action", "install", "-Exe",
                          (machine() / "service" / "zyvnet").string(), "-RuntimeDir", data.string(),
                          "-ServiceVersion", "1.0.37", "-User", "nobody", "-From", prog.string()}),
      60s);
  ASSERT_TRUE(install);
  ASSERT_EQ(install->status.exit_code, 0) << install->err;
  // `prog` holds four files: the two programs, the script and version.txt.
  EXPECT_EQ(install->out, "copied=4\n");
  ASSERT_TRUE(eventually([&] { return pings(); }, 10s));

  // A record its user may edit that names root is never started.
  const fs::path esc = machine() / "scm" / "Esc.json";
  // The owner of this file, uid 65534, differs from the user named in it; that mismatch is what
  // the boot step has to refuse.
  write_text(esc, R"({"name":"Esc","exe":"/bin/sleep","args":["600"],"user":"root"})");
  ASSERT_EQ(::chown(esc.c_str(), 65534, 65534), 0);

  // The machine goes down: the supervisor and the service end without a word.
  auto uid_of = [](pid_t pid) -> long {
    std::string status = read_text(fs::path("/proc") / std::to_string(pid) / "status");
    // The search text is six characters long, so the number after it is the real uid. A process
    // without a status file gives -1, which serves below as the sign that it is gone.
    auto at = status.find("\nUid:\t");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
  };
  auto parent_of = [](pid_t pid) -> pid_t {
    std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    // The program name in this line stands in parentheses and may hold blanks or parentheses of
    // its own, so reading starts two characters after the last ')': first the state, then the
    // parent's pid.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0;
    in >> state >> ppid;
    return ppid;
  };
  const fs::path pid_file = machine() / "scm" / "ZyvNet.pid";
  const pid_t service = std::stoi(read_text(pid_file));
  const pid_t supervisor = parent_of(service);
  EXPECT_EQ(uid_of(service), 65534);
  EXPECT_EQ(uid_of(supervisor), 65534);  // the supervisor is the user's too
  ::kill(supervisor, SIGKILL);
  ::kill(service, SIGKILL);
  // The supervisor was killed first, so it could not react to the death of its service. A killed
  // process keeps its entry in /proc until it is reaped, which is why this polls.
  ASSERT_TRUE(eventually([&] { return uid_of(service) < 0 && uid_of(supervisor) < 0; }, 10s));
  EXPECT_NE(zyvsc({"query", "ZyvNet"}).out.find("STATE : 1 STOPPED\n"), std::string::npos);

  auto boot = zyvsc({"boot"});
  // One refused record makes the exit code 1, yet the other service is still started.
  EXPECT_EQ(boot.status.exit_code, 1) << boot.out << boot.err;
  EXPECT_EQ(boot.out, "ZyvNet: RUNNING\n");
  EXPECT_NE(boot.err.find("Error: Esc: 服务登记的所有者不是服务用户 root"), std::string::npos)
      << boot.err;
  const pid_t again = std::stoi(read_text(pid_file));
  EXPECT_EQ(uid_of(again), 65534);
  EXPECT_EQ(uid_of(parent_of(again)), 65534);
  EXPECT_TRUE(eventually([&] { return pings(); }, 10s));
  // Nothing runs /bin/sleep 600 for the refused record.
  EXPECT_EQ(zyvsc({"query", "Esc"}).out.find("RUNNING"), std::string::npos);

  // A second boot finds it running and starts nothing.
  fs::remove(esc);
  boot = zyvsc({"boot"});
  EXPECT_EQ(boot.status.exit_code, 0) << boot.err;
  // The unchanged pid shows that the running service was left alone and not restarted.
  EXPECT_EQ(std::stoi(read_text(pid_file)), again);
  EXPECT_EQ(zyvsc({"stop", "ZyvNet"}).status.exit_code, 0);
}

// The desktop changes "runtime_dir" of service.json in place under service.json.lock; the
// install step's replacement of the whole file waits for that lock.
TEST_F(ServiceProcessTest, TheInstallStepReplacesServiceJsonUnderItsLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "installs for another user need root";
  const fs::path prog = carried_service_files();
  for (const fs::path& d : {crash(), tmp_ / "data1", tmp_ / "data2"}) {
    fs::create_directories(d);
    ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  }
  auto install = [&](const char* data) {
    return platform::run(
        options("/bin/sh",
                {(prog / "zyvnet_install.sh").string(), "-Action", "install", "-Exe",
                 (machine() / "service" / "zyvnet").string(), "-RuntimeDir", (tmp_ / data).string(),
                 "-ServiceVersion", "1.0.37", "-User", "nobody", "-From", prog.string()}),
        60s);
  };
  auto runtime_dir = [&] {
    return nlohmann::json::parse(read_text(machine() / "service.json"), nullptr, false)
        .value("runtime_dir", "");
  };
  auto first = install("data1");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status.exit_code, 0) << first->err;
  struct stat st {};
  // The lock file must belong to the service user, with access for that user alone, although the
  // install ran as root.
  ASSERT_EQ(::stat((machine() / "service.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::optional<Result<platform::RunResult>> second;
  {
    auto taken = platform::FileLock::take(machine() / "service.json");
    ASSERT_TRUE(taken) << taken.error().full();
    // Held in an optional so that it can be released at a chosen moment, in the middle of the
    // block.
    std::optional<platform::FileLock> lock(std::move(*taken));
    // The second install needs a thread of its own, because it blocks until this thread lets go of
    // the lock.
    std::thread t([&] { second = install("data2"); });
    // The new file waits under its temporary name.
    auto pending = [&] {
      std::error_code ec;
      for (fs::directory_iterator it(machine(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(".service.json.")) return true;
      return false;
    };
    EXPECT_TRUE(eventually(pending, 60s));
    // The temporary file proves that the install has reached its last step; half a second more
    // gives a replacement that ignored the lock time to show in the check that follows.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(runtime_dir(), (tmp_ / "data1").string());
    // Released before join(): in the opposite order this thread would wait for an install that
    // waits for the lock.
    lock.reset();
    t.join();
  }
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->status.exit_code, 0) << (*second)->err;
  EXPECT_EQ(runtime_dir(), (tmp_ / "data2").string());
  EXPECT_EQ(zyvsc({"stop", "ZyvNet"}).status.exit_code, 0);
}

TEST_F(ServiceProcessTest, AServiceThatNeverGetsReadyFailsToStart) {
  // A program that ends before announcing anything.
  ASSERT_EQ(zyvsc({"create", "Quick", "/bin/true"}).status.exit_code, 0);
  // start has to notice that the process ended without a ready message and fail, where a mere
  // successful launch would look like a running service.
  auto r = zyvsc({"start", "Quick"});
  EXPECT_EQ(r.status.exit_code, 1);
  EXPECT_NE(r.err.find("服务启动失败: Quick"), std::string::npos) << r.err;
  EXPECT_NE(zyvsc({"query", "quick"}).out.find("STATE : 1 STOPPED\n"), std::string::npos);
}

}  // namespace
}  // namespace zyv::service
