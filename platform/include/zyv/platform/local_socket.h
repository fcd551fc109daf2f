// Local stream sockets: the Linux form of the service's named pipe. The folder of a socket and
// the socket file itself get restricted modes; a socket file left behind by a dead server is
// replaced, one that still answers never is.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "zyv/error.h"

namespace zyv::platform {

// Creates `dir` (and its parents) when missing and gives it `mode`; the folder must be owned by
// the effective user (a folder someone else owns is refused, not changed).
Result<void> prepare_private_dir(const std::filesystem::path& dir, unsigned mode);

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

}  // namespace zyv::platform
