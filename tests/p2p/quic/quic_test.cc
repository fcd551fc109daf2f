// The QUIC layer against itself on 127.0.0.1: handshakes with pinning, refused protocols and
// keys, stream data both ways, flow control over large replies.
#include <gtest/gtest.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "p2p/support/quic_client.h"
#include "tls/cert.h"
#include "tls/tls_config.h"
#include "transport/quic_endpoint.h"
#include "transport/range_quic.h"

namespace zyv::varo {
namespace {

using namespace std::chrono_literals;
using test::IoThreads;
using test::QuicClient;

// A server whose streams answer "N\n" with N bytes of a known pattern, or echo otherwise.
class PatternServer {
 public:
  // Port 0 lets the system pick a free port, and addr_ is read back from the socket so that tests
  // know where to connect. A caller may pass a port of its own to take over one that was silent
  // before. Both listen here and shutdown in the destructor go through on_strand.
  PatternServer(asio::any_io_executor ex, TlsConfig tls, quic::EndpointOptions opts = {},
                std::uint16_t port = 0) {
    auto sock = UdpSocket::bind(ex, port, asio::ip::make_address("127.0.0.1"));
    EXPECT_TRUE(sock);
    socket_ = *sock;
    auto ep = quic::Endpoint::create(socket_, opts);
    EXPECT_TRUE(ep);
    ep_ = *ep;
    addr_ = *socket_->local_endpoint();
    test::on_strand(*ep_, [&] {
      ep_->listen(std::move(tls), [this](std::shared_ptr<quic::Connection> c) {
        // Counted when the connection is handed over, before its handshake has a result, so
        // refused handshakes count too.
        ++accepted_;
        quic::Connection* raw = c.get();
        // The handler is stored in the connection itself, so it captures a plain pointer; a
        // shared_ptr here would make the connection own itself.
        c->on_handshake = [this, raw](const Result<void>& r) {
          // A failed handshake goes to errors_ and leaves on_stream and on_closed unset, so it
          // adds nothing to closes_.
          if (!r) {
            std::lock_guard g(m_);
            errors_.push_back(r.error().full());
            return;
          }
          raw->on_stream = [](std::shared_ptr<quic::Stream> s) { serve(std::move(s)); };
          raw->on_closed = [this](const Error& e) {
            std::lock_guard g(m_);
            closes_.push_back(e.full());
          };
        };
      });
    });
  }
  ~PatternServer() {
    // The handlers hold this. Members are destroyed after the destructor body, so m_ and the lists
    // still exist while shutdown runs.
    test::on_strand(*ep_, [&] { ep_->shutdown(); });
  }
  asio::ip::udp::endpoint addr() const { return addr_; }
  std::vector<std::string> errors() {
    // The caller gets a copy made under the lock, because tests poll from their own thread while
    // handlers may be adding entries.
    std::lock_guard g(m_);
    return errors_;
  }
  int accepted() const { return accepted_; }
  // Why each connection ended, as the server's side saw it.
  std::vector<std::string> closes() {
    std::lock_guard g(m_);
    return closes_;
  }

