/*
 * Prepares directories and socket files for Unix-domain stream sockets, connects to them, and
 * moves bytes under a deadline. connect_local_socket yields a non-blocking descriptor, and
 * send_all and read_line wait in wait_ready before each transfer. The deadline is an absolute
 * steady-clock time, so one value bounds all the waits of a call together. The directory and
 * socket-file functions report failures as messages, while the connect and transfer functions
 * return plain errno values.
 */
#include "zyv/platform/local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "zyv/platform/system.h"
#include "zyv/platform/unique_fd.h"

namespace zyv::platform {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Waits until `fd` is ready for `events`: 0, or ETIMEDOUT once `deadline` has passed, or the
// error of the wait.
int wait_ready(int fd, short events, SocketDeadline deadline) {
  for (;;) {
    // Rounding up makes a remainder of 0.3 ms poll for 1 ms rather than count as expired. An
    // expired deadline fails here even if the descriptor is ready.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    // The cap keeps the cast to int in range for distant deadlines; a poll that ends after a
    // minute only goes round the loop again.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (rc > 0) return 0;  // ready, or an error or hang-up the next call reports
    if (rc < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

Result<void> prepare_private_dir(const std::filesystem::path& dir, unsigned mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("创建目录失败 " + dir.string(), {ec.message()});
  struct stat st {};
  // lstat does not follow a final symbolic link, so a link to a directory is refused below as not
  // being one.
  if (::lstat(dir.c_str(), &st) != 0)
    return fail("读取目录失败 " + dir.string(), {errno_text(errno)});
  if (!S_ISDIR(st.st_mode)) return fail("不是目录 " + dir.string());
  // Checked before the chmod, because root could otherwise change the mode of another user's
  // directory.
  if (st.st_uid != ::geteuid()) return fail("目录属于其他用户 " + dir.string());
  // The mask includes the setuid, setgid and sticky bits, so a directory at 02700 is reset when
  // 0700 is asked for.
  if ((st.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0) {
    return fail("设置目录权限失败 " + dir.string(), {errno_text(errno)});
  }
  return {};
}

// Returns an empty string when the directory belongs to uid or uid should be able to create it,
// otherwise the problem as text. It creates nothing itself.
std::string socket_dir_problem(const std::filesystem::path& dir, unsigned uid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return "管道目录 " + dir.string() + " 不是目录";
    if (st.st_uid != uid) {
      return "管道目录 " + dir.string() + " 属于 " + user_name_of(st.st_uid) + "，不属于服务用户 " +
             user_name_of(uid);
    }
    return {};
  }
  const std::filesystem::path parent = dir.parent_path();
  struct stat up {};
  if (::stat(parent.c_str(), &up) != 0) {
    return "机器目录 " + parent.string() + " 不存在，服务用户 " + user_name_of(uid) +
           " 建不了管道目录";
  }
  // A parent at 0755 passes when uid owns it and fails when root owns it and uid is someone else;
  // a world-writable one passes for anybody.
  const bool writable =
      uid == 0 || (up.st_uid == uid && (up.st_mode & S_IWUSR)) || (up.st_mode & S_IWOTH);
  if (!writable) {
    return "服务用户 " + user_name_of(uid) + " 不能在 " + parent.string() + "（属于 " +
           user_name_of(up.st_uid) + "）里建管道目录 " + dir.filename().string();
  }
  return {};
}

// Finds out whether anyone listens by connecting. Only a refused connection marks the file as left
// over and lets it be unlinked; files of other types and failed probes leave the path untouched.
Result<SocketPathState> clear_stale_socket(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return SocketPathState::absent;
    return fail("读取套接字文件失败 " + path.string(), {errno_text(errno)});
  }
  if (!S_ISSOCK(st.st_mode)) return SocketPathState::not_socket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // Equality is refused too, which leaves room for the final NUL: a 108-byte sun_path takes at
  // most 107 bytes of path.
  if (p.size() >= sizeof addr.sun_path) return fail("套接字路径过长 " + p);
  std::memcpy(addr.sun_path, p.data(), p.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("创建套接字失败", {errno_text(errno)});
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return SocketPathState::live;
  // A full backlog (EAGAIN) also means someone listens there.
  if (errno == EAGAIN) return SocketPathState::live;
  if (errno != ECONNREFUSED) return fail("探测套接字失败 " + p, {errno_text(errno)});
  // ENOENT means the file went away in the meantime, which is the result wanted here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("删除残留套接字失败 " + p, {errno_text(errno)});
  }
  return SocketPathState::stale_removed;
}

Result<void> set_socket_mode(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    return fail("设置套接字权限失败 " + path.string(), {errno_text(errno)});
  }
  return {};
}

// The kernel records these ids when the connection is made, so they do not follow later changes in
// the peer.
Result<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail("读取对端身份失败", {errno_text(errno)});
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::expected<UniqueFd, int> connect_local_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  if (path.native().size() >= sizeof addr.sun_path) return std::unexpected(ENAMETOOLONG);
  // Being non-blocking, connect reports a full backlog as EAGAIN at once instead of waiting.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(errno);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, int> send_all(int fd, std::string_view bytes, SocketDeadline deadline) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    if (int e = wait_ready(fd, POLLOUT, deadline); e != 0) return std::unexpected(e);
    // MSG_NOSIGNAL turns a closed peer into EPIPE rather than a SIGPIPE that could end the
    // process. A partial send only advances off.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EPIPE);
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// Returns the line with its '\n'. At end of stream or on a reset it returns what has arrived,
// possibly nothing, so a missing '\n' tells of a cut-off line or of one longer than limit. A
// timeout returns the error and drops the partial text.
std::expected<std::string, int> read_line(int fd, SocketDeadline deadline, std::size_t chunk,
                                          std::size_t limit) {
  std::string out;
  // With an empty buffer recv would return 0, which reads as end of stream.
  std::string buf(chunk == 0 ? 1 : chunk, '\0');
  for (;;) {
    if (int e = wait_ready(fd, POLLIN, deadline); e != 0) return std::unexpected(e);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return out;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    // Take only up to the line end, so nothing after it is consumed.
    std::string_view seen(buf.data(), static_cast<std::size_t>(n));
    auto nl = seen.find('\n');
    // If the peek shows "ab\ncd", take is 3 and "cd" stays in the socket for the next call.
    std::size_t take = nl == std::string_view::npos ? seen.size() : nl + 1;
    ssize_t got = ::recv(fd, buf.data(), take, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return out;
      return std::unexpected(errno);
    }
    // Text over the limit is consumed but dropped: with a limit of 4, "abcdef\n" gives "abcd" and
    // the next call starts at the following line.
    if (out.size() < limit)
      out.append(buf.data(), std::min(static_cast<std::size_t>(got), limit - out.size()));
    if (nl != std::string_view::npos) return out;
  }
}

bool dir_private_to_owner(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  // Only write access counts: 0755 passes, 0775 does not.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace zyv::platform
