// The mirror double: an in-process HTTP (or HTTPS) server on 127.0.0.1, port 0, that serves
// files from memory with single byte ranges, plays per-path faults and logs every request.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zyv::doubles {

// What to do wrong for a path. Several faults may be combined.
struct MirrorFault {
  std::optional<int> status = std::nullopt;  // answer this status (tiny text body)
  std::optional<std::uint64_t> cut_after =
      std::nullopt;                      // drop the connection after this many body bytes
  bool ignore_range = false;             // answer 200 with the whole file to a ranged request
  std::int64_t content_range_shift = 0;  // announce a Content-Range start off by this much
  bool empty_206 = false;                // answer 206 with an empty body
  std::vector<std::uint64_t> corrupt_offsets = {};  // file offsets whose byte is served flipped
  std::uint64_t throttle_bps = 0;                   // per-connection rate for this path
  std::optional<std::uint64_t> stall_after = std::nullopt;  // after this many body bytes ...
  std::uint64_t stall_ms = 0;                               // ... send nothing for this long
  bool chunked = false;             // no Content-Length: the body goes in chunks
  std::uint64_t range_surplus = 0;  // a ranged answer sends this many bytes past the asked end
                                    // (as far as the file goes), its Content-Range as asked
  std::optional<std::uint64_t> match_from =
      std::nullopt;  // only for requests whose range starts here
  int times = -1;    // apply to this many matching requests; -1: always
};

struct MirrorRequest {
  std::string method;
  std::string path;
  std::string target;                          // path with query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string range;                           // the Range header ("" when absent)
  int status = 0;
  std::uint64_t body_bytes = 0;  // body bytes actually sent
};

class MirrorServer {
 public:
  // https: serve TLS with the given certificate and key files.
  MirrorServer();
  MirrorServer(const std::string& cert_file, const std::string& key_file);
  ~MirrorServer();
  MirrorServer(const MirrorServer&) = delete;
  MirrorServer& operator=(const MirrorServer&) = delete;

  // Serves `content` under `path` ("/a/b.bin"). Content is shared, never copied.
  void add_file(const std::string& path, std::shared_ptr<const std::string> content);
  void add_file(const std::string& path, std::string content);
  // Serves `size` pattern bytes under `path`, made as they are sent: replies far larger than
  // the test's memory.
  void add_generated(const std::string& path, std::uint64_t size);
  void remove_file(const std::string& path);
  void set_fault(const std::string& path, MirrorFault fault);
  void add_fault(const std::string& path, MirrorFault fault);  // on top of earlier ones
  void clear_faults();
  // Rate for every response (per connection), 0: unthrottled.
  void set_throttle(std::uint64_t bytes_per_sec);

  int port() const { return port_; }
  std::string base() const;                        // "http://127.0.0.1:PORT" (https for TLS)
  std::string url(const std::string& path) const;  // base() + path

  std::vector<MirrorRequest> requests() const;
  std::vector<MirrorRequest> requests_for(const std::string& path) const;
  std::uint64_t bytes_served() const { return bytes_served_.load(); }
  void clear_log();

  void stop();

 private:
  struct Impl;
  void start();
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
  bool https_ = false;
  std::atomic<std::uint64_t> bytes_served_{0};
};

// Deterministic pseudo-random bytes (for test files of any size).
std::string pattern_bytes(std::size_t size, std::uint64_t seed = 1);

}  // namespace zyv::doubles
