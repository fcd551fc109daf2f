// An issue board and tutorial question service for tests, on 127.0.0.1 with a port of the
// system's choice: GET /api/issues, GET /api/issue?id=, POST /api/issue/new, POST /api/reply,
// POST /api/upload, POST /api/ask and GET /img/<name>. Topics, replies and uploaded images are
// kept in memory; any path can be given a scripted reply instead; every request is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "doubles/support/request_log.h"

namespace httplib {
class Server;
}

namespace zyv::test {

class BoardDouble {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;       // wait this long before answering at all
    bool cut_body = false;  // send the status and half the body, then wait delay_ms and stop
  };

  using Recorded = RecordedRequest;

  BoardDouble();
  ~BoardDouble();
  BoardDouble(const BoardDouble&) = delete;
  BoardDouble& operator=(const BoardDouble&) = delete;

  std::string base() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  // Every request to `path` (decoded, without the query) gets this reply until cleared.
  void script(const std::string& path, Reply reply);
  void clear_script(const std::string& path);

  // An image the board holds, served at /img/<name>.
  void put_image(const std::string& name, std::string bytes);
  std::optional<std::string> image(const std::string& name) const;

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& path) const;

 private:
  struct Topic {
    std::int64_t id;
    std::string title, body, uid, ver;
    std::string images;                // JSON array text as posted
    std::vector<std::string> replies;  // JSON object texts
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, Reply> scripted_;
  std::map<std::string, std::string> images_;
  std::vector<Topic> topics_;
  RequestLog log_;
  int uploads_ = 0;
};

}  // namespace zyv::test
