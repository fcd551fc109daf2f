// The per-user pieces of a single-instance program: an advisory file lock that lasts as long as
// the process, and a one-line request channel on a local socket beside it, through which a
// later instance talks to the running one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zyv/error.h"
#include "zyv/platform/unique_fd.h"

namespace zyv::platform {

// The session's folder for per-user run-time files: $XDG_RUNTIME_DIR when it is an absolute
// path; absent otherwise.
std::optional<std::filesystem::path> user_runtime_dir();

// Opens `path` (created 0600, close-on-exec, a link in its place not followed) and takes an
// exclusive flock without waiting. True when this process now holds it: the descriptor is then
// never closed, so the lock ends only with the process. False while another process holds it.
// An error when the file cannot be opened, or is anything but a regular file of the effective
// user (a file someone else made in a folder they may write is never taken for our lock).
Result<bool> try_hold_lock_file(const std::filesystem::path& path);

// The same attempt, with the lock's descriptor handed over: the lock lasts while the caller
// keeps it, so that one of two locks taken together can be let go again. Absent while another
// open description of the file (in this process or another) holds it.
Result<std::optional<UniqueFd>> try_take_lock_file(const std::filesystem::path& path);

// A local socket (0600) that answers one request line per connection. A peer of another user
// is dropped unanswered; a request longer than 256 bytes, or not complete within 1 s, is
// dropped. The handler runs on the server's own thread and returns the reply line.
class LineServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  static Result<std::unique_ptr<LineServer>> start(const std::filesystem::path& path,
                                                   Handler handler);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

 private:
  struct State;
  explicit LineServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Sends one request line and reads the reply line; absent when nobody answers within `timeout`.
std::optional<std::string> line_request(const std::filesystem::path& path,
                                        const std::string& request,
                                        std::chrono::milliseconds timeout);

inline constexpr std::size_t kLineRequestMax = 256;

}  // namespace zyv::platform
