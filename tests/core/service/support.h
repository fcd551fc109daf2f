// What the service tests share: a plain local-socket client, the event records a test added to
// a logs folder, and polling with a deadline.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/line_crypto.h"
#include "support/temp.h"

namespace zyv::service::testing {

using namespace std::chrono_literals;

// A blocking client of the service's socket.
class Client {
 public:
  // A failed connect leaves fd_ at -1, which connected() reports; nothing is thrown.
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never written, so the path stays terminated;
    // a longer path is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { close(); }
  // A copy would close the same descriptor a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Tells whether this side holds a socket; it stays true after the server hangs up, which
  // closed_by_server() finds out.
  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close, such as the destructor's after an explicit one, do nothing.
    fd_ = -1;
  }
  bool send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed peer into a false return instead of a SIGPIPE that would kill the test.
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next line (without "\n"); empty when none arrives in time or the server closed.
  std::string read_line(std::chrono::milliseconds timeout = 5000ms) {
    // One deadline for the whole call: a line that comes in several pieces does not restart the
    // timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        // Keeps what follows the line: after "a\nb\n" arrives at once, this call returns "a" and
        // the next returns "b" without touching the socket.
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Reached only when the buffer holds no full line, so one already received is returned even
      // with a zero timeout. An unfinished line stays in the buffer.
      if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return {};
    }
  }
  // True when the server closed the connection (end of stream or reset) within the time.
  bool closed_by_server(std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A quiet spell or a poll error is tried again until the deadline decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      // Data sent before the close is kept, so read_line() can still return it afterwards.
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  int fd() const { return fd_; }

 private:
  // Waits once and reads once; false means timeout, error or end of stream, and read_line() gives
  // up on each of them.
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// Polls `cond` until it holds or the time is up.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // A last look after the deadline catches a condition that came true during the final sleep, and
  // means cond runs at least once even with a zero timeout.
  return cond();
}

// Every decrypted event record of the "<app>-*.jsonl" files in `logs`.
inline std::vector<nlohmann::json> read_events(const std::filesystem::path& logs,
                                               const std::string& app = "zyvnet") {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  // Without a key file there is nothing to decrypt, so load_or_create_log_key is called only where
  // one exists.
  if (!std::filesystem::exists(logs / "log.key", ec)) return out;
  auto key = log::load_or_create_log_key(logs);
  // The error_code forms keep a missing folder or a failed step from throwing; the loop ends and
  // the records so far are returned.
  for (std::filesystem::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!name.starts_with(app + "-") || it->path().extension() != ".jsonl") continue;
    std::string plain = log::decrypt_log_lines(key, zyv::testing::read_text(it->path()));
    std::size_t start = 0;
    while (start < plain.size()) {
      auto nl = plain.find('\n', start);
      if (nl == std::string::npos) nl = plain.size();
      // The false argument makes the parser return a discarded value instead of throwing, so blank
      // or broken lines are skipped.
      auto j = nlohmann::json::parse(plain.substr(start, nl - start), nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
      start = nl + 1;
    }
  }
  return out;
}

inline std::vector<nlohmann::json> events_named(const std::filesystem::path& logs,
                                                const std::string& ev) {
  std::vector<nlohmann::json> out;
  for (auto& e : read_events(logs)) {
    // Looks only at the default app's files; a record without "ev" counts as having an empty name.
    if (e.value("ev", "") == ev) out.push_back(e);
  }
  return out;
}

// The lines of a crash-folder log without their time stamps.
inline std::vector<std::string> log_texts(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::string all = zyv::testing::read_text(file);
  std::size_t start = 0;
  while (start < all.size()) {
    auto nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    // The stamp takes 10 + 1 + 12 + 1 = 24 characters. A line no longer than that is kept whole,
    // so blank lines stay in the result as empty strings.
    std::string line = all.substr(start, nl - start);
    // "YYYY-MM-DD HH:MM:SS.mmm " in front
    out.push_back(line.size() > 24 ? line.substr(24) : line);
    start = nl + 1;
  }
  return out;
}

}  // namespace zyv::service::testing