  // The i / 251 term shifts the 26-byte cycle by one letter every 251 bytes: byte 251 is (1757 +
  // 1) % 26 = 16, 'q', where i * 7 alone would give 'p'. The whole repeats after 251 * 26 = 6526
  // bytes, which does not divide the 65536-byte chunks of pump, so a lost or swapped chunk shows
  // up.
  static char pattern(std::uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

 private:
  // Feeds a numbered reply piece by piece, so a large one is not held in memory whole. done counts
  // bytes the stream has taken, not bytes acknowledged.
  struct Sender {
    std::shared_ptr<quic::Stream> s;
    std::uint64_t total = 0, done = 0;
    // Runs once from serve and again from on_acked, going on from done. The limit is checked
    // before each write, so the buffer can pass 1 MiB by less than one chunk. A total of 0 skips
    // the loop and goes straight to finish.
    void pump() {
      while (done < total && s->buffered() < 1024 * 1024) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(total - done, 65536));
        quic::Bytes b(n);
        for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(pattern(done + k));
        if (!s->write(std::move(b))) return;
        done += n;
      }
      if (done == total) s->finish();
    }
  };
  // A request may arrive split over several on_data calls, so its text and the sending flag live
  // in shared_ptrs that outlast this function.
  static void serve(std::shared_ptr<quic::Stream> s) {
    auto line = std::make_shared<std::string>();
    auto sending = std::make_shared<bool>(false);
    quic::Stream* raw = s.get();
    s->on_data = [raw, line, s, sending](std::span<const std::uint8_t> d, bool fin) {
      // Once a numbered reply has begun, further input is dropped, fin included; ending the stream
      // is then up to the Sender.
      if (*sending) return;
      line->append(reinterpret_cast<const char*>(d.data()), d.size());
      auto nl = line->find('\n');
      if (nl == std::string::npos && !fin) return;
      // A number needs its newline: "12\n" gets 12 pattern bytes, while "12" ended by fin is
      // echoed. A found newline also means the line is not empty, so index 0 is valid.
      if (nl != std::string::npos && std::isdigit(static_cast<unsigned char>((*line)[0]))) {
        auto snd = std::make_shared<Sender>();
        snd->s = s;
        snd->total = std::stoull(line->substr(0, nl));
        *sending = true;
        // Set before the first pump, so that acknowledgements can restart a Sender that stopped at
        // the buffer limit. The capture also keeps snd alive after this handler returns.
        raw->on_acked = [snd] { snd->pump(); };
        snd->pump();
        return;
      }
      (void)raw->write(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(line->data()), line->size()));
      line->clear();
      if (fin) raw->finish();
    };
    // Clearing on_acked drops the Sender and, with it, the Sender's reference to the stream.
    s->on_closed = [s](const std::optional<Error>&) mutable { s->on_acked = nullptr; };
  }

  std::shared_ptr<UdpSocket> socket_;
  std::shared_ptr<quic::Endpoint> ep_;
  asio::ip::udp::endpoint addr_;
  std::atomic<int> accepted_{0};
  // Guards errors_ and closes_; accepted_ is atomic and does without it.
  std::mutex m_;
  std::vector<std::string> errors_;
  std::vector<std::string> closes_;
};

class Quic : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = make_self_cert();
    ASSERT_TRUE(id);
    id_ = *id;
    auto tls = quic_server_config(id_);
    ASSERT_TRUE(tls);
    server_ = std::make_unique<PatternServer>(io_.executor(), *tls);
  }
  // Declared before server_, so destroyed after it: the server's destructor still needs these
  // threads to run its shutdown on the strand.
  IoThreads io_{3};
  SelfCert id_;
  std::unique_ptr<PatternServer> server_;
};

TEST_F(Quic, PinnedHandshakeAndEcho) {
  // Upper-case pins match.
  std::string upper = id_.fp;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto c = QuicClient::connect(io_.executor(), server_->addr(), upper);
  ASSERT_TRUE(c) << c.error().full();
  // The text has no newline, so the server echoes it only because the true here ends the sending
  // side.
  auto r = (*c)->request("hello there", true);
  EXPECT_TRUE(r.fin);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.data, "hello there");
  // Several requests on one connection, at the same time.
  std::vector<std::future<test::Reply>> futs;
  // launch::async gives each request its own thread; a deferred one would not start before get()
  // and the requests would run one by one.
  for (int i = 0; i < 8; ++i)
    futs.push_back(std::async(std::launch::async,
                              [&, i] { return (*c)->request("req " + std::to_string(i), true); }));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(futs[i].get().data, "req " + std::to_string(i));
}

TEST_F(Quic, EndpointShutdownTellsThePeerTheCodeAndReason) {
  auto c = QuicClient::connect(io_.executor(), server_->addr(), id_.fp);
  ASSERT_TRUE(c) << c.error().full();
  // The server sets on_stream and on_closed together, so this echo proves that on_closed is in
  // place before the shutdown.
  EXPECT_EQ((*c)->request("x", true).data, "x");
  test::on_strand((*c)->endpoint(), [&] { (*c)->endpoint().shutdown(0, "done"); });
  // The close reaches the server on another thread, so poll for up to 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && server_->closes().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->closes().size(), 1u);
  EXPECT_EQ(server_->closes()[0], "对端关闭了连接: 应用错误码 0x0 done");
}

TEST_F(Quic, WrongFingerprintIsRefusedWithBothPrefixes) {
  const std::string want(64, 'f');
  auto c = QuicClient::connect(io_.executor(), server_->addr(), want);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message,
            "证书指纹不匹配：期望 ffffffffffff… 实际 " + id_.fp.substr(0, 12) + "…");
  // The server saw the client's bad_certificate alert.
  for (int i = 0; i < 100 && server_->errors().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->errors().size(), 1u);
  EXPECT_NE(server_->errors()[0].find("Certificate is bad"), std::string::npos)
      << server_->errors()[0];
}

