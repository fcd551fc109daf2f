// Notifications to a service manager's socket, socket files left behind, private folders and
// the peer of a local stream.
#include "zyv/platform/local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/temp.h"
#include "zyv/platform/service_control.h"

namespace zyv::platform {
namespace {

using zyv::testing::ScopedEnv;
using zyv::testing::TempDir;
namespace fs = std::filesystem;

// Binds a datagram socket to a path or, with a leading "@", an abstract name.
int bind_datagram(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // The length decides how the kernel reads the name. A path such as /tmp/n counts 6 bytes plus
  // the terminator added below, which the zeroed addr supplies. An abstract name such as @ab
  // counts exactly 3 bytes, the first turned into NUL; one byte more would make it a different
  // name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++len;
  }
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  return fd;
}

std::string receive(int fd) {
  // Waits at most two seconds, so a notification that never comes ends as an empty string and a
  // failed comparison, not a hung test.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return {};
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Binding creates a socket file that outlives the descriptor. With listening false nobody can
// connect to it, which is how a stale socket is made below.
int bind_stream(const fs::path& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (listening) ::listen(fd, 4);
  return fd;
}

TEST(ServiceNotify, StatusReportsReachPathAndAbstractSockets) {
  TempDir tmp;
  ScopedEnv env;
  // The abstract name lives outside the temporary folder, so the pid keeps parallel test runs from
  // binding the same one.
  for (const std::string& name : std::vector<std::string>{
           (tmp / "notify").string(), "@zyv-notify-test-" + std::to_string(::getpid())}) {
    int fd = bind_datagram(name);
    env.set("NOTIFY_SOCKET", name);
    service::ServiceStatus status;
    status.current_state = service::kStateRunning;
    ASSERT_TRUE(service::set_status(status)) << name;
    EXPECT_EQ(receive(fd), "READY=1\nMAINPID=" + std::to_string(::getpid()) + "\n");
    status.current_state = service::kStateStopped;
    ASSERT_TRUE(service::set_status(status));
    EXPECT_EQ(receive(fd), "STOPPING=1\n");
    ::close(fd);
  }
  // No service manager to tell: nothing to do, no failure.
  env.unset("NOTIFY_SOCKET");
  EXPECT_TRUE(service::set_status({}));
  // Names that are no socket address.
  for (const std::string& bad :
       std::vector<std::string>{"relative/name", "", std::string(200, '/')}) {
    EXPECT_FALSE(service::notify(bad, "READY=1\n")) << bad;
  }
  // A well-formed path with no socket behind it is a failure, unlike the unset variable above,
  // which counts as success.
  EXPECT_FALSE(service::notify((tmp / "nobody-listens").string(), "READY=1\n"));
}

TEST(ServiceDispatcher, RefusesWithoutAServiceManager) {
  ScopedEnv env;
  env.unset("NOTIFY_SOCKET");
  env.unset("INVOCATION_ID");
  EXPECT_FALSE(service::started_by_service_manager());
  bool ran = false;
  auto r = service::run_dispatcher("ZyvNet", [&] { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  EXPECT_NE(r.error().full().find("NOTIFY_SOCKET"), std::string::npos);
  // A handler cannot be registered while no dispatcher runs; the next test registers one from
  // inside the service main.
  EXPECT_FALSE(service::register_control_handler("ZyvNet", [](std::uint32_t) { return 0u; }));
  env.set("INVOCATION_ID", "x");
  EXPECT_TRUE(service::started_by_service_manager());
}

TEST(ServiceDispatcher, ControlsArriveAsSignalsUntilServiceMainReturns) {
  ScopedEnv env;
  env.set("INVOCATION_ID", "0123");
  env.unset("NOTIFY_SOCKET");
  // The default action of the four signals sent below would end the process, so blocking has to
  // come before the first kill.
  service::block_control_signals();
  std::vector<std::uint32_t> seen;
  std::vector<std::uint32_t> answers;
  auto r = service::run_dispatcher("Demo", [&] {
    // Set on the dispatcher's thread and polled by the service main, hence atomic.
    std::atomic<bool> stop{false};
    ASSERT_TRUE(service::register_control_handler("Demo", [&](std::uint32_t c) {
      seen.push_back(c);  // the dispatcher's thread only
      if (c == service::kControlStop) stop = true;
      return c == service::kControlStop ? 0u : 120u;
    }));
    EXPECT_FALSE(service::register_control_handler("Other", [](std::uint32_t) { return 0u; }));
    // Signals pending together need not be taken in the order they were sent. The pause lets each
    // one be handled before the next, and SIGTERM goes last because it ends the loop below.
    for (int s : {SIGUSR1, SIGHUP, SIGPWR, SIGTERM}) {
      ::kill(::getpid(), s);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(r) << r.error().full();
  // SIGUSR1 arrives as 4, SIGHUP as 6, SIGPWR as 5 and SIGTERM as 1. The answer 120 to the first
  // three did not end the run.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{4, 6, 5, 1}));
}

TEST(LocalSocket, StaleSocketsGoLiveOnesAndOtherFilesStay) {
  TempDir tmp;
  const fs::path path = tmp / "s.sock";
  EXPECT_EQ(clear_stale_socket(path).value(), SocketPathState::absent);

  ::close(bind_stream(path, false));  // nobody listens any more
  EXPECT_EQ(clear_stale_socket(path).value(), SocketPathState::stale_removed);
  EXPECT_FALSE(fs::exists(path));

  // Listening alone makes the socket live; no accept is needed.
  int live = bind_stream(path, true);
  EXPECT_EQ(clear_stale_socket(path).value(), SocketPathState::live);
  EXPECT_TRUE(fs::exists(path));
  ::close(live);

  // The closed socket left its file behind, and a socket file cannot be opened for writing as a
  // plain file.
  fs::remove(path);
  zyv::testing::write_text(path, "data");
  EXPECT_EQ(clear_stale_socket(path).value(), SocketPathState::not_socket);
  EXPECT_EQ(zyv::testing::read_text(path), "data");
}

TEST(LocalSocket, PrivateFolderGetsItsModeAndRefusesOtherKinds) {
  TempDir tmp;
  const fs::path dir = tmp / "a" / "run";
  ASSERT_TRUE(prepare_private_dir(dir, 0750));
  struct stat st {};
  ::stat(dir.c_str(), &st);
  // The mask drops the file type and keeps the set-id and sticky bits, so a stray one would fail
  // the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ::chmod(dir.c_str(), 0777);
  ASSERT_TRUE(prepare_private_dir(dir, 0750));
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // The link is refused although the folder it points to was accepted just above.
  fs::create_symlink(dir, tmp / "link");
  EXPECT_FALSE(prepare_private_dir(tmp / "link", 0750));
  zyv::testing::write_text(tmp / "file", "x");
  EXPECT_FALSE(prepare_private_dir(tmp / "file", 0750));
  // Only root can give a folder away, so other accounts leave this step out.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(prepare_private_dir(dir, 0750));  // someone else's folder is not taken over
  }
}

TEST(LocalSocket, PeerCredentialsNameTheOtherEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Both ends belong to this process, so the peer's ids are its own.
  auto peer = peer_credentials(fds[0]);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::getuid());
  EXPECT_EQ(peer->gid, ::getgid());
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(peer_credentials(-1));
}

}  // namespace
}  // namespace zyv::platform
