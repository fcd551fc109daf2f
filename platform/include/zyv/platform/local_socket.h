// Local stream sockets: the Linux form of the service's named pipe. The folder of a socket and
// the socket file itself get restricted modes; a socket file left behind by a dead server is
// replaced, one that still answers never is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zyv/error.h"
#include "zyv/platform/unique_fd.h"

namespace zyv::platform {

// Creates `dir` (and its parents) when missing and gives it `mode`; the folder must be owned by
// the effective user (a folder someone else owns is refused, not changed).
Result<void> prepare_private_dir(const std::filesystem::path& dir, unsigned mode);

// Why the account `uid` cannot keep a socket folder at `dir` (make it, or use the one there);
// empty when nothing stands in its way that the folders' owners and modes show.
std::string socket_dir_problem(const std::filesystem::path& dir, unsigned uid);

enum class SocketPathState {
  absent,         // nothing there
  stale_removed,  // a socket nobody listens on, now removed
  live,           // a server answers there
  not_socket,     // some other file
};

// Looks at `path` before a server binds it: a socket file whose connect is refused is removed.
Result<SocketPathState> clear_stale_socket(const std::filesystem::path& path);

// Gives a bound socket file `mode`.
Result<void> set_socket_mode(const std::filesystem::path& path, unsigned mode);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// SO_PEERCRED of a connected local stream socket.
Result<PeerCredentials> peer_credentials(int fd);

// The client side. Each answers the system's error number on failure; past `deadline` that
// is ETIMEDOUT.
using SocketDeadline = std::chrono::steady_clock::time_point;
// Connects to the server listening at `path` without waiting: a server whose queue of
// connections is full answers EAGAIN at once. The socket stays non-blocking.
std::expected<UniqueFd, int> connect_local_socket(const std::filesystem::path& path);
// Writes every byte (interrupted writes are retried; a write that takes nothing is EPIPE).
std::expected<void, int> send_all(int fd, std::string_view bytes, SocketDeadline deadline);
// Reads up to and including the first line feed, or to the end of the stream, through a
// buffer of `chunk` bytes; at most `limit` bytes are kept. A reset by the peer ends the stream
// as a close does (a server that closes without reading what was sent resets).
std::expected<std::string, int> read_line(int fd, SocketDeadline deadline, std::size_t chunk = 8192,
                                          std::size_t limit = 1u << 20);

// True when `dir` is a folder (not a link) owned by the effective user that neither its group
// nor others may write: files placed there cannot be swapped by anyone else, and this process
// can write them. A folder of root's is not one for an ordinary user.
bool dir_private_to_owner(const std::filesystem::path& dir);

}  // namespace zyv::platform
