// The fetching side on the program's QUIC client endpoint: connection attempts with a time
// limit, and a connected source as a PeerConn whose streams the range and manifest requests
// use from their own tasks (every call into the QUIC layer hops onto the connection's strand).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "tls/tls_config.h"
#include "transport/quic_endpoint.h"
#include "transport/range_stream.h"
#include "zyv/error.h"

namespace zyv::varo {

// A connected source: the QUIC connection behind the PeerConn interface.
class QuicPeerConn : public PeerConn, public std::enable_shared_from_this<QuicPeerConn> {
 public:
  // Call on the connection's strand, right after the handshake: takes its on_closed.
  static std::shared_ptr<QuicPeerConn> wrap(std::shared_ptr<quic::Endpoint> ep,
                                            std::shared_ptr<quic::Connection> conn);
  ~QuicPeerConn() override;

  asio::awaitable<Result<std::unique_ptr<PeerStream>>> open_stream(
      std::chrono::nanoseconds limit) override;
  void close() override;
  asio::any_io_executor executor() const override { return conn_->executor(); }

  const std::shared_ptr<quic::Connection>& connection() const { return conn_; }

 private:
  QuicPeerConn(std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<quic::Connection> conn)
      : ep_(std::move(ep)), conn_(std::move(conn)) {}

  std::shared_ptr<quic::Endpoint> ep_;
  std::shared_ptr<quic::Connection> conn_;
  // The connection's strand only.
  std::optional<Error> closed_;
};

enum class ConnectStatus {
  Connected,
  Refused,    // the endpoint would not start the attempt (error set)
  TimedOut,   // no handshake within the limit; the attempt was abandoned
  Failed,     // the handshake failed (error set: pin mismatch, protocol refused, ...)
  Abandoned,  // the caller gave the attempt up (abandon_connect); its connection was closed
};

struct ConnectOutcome {
  ConnectStatus status = ConnectStatus::Failed;
  std::shared_ptr<QuicPeerConn> conn;
  Error error;
};

// Lets the caller give up an attempt that connect_source still waits for. The attempt runs on
// its connection's strand and the caller anywhere, hence the lock.
struct ConnectAbort {
  std::mutex lock;
  bool abandoned = false;      // lock
  std::function<void()> hook;  // lock; set while the attempt waits
};

// Starts a connection from `ep` to `to` with `tls` and waits at most `limit` for its handshake.
// With `abort`, abandon_connect ends the wait early.
asio::awaitable<ConnectOutcome> connect_source(std::shared_ptr<quic::Endpoint> ep, Endpoint to,
                                               TlsConfig tls, std::chrono::nanoseconds limit,
                                               std::shared_ptr<ConnectAbort> abort = nullptr);

// Ends the attempt that waits with `abort` (or the one about to start with it): its
// connection closes and connect_source returns ConnectStatus::Abandoned. Any thread.
void abandon_connect(const std::shared_ptr<quic::Endpoint>& ep,
                     std::shared_ptr<ConnectAbort> abort);

// A reconnect to the same source: the client configuration for `fp`, then connect_source;
// errors "{addr}: 超时" and "{addr}: {transport error}", or the configuration's or the
// endpoint's own error unchanged.
asio::awaitable<Result<std::shared_ptr<PeerConn>>> reconnect_source(
    std::shared_ptr<quic::Endpoint> ep, Endpoint to, std::string fp,
    std::chrono::nanoseconds limit);

// Shuts `ep` down (every connection closed with `app_code` and `reason`, the socket released)
// and resumes once that is done on every lane.
asio::awaitable<void> shutdown_endpoint(std::shared_ptr<quic::Endpoint> ep, std::uint64_t app_code,
                                        std::string reason);

// Runs `fn` on `ex` (a connection's strand, say) and resumes the awaiting task on its own
// executor with the result. fn must not throw.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_executor(asio::any_io_executor ex, F fn);

}  // namespace zyv::varo

#include "transport/range_quic_impl.h"
