/*
 * Lets processes of one user agree on a single holder and talk to it: a lock file taken without
 * waiting, and a line server on a Unix socket with its client. The server runs one thread that
 * waits on the listener and on a wake pipe, answers one line per connection through the handler,
 * and ends when its owner is destroyed. Client and server share read_request_line, so both sides
 * treat a late, cut off or overlong line as no line.
 */
#include "zyv/platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "zyv/platform/env.h"
#include "zyv/platform/local_socket.h"
#include "zyv/platform/thread.h"
#include "zyv/platform/unique_fd.h"

namespace zyv::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int e) { return std::strerror(e); }

bool fill_addr(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // One byte is kept for the terminating zero that the cleared struct supplies: with a sun_path of
  // 108 bytes, a path of 107 fits and one of 108 is refused.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.data(), p.size());
  return true;
}

// The line up to and excluding "\n"; absent on a close before it, a timeout or more than
// `max` bytes.
std::optional<std::string> read_request_line(int fd, Clock::time_point deadline, std::size_t max) {
  auto line = read_line(fd, deadline, 128, max + 2);
  // The size still includes the newline: with `max` 4096, a line of 4097 bytes passes and one of
  // 4098 does not.
  if (!line || line->empty() || line->back() != '\n' || line->size() > max + 1) {
    return std::nullopt;
  }
  line->pop_back();
  return std::move(*line);
}

}  // namespace

std::optional<std::filesystem::path> user_runtime_dir() {
  // A relative value is ignored, since it would depend on the current folder.
  if (auto v = env_var("XDG_RUNTIME_DIR"); v && !v->empty() && v->front() == '/') {
    return std::filesystem::path(*v);
  }
  return std::nullopt;
}

// Three outcomes: a descriptor that holds the lock while it stays open, an empty optional when
// someone else holds it, or an error.
Result<std::optional<UniqueFd>> try_take_lock_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail("打开锁文件失败 " + path.string(), {errno_text(errno)});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail("读取锁文件失败 " + path.string(), {errno_text(errno)});
  // Checked on the open descriptor, so the file examined is the one that gets locked.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("锁文件不是当前用户的普通文件 " + path.string());
  }
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::optional<UniqueFd>(std::move(fd));
  if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
  return fail("锁定失败 " + path.string(), {errno_text(errno)});
}

Result<bool> try_hold_lock_file(const std::filesystem::path& path) {
  auto taken = try_take_lock_file(path);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return false;
  (void)(*taken)->release();  // the descriptor stays open until the process ends
  return true;
}

// Shared by the server object and its thread. Once the thread runs, the object touches just the
// wake pipe, the thread handle and the path.
struct LineServer::State {
  UniqueFd listener{-1};
  UniqueFd wake_read{-1};
  UniqueFd wake_write{-1};
  std::filesystem::path path;
  Handler handler;
  std::thread thread;
};

LineServer::LineServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<LineServer>> LineServer::start(const std::filesystem::path& path,
                                                      Handler handler) {
  sockaddr_un addr{};
  if (!fill_addr(path, addr)) return fail("套接字路径过长 " + path.string());
  // bind fails on a name that exists, so a leftover socket has to go first; a live one or another
  // kind of file ends the start here.
  auto state_now = clear_stale_socket(path);
  if (!state_now) return std::unexpected(state_now.error());
  if (*state_now == SocketPathState::live) return fail("已有进程在监听 " + path.string());
  if (*state_now == SocketPathState::not_socket) return fail("不是套接字 " + path.string());
  auto st = std::make_shared<State>();
  st->path = path;
  st->handler = std::move(handler);
  st->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (st->listener.get() < 0) return fail("创建套接字失败", {errno_text(errno)});
  if (::bind(st->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("绑定套接字失败 " + path.string(), {errno_text(errno)});
  }
  // bind creates the socket with permissions from the umask. Nobody can connect before listen, so
  // the mode is in place for the first client.
  if (auto r = set_socket_mode(path, 0600); !r) return std::unexpected(r.error());
  if (::listen(st->listener.get(), 8) != 0) return fail("监听失败", {errno_text(errno)});
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail("创建管道失败", {errno_text(errno)});
  st->wake_read = UniqueFd(pipefd[0]);
  st->wake_write = UniqueFd(pipefd[1]);
  // The thread borrows the state by plain pointer; this holds because the destructor joins it
  // before letting go of the state.
  st->thread = std::thread([s = st.get()] {
    set_current_thread_name("zyv-instance");
    const uid_t me = ::geteuid();
    for (;;) {
      pollfd p[2] = {{s->listener.get(), POLLIN, 0}, {s->wake_read.get(), POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // Looked at before the listener, so a stop request wins over waiting connections.
      if (rc < 0 || (p[1].revents & (POLLIN | POLLHUP)) != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      UniqueFd conn(::accept4(s->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      auto cred = peer_credentials(conn.get());
      if (!cred || cred->uid != me) continue;  // another user's process gets no answer
      // One deadline covers request and reply, and the handler's time counts: 0.3 s of reading and
      // 0.5 s of handling leave 0.2 s to send. Clients are served one after another, so a silent
      // one delays the next by about a second.
      const auto deadline = Clock::now() + std::chrono::seconds(1);
      auto line = read_request_line(conn.get(), deadline, kLineRequestMax);
      if (!line) continue;
      (void)send_all(conn.get(), s->handler(*line) + "\n", deadline);
    }
  });
  return std::unique_ptr<LineServer>(new LineServer(std::move(st)));
}

LineServer::~LineServer() {
  // The byte ends the poll, which has no timeout. A handler in progress finishes first, so the
  // destructor must not run on the server's own thread, which cannot join itself.
  const char c = 'x';
  (void)!::write(state_->wake_write.get(), &c, 1);
  if (state_->thread.joinable()) state_->thread.join();
  ::unlink(state_->path.c_str());
}

// A missing value covers every failure alike: nobody listening, a failed send, or no complete
// reply of at most 4096 bytes in time.
std::optional<std::string> line_request(const std::filesystem::path& path,
                                        const std::string& request,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto fd = connect_local_socket(path);
  if (!fd) return std::nullopt;
  if (!send_all(fd->get(), request + "\n", deadline)) return std::nullopt;
  return read_request_line(fd->get(), deadline, 4096);
}

}  // namespace zyv::platform
