// What the HTTP doubles keep of each request they answer, and the log tests read back.
#pragma once

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zyv::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent (before percent-decoding)
  std::string path;    // decoded
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // The first header of that name, case-insensitive; empty when there is none.
  std::string header(const std::string& name) const {
    auto it = find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return find(name) != headers.end(); }

  // The request as the server saw it, without the connection's addresses that httplib adds as
  // headers of its own.
  template <class Request>  // httplib::Request, kept out of the doubles' headers
  static RecordedRequest of(const Request& req) {
    RecordedRequest rec{req.method, req.target, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      rec.headers.emplace_back(k, v);
    }
    return rec;
  }

 private:
  auto find(const std::string& name) const -> decltype(headers.cbegin()) {
    return std::find_if(headers.cbegin(), headers.cend(), [&](const auto& kv) {
      return kv.first.size() == name.size() &&
             std::equal(kv.first.begin(), kv.first.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
             });
    });
  }
};

// Requests in the order they arrived, safe to add to from the server's threads.
class RequestLog {
 public:
  void add(RecordedRequest rec) {
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(std::move(rec));
  }
  std::vector<RecordedRequest> all() const {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  std::vector<RecordedRequest> to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : all()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedRequest> log_;
};

}  // namespace zyv::test