TEST_F(Quic, OtherApplicationProtocolIsRefused) {
  auto tls = quic_client_config(id_.fp);
  ASSERT_TRUE(tls);
  // The pin stays right, so the protocol name is the one thing that can fail.
  tls->alpn = "h3";
  auto c = QuicClient::connect(io_.executor(), server_->addr(), *tls);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().full().find("No supported application protocol"), std::string::npos)
      << c.error().full();
}

TEST_F(Quic, ServerWithTheCertificateButNotItsKeyFails) {
  auto other = make_self_cert();
  ASSERT_TRUE(other);
  // The certificate is the pinned one, so the pin check has nothing to object to; the failure has
  // to come from the key, hence the check below that the message is not the pin mismatch.
  auto tls = quic_server_config_mismatched(id_.cert, other->key);
  ASSERT_TRUE(tls) << tls.error().full();
  PatternServer impostor(io_.executor(), *tls);
  auto c = QuicClient::connect(io_.executor(), impostor.addr(), id_.fp);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message.find("证书指纹不匹配"), std::string::npos);
  EXPECT_FALSE(c.error().full().empty());
}

TEST_F(Quic, NobodyListeningTimesOutTheHandshake) {
  auto sock = UdpSocket::bind(io_.executor(), 0, asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(sock);
  auto silent = *(*sock)->local_endpoint();  // bound, never read
  quic::EndpointOptions o;
  // Far below the 5 s the client waits, so the endpoint's own handshake timeout is what ends the
  // attempt.
  o.timeouts.handshake = 600ms;
  auto tls = quic_client_config(id_.fp);
  auto c = QuicClient::connect(io_.executor(), silent, *tls, o, 5s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "握手超时");
}

TEST_F(Quic, AListenerThatAppearsLateHearsTheCappedHandshakeResends) {
  // Like a seed whose NAT opens late: at first nothing answers on the port (its datagrams are
  // only counted), then a server binds it. With a 1 s RTT guess ngtcp2 alone would send its
  // next Initial only after 3 s, past the client's wait.
  asio::io_context local;
  asio::ip::udp::socket quiet(local,
                              asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // An empty socket then returns an error at once, which lets the loop below keep checking its
  // deadline.
  quiet.non_blocking(true);
  const auto addr = quiet.local_endpoint();
  quic::EndpointOptions o;
  o.timeouts.initial_rtt = 1s;
  o.timeouts.handshake_resend_max = 200ms;
  auto tls = quic_client_config(id_.fp);
  ASSERT_TRUE(tls);
  auto client = std::async(std::launch::async, [&] {
    return QuicClient::connect(io_.executor(), addr, *tls, o, 2500ms);
  });
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  const auto until = std::chrono::steady_clock::now() + 1300ms;
  std::array<char, 2048> buf;
  while (std::chrono::steady_clock::now() < until) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    quiet.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec)
      arrivals.push_back(std::chrono::steady_clock::now());
    else
      std::this_thread::sleep_for(2ms);
  }
  // The port must be free before the late server can bind it. Datagrams sent in between are lost,
  // and a later resend makes up for them.
  quiet.close();
  auto tls_server = quic_server_config(id_);
  ASSERT_TRUE(tls_server);
  PatternServer late(io_.executor(), *tls_server, {}, addr.port());

  ASSERT_GE(arrivals.size(), 4u);
  // Three times the 200 ms cap, which leaves room for a slow machine yet stays well under an
  // uncapped 3 s wait.
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    EXPECT_LE(arrivals[i] - arrivals[i - 1], 600ms) << "gap before datagram " << i;
  auto c = client.get();
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ((*c)->request("late", true).data, "late");
}

TEST_F(Quic, LargeReplyArrivesInOrderThroughFlowControl) {
  quic::EndpointOptions small;
  // Small windows so that the reply waits for credit many times over.
  small.limits.stream_window = 64 * 1024;
  small.limits.max_stream_window = 128 * 1024;
  small.limits.conn_window = 128 * 1024;
  small.limits.max_conn_window = 256 * 1024;
  auto c = QuicClient::connect(io_.executor(), server_->addr(), id_.fp, small);
  ASSERT_TRUE(c) << c.error().full();
  // 192 chunks of 65536 bytes and a tail of 17, which is 96 times the largest stream window.
  const std::uint64_t n = 12 * 1024 * 1024 + 17;
  auto r = (*c)->request(std::to_string(n) + "\n", false, 60s);
  ASSERT_TRUE(r.fin) << (r.error ? r.error->full() : "timeout");
  ASSERT_EQ(r.data.size(), n);
  for (std::uint64_t i = 0; i < n; ++i)
    if (r.data[i] != PatternServer::pattern(i)) FAIL() << "byte " << i;
}

