// The core's HTTP/1.1 client (libcurl): system CAs, proxies from the environment in
// both letter cases, timeouts, byte ranges, streamed bodies and a shared connection pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zyv/error.h"

namespace zyv::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;

  // Unset: the client's defaults (ClientOptions). total_timeout_ms 0: no limit at all.
  std::optional<long> connect_timeout_ms;
  std::optional<long> total_timeout_ms;
  long low_speed_bytes = 0;                 // abort when slower than this many bytes/s ...
  long low_speed_seconds = 0;               // ... for this many seconds
  std::int64_t max_recv_bytes_per_sec = 0;  // 0: unthrottled
  bool follow_redirects = true;

  // Byte range: "bytes=from-" or "bytes=from-to" (inclusive).
  std::optional<std::uint64_t> range_from;
  std::optional<std::uint64_t> range_to;

  // Largest block handed to on_data; unset: the client's.
  std::optional<std::size_t> buffer_size;

  // Largest body kept in Response::body (on_data bodies are the caller's to bound); unset: the
  // client's. A longer body, or one whose Content-Length says so, fails the request with
  // "读取回复失败" and the cause body_cap_text, after no more than that much was held.
  std::optional<std::uint64_t> max_body_bytes;

  // Extra CA bundle to trust besides the system store (tests use their own CA).
  std::string ca_file;

  // Called once with the final status and headers before the first body byte;
  // returning false aborts the transfer.
  std::function<bool(long status, const Headers& headers)> on_headers;
  // When set, body bytes go here instead of Response::body; returning false aborts.
  std::function<bool(const char* data, std::size_t len)> on_data;
  // Checked while the transfer runs; when it turns true the transfer stops.
  const std::atomic<bool>* cancel = nullptr;
  // Called while the transfer runs, from connecting to the last byte, several times a second
  // and also while nothing arrives (at least about once a second); returning false stops the
  // transfer (Response::aborted).
  std::function<bool()> on_progress;
};

struct Response {
  long status = 0;
  Headers headers;   // of the final answer (after redirects), names lower-cased
  std::string body;  // empty when Request::on_data took the bytes
  std::string effective_url;
  bool aborted = false;  // a callback or the cancel flag stopped it

  // First header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

// How a client treats the requests made through it.
struct ClientOptions {
  long connect_timeout_ms = 15000;
  long default_timeout_ms = 0;           // for requests that set none; 0: no limit
  long tcp_keepalive_s = 0;              // 0: no TCP keep-alive probes
  long max_cached_connections = 0;       // idle connections kept in the pool; 0: curl's default (5)
  std::size_t buffer_size = 256 * 1024;  // largest block handed to on_data
  // Largest body read whole into Response::body, for requests that set none: a reply larger
  // than any answer the system expects is refused before it takes the memory.
  std::uint64_t max_body_bytes = 64ull << 20;
  std::string user_agent;  // sent as User-Agent when not empty; none otherwise
};

// One connection pool (connections, DNS and TLS sessions) that many threads may use at once.
class Client {
 public:
  Client();
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs the request. A transport failure (no connection, timeout, TLS failure) is an
  // error; any HTTP status, 4xx and 5xx included, is a Response.
  Result<Response> perform(const Request& req) const;

  // The process-wide client for callers that have no pool of their own.
  static Client& shared();

  const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Content-Length when it is all digits and fits (names as Response::headers has them).
std::optional<std::uint64_t> content_length(const Headers& headers);

// The cause of a body over `cap` bytes: "回复超过 {} MiB" (whole MiB), else "回复超过 {} 字节".
std::string body_cap_text(std::uint64_t cap);

// The standard reason phrase of an HTTP status ("Not Found"); empty when none is registered.
std::string_view status_reason(long status);

// "404 Not Found"; "599 <unknown status code>" for a code without a registered phrase.
std::string status_text(long status);

// Leaves OpenSSL's tables in place when the process exits. Threads of the core outlive the
// caller by design (a tracker reset, a late upload pass, a download the user left running) and
// can still be inside OpenSSL when main returns; its own exit handler would free the tables
// under them. Takes effect only as the process's first use of OpenSSL: the programs call it
// first thing, and the HTTP client before its own set-up.
void keep_tls_state_at_exit();

// Convenience: Client::shared().perform(req).
Result<Response> perform(const Request& req);

// The proxy the environment names for this URL (http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY,
// all_proxy/ALL_PROXY; empty when none or when no_proxy/NO_PROXY covers the host).
std::string proxy_for_url(const std::string& url);

}  // namespace zyv::net
