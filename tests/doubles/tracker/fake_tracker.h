// A tracker for tests: POST /announce, GET /manifest?id=, POST /punch, POST /report and
// GET /banned?device= (answers per device) on 127.0.0.1 (or the given local address) with a port
// of the system's choice. Units are kept per id (the manifest of the first complete announce,
// every announcing node as a peer); every request is recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doubles/support/request_log.h"

namespace httplib {
class Server;
}

namespace zyv::test {

class FakeTracker {
 public:
  enum class Fault {
    None,
    Hang,               // accept, read the request, never answer
    StallAfterHeaders,  // 200 with a Content-Length, part of the body, then silence
    Status500,          // 500 with the body set by set_fault_body (default "boom")
    Html,               // 404 with an HTML page
    Empty,              // 200 with an empty body
    Huge,               // 200 with a body of set_huge_size bytes (a JSON text that never ends)
  };

  using Recorded = RecordedRequest;

  explicit FakeTracker(std::string host = "127.0.0.1");
  ~FakeTracker();
  FakeTracker(const FakeTracker&) = delete;
  FakeTracker& operator=(const FakeTracker&) = delete;

  std::string base() const;  // "http://<host>:<port>"
  int port() const { return port_; }

  void set_fault(Fault f);
  void set_fault_body(std::string body);
  // Length of the Huge body, sent as it is asked for (nothing of it is kept in memory).
  void set_huge_size(std::uint64_t bytes);
  // Replaces the answer of one path ("/announce", ...) with a fixed status and body.
  void set_reply(const std::string& path, int status, std::string body);
  // The answer of GET [<path>]/banned?device=<id> for that device (default: {"banned":false}).
  void set_ban_reply(const std::string& device, int status, std::string body,
                     std::string content_type = "application/json");

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& path) const;

  // Lets every held request (Hang, StallAfterHeaders) finish.
  void release();

 private:
  struct Fixed {
    int status;
    std::string body;
  };
  bool wait_released(int max_ms);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Fault fault_ = Fault::None;
  std::string fault_body_ = "boom";
  std::uint64_t huge_size_ = std::uint64_t{3} << 30;
  std::map<std::string, Fixed> fixed_;
  struct BanReply {
    int status;
    std::string body;
    std::string content_type;
  };
  std::map<std::string, BanReply> bans_;
  RequestLog log_;
  // Units by id: the manifest JSON text and the peers (JSON texts) in announce order.
  struct Unit {
    std::string manifest;
    std::vector<std::pair<std::string, std::string>> peers;  // (addr, peer JSON)
  };
  std::map<std::string, Unit> units_;
};

}  // namespace zyv::test
