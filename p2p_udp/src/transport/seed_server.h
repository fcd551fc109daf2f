// The seed server: a QUIC server endpoint on the run's shared UDP socket that answers the
// peer stream protocol for one unit (one request line per stream: the manifest, or a byte
// range of one of its files).
#pragma once

#include <asio/awaitable.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tls/cert.h"
#include "transport/quic_endpoint.h"
#include "transport/quic_params.h"
#include "transport/records.h"
#include "transport/udp_socket.h"
#include "zyv/error.h"

namespace zyv::varo {

// Lanes 0: the server's own choice, a lane per connection up to four (fewer on a smaller
// machine): the connections of a seed then encrypt on as many threads.
inline quic::EndpointOptions serve_endpoint_defaults() {
  quic::EndpointOptions o;
  o.lanes = 0;
  return o;
}

struct ServeOptions {
  quic::EndpointOptions endpoint = serve_endpoint_defaults();
  quic::ServeLimits limits;
};

// What every connection and stream of one server shares, frozen once the endpoint runs.
struct ServedUnit {
  Manifest manifest;          // cert_fp set to the server's fingerprint
  std::string manifest_json;  // its compact JSON, written once
  std::filesystem::path folder;
  std::string folder_real;  // real_path of folder: every served file must lie within it
};

// The server-wide budget of buffered file data (ServeLimits::server_buffer_budget), shared by
// the streams of every connection, whichever lane they run on. Any thread.
class SendBudget {
 public:
  explicit SendBudget(std::size_t cap) : cap_(cap) {}
  bool take(std::size_t n);
  void give_back(std::size_t n);
  // `wake` runs on `ex` once budget for `n` bytes came back (the waiter then takes it, or
  // waits anew).
  void wait(std::size_t n, asio::any_io_executor ex, std::function<void()> wake);
  std::size_t used() const;

 private:
  struct Waiter {
    std::size_t n;
    asio::any_io_executor ex;
    std::function<void()> wake;
  };
  mutable std::mutex mu_;
  std::size_t cap_;
  std::size_t used_ = 0;        // mu_
  std::deque<Waiter> waiting_;  // mu_
};

class SeedServer : public std::enable_shared_from_this<SeedServer> {
 public:
  // Builds the TLS configuration and the endpoint on `socket`, prints "SEED port=… cert_fp=…"
  // and "INFO id=… files=… total=…", and starts accepting.
  static Result<std::shared_ptr<SeedServer>> start(std::shared_ptr<UdpSocket> socket,
                                                   Manifest manifest, std::filesystem::path folder,
                                                   const SelfCert& identity,
                                                   ServeOptions opts = {});
  ~SeedServer();

  std::uint16_t port() const { return port_; }
  const std::shared_ptr<quic::Endpoint>& endpoint() const { return endpoint_; }
  std::shared_ptr<const ServedUnit> unit() const { return unit_; }
  // File data held right now against the server's budget.
  std::size_t budget_used() const { return budget_->used(); }
  // Closes every connection and the socket (on the endpoint's strand).
  void stop();

 private:
  SeedServer() = default;
  void on_connection(std::shared_ptr<quic::Connection> c);

  std::shared_ptr<quic::Endpoint> endpoint_;
  std::shared_ptr<const ServedUnit> unit_;
  quic::ServeLimits limits_;
  std::shared_ptr<SendBudget> budget_;
  std::uint16_t port_ = 0;
};

// Runs the server until the endpoint stops handing out connections (in this program: never).
// Set-up errors are returned unchanged.
asio::awaitable<Result<void>> serve(std::shared_ptr<UdpSocket> socket, Manifest manifest,
                                    std::filesystem::path folder, SelfCert identity,
                                    ServeOptions opts = {});

// The server side of one stream (also used by tests with their own endpoints).
void serve_stream(std::shared_ptr<quic::Stream> stream, std::shared_ptr<const ServedUnit> unit,
                  const quic::ServeLimits& limits, std::shared_ptr<SendBudget> budget);

// The reply to a request line that is not a frame: {"error":"帧解析失败 …"} and "\n".
std::string frame_error_line(const Error& e);

}  // namespace zyv::varo
