/*
 * Drives a QUIC client from ordinary test threads by posting work to the endpoint's strand and
 * blocking until it has run. IoThreads supplies threads for those posts, so it must outlive a
 * client built on its executor. connect builds socket, endpoint and connection in that order and
 * waits for the handshake; request then opens a stream per line and gathers the reply through
 * callbacks on shared state. Calling a blocking method from the strand itself would deadlock,
 * since the task it waits for could not start.
 */
#include "p2p/support/quic_client.h"

#include <fstream>

namespace zyv::varo::test {

// The work guard keeps run() from returning while nothing is queued, so the threads can start
// before the first post.
IoThreads::IoThreads(unsigned n) : guard_(io_.get_executor()) {
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  guard_.reset();
  // After stop(), queued handlers no longer run, and an on_strand call still waiting would never
  // return.
  io_.stop();
  for (auto& t : threads_) t.join();
}

Result<std::unique_ptr<QuicClient>> QuicClient::connect(asio::any_io_executor ex,
                                                        const asio::ip::udp::endpoint& to,
                                                        TlsConfig tls, quic::EndpointOptions opts,
                                                        std::chrono::milliseconds wait) {
  std::unique_ptr<QuicClient> c(new QuicClient());
  auto sock = UdpSocket::bind(ex, 0, asio::ip::make_address("127.0.0.1"));
  if (!sock) return std::unexpected(sock.error());
  c->socket_ = *sock;
  auto ep = quic::Endpoint::create(c->socket_, opts);
  if (!ep) return std::unexpected(ep.error());
  c->endpoint_ = *ep;
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto fut = done->get_future();
  // The lambda may capture locals by reference because on_strand blocks until it has run. The
  // promise is shared by value, since the handshake callback can fire after this function has
  // timed out.
  auto conn = on_strand(*c->endpoint_, [&]() -> Result<std::shared_ptr<quic::Connection>> {
    return c->endpoint_->connect(to, std::move(tls), [done](const auto& conn) {
      conn->on_handshake = [done](const Result<void>& h) { done->set_value(h); };
    });
  });
  if (!conn) return std::unexpected(conn.error());
  c->conn_ = *conn;
  if (fut.wait_for(wait) != std::future_status::ready) return fail("握手等待超时");
  auto h = fut.get();
  if (!h) return std::unexpected(h.error());
  return c;
}

Result<std::unique_ptr<QuicClient>> QuicClient::connect(asio::any_io_executor ex,
                                                        const asio::ip::udp::endpoint& to,
                                                        const std::string& fp,
                                                        quic::EndpointOptions opts) {
  auto tls = quic_client_config(fp);
  if (!tls) return std::unexpected(tls.error());
  return connect(std::move(ex), to, std::move(*tls), std::move(opts));
}

QuicClient::~QuicClient() {
  // Null after vanish(), or when connect failed before creating the endpoint.
  if (endpoint_) {
    auto ep = endpoint_;
    on_strand(*ep, [&] { ep->shutdown(); });
  }
}

Reply QuicClient::request(const std::string& line, bool finish, std::chrono::milliseconds wait) {
  // Shared with the stream callbacks, which may outlast this call. Both fin and close can complete
  // the request, and a second set_value would throw, hence the flag.
  struct State {
    Reply reply;
    std::promise<void> done;
    bool set = false;
    void complete() {
      if (!set) {
        set = true;
        done.set_value();
      }
    }
  };
  auto st = std::make_shared<State>();
  auto fut = st->done.get_future();
  std::shared_ptr<quic::Stream> keep;
  // Beyond the server's stream limit, wait for it to grant more (as a fetching client does).
  Result<std::shared_ptr<quic::Stream>> opened = fail("");
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Other errors and the deadline leave the loop with the failure still in `opened`. The reply
  // wait below starts afresh, so with 10 s a call can take about 20 s.
  for (;;) {
    opened = on_strand(*endpoint_, [&] { return conn_->open_stream(); });
    if (opened || opened.error().full().find("STREAM_ID_BLOCKED") == std::string::npos ||
        std::chrono::steady_clock::now() > deadline)
      break;
    std::this_thread::sleep_for(2ms);
  }
  // Attaching the callbacks and writing in one strand task leaves no gap in which a reply could go
  // unnoticed.
  on_strand(*endpoint_, [&] {
    auto& s = opened;
    if (!s) {
      st->reply.error = s.error();
      st->complete();
      return;
    }
    keep = *s;
    (*s)->on_data = [st](std::span<const std::uint8_t> d, bool fin) {
      st->reply.data.append(reinterpret_cast<const char*>(d.data()), d.size());
      if (fin) {
        st->reply.fin = true;
        st->complete();
      }
    };
    (*s)->on_read_error = [st](const Error& e) {
      st->reply.error = e;
      st->complete();
    };
    (*s)->on_closed = [st](const std::optional<Error>& e) {
      // An error on close does not spoil a reply that already ended with fin.
      if (e && !st->reply.fin) st->reply.error = e;
      st->complete();
    };
    (void)(*s)->write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    if (finish) (*s)->finish();
  });
  Reply out;
  if (fut.wait_for(wait) != std::future_status::ready) {
    // Copied on the strand because callbacks may still be appending.
    out = on_strand(*endpoint_, [&] { return st->reply; });
    out.timed_out = true;
  } else {
    out = on_strand(*endpoint_, [&] { return st->reply; });
  }
  on_strand(*endpoint_, [&] {
    // Detaches the callbacks from the finished request and ends the send side, which `finish ==
    // false` left open.
    if (keep && !keep->closed()) {
      keep->on_data = nullptr;
      keep->on_closed = nullptr;
      keep->on_read_error = nullptr;
      if (!out.fin) keep->stop_reading(0);
      keep->finish();
    }
  });
  return out;
}

std::shared_ptr<quic::Stream> QuicClient::open_and_write(const std::string& bytes, bool finish) {
  return on_strand(*endpoint_, [&]() -> std::shared_ptr<quic::Stream> {
    auto s = conn_->open_stream();
    if (!s) return nullptr;
    (void)(*s)->write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (finish) (*s)->finish();
    return *s;
  });
}

void QuicClient::vanish() {
  // The local reference keeps the endpoint alive for the shutdown below, while the cleared member
  // makes the destructor skip a second one. request() and close() must not be called afterwards.
  auto ep = endpoint_;
  endpoint_.reset();
  conn_.reset();
  socket_->close();
  // The endpoint object goes without a word to the peer: its socket is already closed.
  on_strand(*ep, [&] { ep->shutdown(); });
}

void QuicClient::close() {
  on_strand(*endpoint_, [&] { conn_->close(0); });
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  // Takes the first word of each line as the key; getline then discards the rest, reusing `key` as
  // its buffer. Without a VmRSS line the result is -1.
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    std::getline(in, key);
  }
  return -1;
}

}  // namespace zyv::varo::test
