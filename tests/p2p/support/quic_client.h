// A blocking test client on the program's own QUIC client endpoint: connect with a pinned
// fingerprint, send request lines on streams of their own, collect replies.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tls/tls_config.h"
#include "transport/quic_endpoint.h"
#include "transport/udp_socket.h"

namespace zyv::varo::test {

using namespace std::chrono_literals;

// An io_context with its own threads for the duration of a test.
class IoThreads {
 public:
  explicit IoThreads(unsigned n = 2);
  ~IoThreads();
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

struct Reply {
  std::string data;
  bool fin = false;            // the server ended its side
  std::optional<Error> error;  // the stream or connection failed
  bool timed_out = false;
};

// Runs `fn` on `ex` (a connection's strand, say) and waits for its result.
template <class F>
auto on_strand(const asio::any_io_executor& ex, F fn) -> decltype(fn()) {
  std::promise<decltype(fn())> p;
  auto fut = p.get_future();
  asio::post(ex, [&] {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  });
  return fut.get();
}

// Runs `fn` on `ep`'s strand and waits for its result.
template <class F>
auto on_strand(quic::Endpoint& ep, F fn) -> decltype(fn()) {
  return on_strand(asio::any_io_executor(ep.strand()), std::move(fn));
}

class QuicClient {
 public:
  // Binds 127.0.0.1:0 and connects to `to`; the error is the handshake's.
  static Result<std::unique_ptr<QuicClient>> connect(asio::any_io_executor ex,
                                                     const asio::ip::udp::endpoint& to,
                                                     TlsConfig tls, quic::EndpointOptions opts = {},
                                                     std::chrono::milliseconds wait = 10s);
  static Result<std::unique_ptr<QuicClient>> connect(asio::any_io_executor ex,
                                                     const asio::ip::udp::endpoint& to,
                                                     const std::string& fp,
                                                     quic::EndpointOptions opts = {});
  ~QuicClient();

  // Opens a stream, writes `line`, ends the send side when `finish`, and reads until the
  // server ends its side (or `wait` passes).
  Reply request(const std::string& line, bool finish = true, std::chrono::milliseconds wait = 10s);
  // Opens a stream and writes `bytes` without waiting for anything; returns the stream.
  std::shared_ptr<quic::Stream> open_and_write(const std::string& bytes, bool finish);
  // Drops the socket without telling the server (a client that vanishes).
  void vanish();
  void close();

  quic::Endpoint& endpoint() { return *endpoint_; }
  std::shared_ptr<quic::Connection> connection() { return conn_; }

 private:
  QuicClient() = default;
  std::shared_ptr<UdpSocket> socket_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::shared_ptr<quic::Connection> conn_;
};

// Resident set size of this process in KiB.
long rss_kib();

// AddressSanitizer keeps freed memory in quarantine (up to 256 MiB) and ThreadSanitizer keeps
// shadow and history beside every block, so RSS bounds mean nothing in such a build; the
// functional checks still run there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRssMeaningful = false;
#else
inline constexpr bool kRssMeaningful = true;
#endif

}  // namespace zyv::varo::test