// The fetch's reader: a waiting read lends its buffer to the stream, what does not fit there
// waits in the queue, and a reader that hands its buffers on may get the stream's own buffer
// back instead. Reads far smaller and far larger than a datagram, of either kind, must still
// get every byte once and in order.
TEST_F(Quic, RangeReadsOfAnySizeGetEveryByteInOrder) {
  auto sock = UdpSocket::bind(io_.executor(), 0, asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(sock);
  auto ep = quic::Endpoint::create(*sock);
  ASSERT_TRUE(ep);
  auto tls = quic_client_config(id_.fp);
  ASSERT_TRUE(tls);
  const std::uint64_t n = 3 * 1024 * 1024 + 5;
  struct Mode {
    const char* what;
    bool owned;
    std::vector<std::size_t> sizes;  // one after the other, round and round
  };
  // The first mode's sizes add up to 660528 bytes, so the 3145733 bytes of the reply run into a
  // fifth round at least.
  const Mode modes[] = {
      {"read_some of changing sizes", false, {1, 700, 70000, 512 * 1024, 3, 65536}},
      {"read_owned of 512 KiB", true, {512 * 1024}},
      {"read_owned of 1000 B", true, {1000}},
  };
  for (const Mode& mode : modes) {
    // Returns an empty string on success and the reason otherwise, since the ASSERT macros use a
    // plain return, which a coroutine may not contain. The captures live in the lambda object, so
    // run must outlast the coroutine.
    auto run = [&]() -> asio::awaitable<std::string> {
      auto out = co_await connect_source(*ep, server_->addr(), *tls, 10s);
      if (out.status != ConnectStatus::Connected) co_return "not connected";
      auto opened = co_await out.conn->open_stream(10s);
      // Two layers: the outer result carries an error, the inner one may be empty without any.
      if (!opened || !*opened) co_return "no stream";
      auto& stream = **opened;
      if (auto w = co_await stream.write_all(std::to_string(n) + "\n", 10s); !w || !*w)
        co_return "request not written";
      // As large as the biggest size in modes. read_owned may replace buf, so the bytes are read
      // through buf after the call and no older pointer is kept.
      auto buf = std::make_unique<std::uint8_t[]>(512 * 1024);
      std::uint64_t at = 0;
      for (std::size_t turn = 0;; ++turn) {
        const std::size_t want = mode.sizes[turn % mode.sizes.size()];
        auto r = mode.owned ? co_await stream.read_owned(buf, want, 10s)
                            : co_await stream.read_some(std::span(buf.get(), want), 10s);
        if (!r) co_return r.error().full();
        if (r->status == ReadStatus::End) break;
        if (r->status == ReadStatus::Timeout) co_return "stalled at " + std::to_string(at);
        // A zero count would let the loop spin without progress, and one above want would mean
        // writing past the space offered.
        if (r->n == 0 || r->n > want) co_return "bad count " + std::to_string(r->n);
        for (std::size_t k = 0; k < r->n; ++k, ++at)
          if (buf[k] != static_cast<std::uint8_t>(PatternServer::pattern(at)))
            co_return "wrong byte at " + std::to_string(at);
      }
      out.conn->close();
      co_return at == n ? "" : "got " + std::to_string(at) + " bytes";
    };
    auto done = asio::co_spawn(io_.executor(), run(), asio::use_future);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << mode.what;
    EXPECT_EQ(done.get(), "") << mode.what;
  }
  test::on_strand(**ep, [&] { (*ep)->shutdown(); });
}

TEST_F(Quic, ClosedConnectionEndsStreamsAndRefusesNewOnes) {
  auto c = QuicClient::connect(io_.executor(), server_->addr(), id_.fp);
  ASSERT_TRUE(c);
  (*c)->close();
  // The request has to report the closed connection as an error instead of waiting out its 2 s.
  auto r = (*c)->request("x", true, 2s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "连接已关闭");
}

}  // namespace
}  // namespace zyv::varo
