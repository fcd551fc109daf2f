// Endpoints whose connections run on several lanes (threads): bytes of many concurrent
// connections stay with their own streams, every callback of a connection runs on its own
// strand, and shutdown or closes while packets are on their way leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

// The byte at `i` of the reply that carries `seed`: each stream asks with its own seed, so
// bytes that reach the wrong stream or connection show.
std::uint8_t pattern(std::uint64_t seed, std::uint64_t i) {
  const std::uint64_t k = seed * 1315423911u + i;
  return static_cast<std::uint8_t>('a' + (k * 7 + k / 251) % 26);
}

// Distinct executors (they compare equal, not ordered).
struct Executors {
  std::vector<asio::any_io_executor> seen;
  void add(const asio::any_io_executor& ex) {
    if (std::find(seen.begin(), seen.end(), ex) == seen.end()) seen.push_back(ex);
  }
  std::size_t size() const { return seen.size(); }
};

bool on_strand_of(const asio::any_io_executor& ex) {
  const auto* s = ex.target<asio::strand<asio::any_io_executor>>();
  return s && s->running_in_this_thread();
}

// A server on its own lanes whose streams answer "N SEED\n" with N bytes of pattern(SEED, .).
// It counts every callback that ran off its connection's strand.
class LaneServer {
 public:
  LaneServer(asio::any_io_executor ex, TlsConfig tls, unsigned lanes) {
    auto sock = UdpSocket::bind(ex, 0, asio::ip::make_address("127.0.0.1"));
    EXPECT_TRUE(sock);
    socket_ = *sock;
    quic::EndpointOptions o;
    o.lanes = lanes;
    auto ep = quic::Endpoint::create(socket_, o);
    EXPECT_TRUE(ep);
    ep_ = *ep;
    addr_ = *socket_->local_endpoint();
    test::on_strand(*ep_, [&] {
      ep_->listen(std::move(tls), [this](std::shared_ptr<quic::Connection> c) { accept(c); });
    });
  }
  ~LaneServer() {
    std::promise<void> p;
    auto f = p.get_future();
    ep_->post([&] { ep_->shutdown(0, {}, [&] { p.set_value(); }); });
    f.get();
  }
  asio::ip::udp::endpoint addr() const { return addr_; }
  std::weak_ptr<quic::Endpoint> endpoint() const { return ep_; }
  int off_strand() const { return off_strand_.load(); }
  std::size_t lanes_used() {
    std::lock_guard g(m_);
    return lanes_.size();
  }

 private:
  void check(const asio::any_io_executor& ex) {
    if (!on_strand_of(ex)) ++off_strand_;
  }
  void accept(const std::shared_ptr<quic::Connection>& c) {
    {
      std::lock_guard g(m_);
      lanes_.add(c->executor());
    }
    quic::Connection* raw = c.get();
    c->on_handshake = [this, raw](const Result<void>& r) {
      check(raw->executor());
      if (!r) return;
      raw->on_stream = [this, raw](std::shared_ptr<quic::Stream> s) {
        check(raw->executor());
        serve(std::move(s));
      };
      raw->on_closed = [this, raw](const Error&) { check(raw->executor()); };
    };
  }
  struct Sender {
    std::shared_ptr<quic::Stream> s;
    std::uint64_t total = 0, done = 0, seed = 0;
    void pump() {
      while (done < total && s->buffered() < 2 * 1024 * 1024) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total - done, 65536));
        quic::Bytes b(n);
        for (std::size_t k = 0; k < n; ++k) b[k] = pattern(seed, done + k);
        if (!s->write(std::move(b))) return;
        done += n;
      }
      if (done == total) s->finish();
    }
  };
  void serve(std::shared_ptr<quic::Stream> s) {
    auto line = std::make_shared<std::string>();
    quic::Stream* raw = s.get();
    s->on_data = [this, raw, line, s](std::span<const std::uint8_t> d, bool) {
      check(raw->executor());
      if (line->find('\n') != std::string::npos) return;
      line->append(reinterpret_cast<const char*>(d.data()), d.size());
      const auto nl = line->find('\n');
      if (nl == std::string::npos) return;
      auto snd = std::make_shared<Sender>();
      snd->s = s;
      std::size_t used = 0;
      snd->total = std::stoull(*line, &used);
      snd->seed = std::stoull(line->substr(used));
      raw->on_acked = [this, raw, snd] {
        check(raw->executor());
        snd->pump();
      };
      snd->pump();
    };
    s->on_closed = [this, raw, s](const std::optional<Error>&) mutable {
      check(raw->executor());
      s->on_acked = nullptr;
      s->on_data = nullptr;
    };
  }

  std::shared_ptr<UdpSocket> socket_;
  std::shared_ptr<quic::Endpoint> ep_;
  asio::ip::udp::endpoint addr_;
  std::atomic<int> off_strand_{0};
  std::mutex m_;
  Executors lanes_;
};

// What one client stream asked for and got.
struct Ask {
  std::uint64_t n = 0, seed = 0;
  std::atomic<std::uint64_t> at{0};  // bytes so far: the test thread watches it while they come
  std::string bad;                   // the first wrong thing seen
  bool fin = false;
  std::optional<Error> error;
};

class Lanes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = make_self_cert();
    ASSERT_TRUE(id);
    id_ = *id;
    auto tls = quic_server_config(id_);
    ASSERT_TRUE(tls);
    for (unsigned k = 0; k < 3; ++k) {
      servers_.push_back(std::make_unique<LaneServer>(io_.executor(), *tls, k + 1));
      endpoints_.push_back(servers_.back()->endpoint());
    }
  }
  // After its shutdown said done, an endpoint's last handlers may still hold it (and its asio
  // objects of io_) on a lane thread for a moment: io_ goes only once every endpoint has.
  void TearDown() override {
    servers_.clear();
    EXPECT_TRUE(wait_for(
        [&] {
          return std::all_of(endpoints_.begin(), endpoints_.end(),
                             [](const auto& e) { return e.expired(); });
        },
        10s));
  }
  std::shared_ptr<quic::Endpoint> client(unsigned lanes, bool own_threads = false,
                                         bool first_on_socket = false) {
    auto sock = UdpSocket::bind(io_.executor(), 0, asio::ip::make_address("127.0.0.1"));
    EXPECT_TRUE(sock);
    sockets_.push_back(*sock);
    quic::EndpointOptions o;
    o.lanes = lanes;
    o.own_lane_threads = own_threads;
    o.first_lane_on_socket = first_on_socket;
    auto ep = quic::Endpoint::create(*sock, o);
    EXPECT_TRUE(ep);
    endpoints_.push_back(*ep);
    return *ep;
  }

  // Connects `per_server` times to every server; each connection asks for `streams` replies of
  // `n` bytes. `done` counts the streams that ended (any way).
  struct Run {
    std::vector<std::shared_ptr<quic::Connection>> conns;
    std::vector<std::shared_ptr<Ask>> asks;
    std::atomic<int> off_strand{0}, ended{0}, closed{0}, handshakes{0};
  };
  void start(const std::shared_ptr<quic::Endpoint>& ep, Run& run, int per_server, int streams,
             std::uint64_t n, std::size_t servers = 3) {
    auto tls = quic_client_config(id_.fp);
    ASSERT_TRUE(tls);
    std::uint64_t seed = 1;
    for (std::size_t k_srv = 0; k_srv < servers; ++k_srv) {
      auto& srv = servers_[k_srv];
      for (int k = 0; k < per_server; ++k) {
        std::vector<std::shared_ptr<Ask>> mine;
        for (int j = 0; j < streams; ++j) {
          auto a = std::make_shared<Ask>();
          a->n = n;
          a->seed = seed++;
          mine.push_back(a);
          run.asks.push_back(a);
        }
        auto setup = [&run, mine](const std::shared_ptr<quic::Connection>& conn) {
          quic::Connection* raw = conn.get();
          auto check = [&run, raw] {
            if (!on_strand_of(raw->executor())) ++run.off_strand;
          };
          check();
          raw->on_closed = [&run, check](const Error&) {
            check();
            ++run.closed;
          };
          raw->on_handshake = [&run, raw, mine, check](const Result<void>& r) {
            check();
            if (!r) {
              for (auto& a : mine) a->error = r.error();
              run.ended += static_cast<int>(mine.size());
              return;
            }
            ++run.handshakes;
            for (auto& a : mine) {
              auto s = raw->open_stream();
              if (!s) {
                a->error = s.error();
                ++run.ended;
                continue;
              }
              (*s)->on_data = [a, check](std::span<const std::uint8_t> d, bool fin) {
                check();
                std::uint64_t at = a->at.load();
                for (std::size_t k = 0; k < d.size(); ++k, ++at)
                  if (a->bad.empty() && d[k] != pattern(a->seed, at))
                    a->bad = "wrong byte at " + std::to_string(at);
                a->at.store(at);
                if (fin) a->fin = true;
              };
              (*s)->on_closed = [&run, a, check](const std::optional<Error>& e) {
                check();
                if (e) a->error = e;
                ++run.ended;
              };
              const std::string line = std::to_string(a->n) + " " + std::to_string(a->seed) + "\n";
              (void)(*s)->write(std::span<const std::uint8_t>(
                  reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
              (*s)->finish();
            }
          };
        };
        auto c = test::on_strand(*ep, [&] { return ep->connect(srv->addr(), *tls, setup); });
        ASSERT_TRUE(c);
        run.conns.push_back(*c);
      }
    }
  }
  static bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  void shut(const std::shared_ptr<quic::Endpoint>& ep) {
    std::promise<void> p;
    auto f = p.get_future();
    ep->post([&] { ep->shutdown(0, "bye", [&] { p.set_value(); }); });
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  }

  IoThreads io_{2};
  SelfCert id_;
  std::vector<std::unique_ptr<LaneServer>> servers_;
  std::vector<std::shared_ptr<UdpSocket>> sockets_;
  std::vector<std::weak_ptr<quic::Endpoint>> endpoints_;
};

TEST_F(Lanes, ConcurrentConnectionsToSeveralServersGetTheirOwnBytesOnTheirOwnStrands) {
  // Three lanes, one lane on a thread of its own (the fetch from a single source): no
  // connection runs on the socket's strand. Three lanes whose first is the socket's strand (a
  // seed): the connections spread over all three, a third of them on the socket's strand.
  struct Case {
    unsigned lanes;
    bool own_threads;
    bool first_on_socket;
    std::size_t on_socket;
  };
  for (const Case& k :
       {Case{3, false, false, 0}, Case{1, true, false, 0}, Case{3, false, true, 2}}) {
    SCOPED_TRACE(std::to_string(k.lanes) + (k.own_threads ? " own" : "") +
                 (k.first_on_socket ? " first on socket" : ""));
    auto ep = client(k.lanes, k.own_threads, k.first_on_socket);
    ASSERT_EQ(ep->lane_count(), k.lanes);
    Run run;
    const std::uint64_t n = 3 * 1024 * 1024 + 777;
    start(ep, run, 2, 3, n);  // 6 connections, 18 streams
    ASSERT_TRUE(wait_for([&] { return run.ended.load() == 18; }, 60s)) << run.ended.load();
    EXPECT_EQ(run.handshakes.load(), 6);
    for (auto& a : run.asks) {
      EXPECT_FALSE(a->error) << a->seed << ": " << a->error->full();
      EXPECT_EQ(a->bad, "") << a->seed;
      EXPECT_TRUE(a->fin) << a->seed;
      EXPECT_EQ(a->at, n) << a->seed;
    }
    // The connections spread over every lane.
    Executors used;
    std::size_t on_socket = 0;
    for (auto& c : run.conns) {
      used.add(c->executor());
      if (c->executor() == asio::any_io_executor(ep->strand())) ++on_socket;
    }
    EXPECT_EQ(used.size(), k.lanes);
    EXPECT_EQ(on_socket, k.on_socket);
    EXPECT_EQ(run.off_strand.load(), 0);
    shut(ep);
    EXPECT_EQ(ep->connection_count(), 0u);
    EXPECT_EQ(run.closed.load(), 6);
  }
  for (auto& s : servers_) EXPECT_EQ(s->off_strand(), 0);
  // The servers with 2 and 3 lanes put each client's two connections on two lanes (the one
  // with 3 may use its third for the second client, depending on what the first left open).
  EXPECT_EQ(servers_[0]->lanes_used(), 1u);
  EXPECT_EQ(servers_[1]->lanes_used(), 2u);
  EXPECT_GE(servers_[2]->lanes_used(), 2u);
}

// A lane that stops for a while (its thread busy elsewhere) finds what arrived meanwhile
// waiting for it, however many receive batches it came in: a sender's window is far below the
// inbox's bound, so nothing is dropped and no window shrinks for it.
TEST_F(Lanes, ALaneThatFallsBehindLosesNothingThatItsInboxHolds) {
  auto ep = client(1, true);
  Run run;
  const std::uint64_t n = 96ull * 1024 * 1024;
  start(ep, run, 1, 1, n, 1);  // one connection, one 96 MiB reply
  ASSERT_TRUE(wait_for(
      [&] {
        for (auto& a : run.asks)
          if (a->at < 8 * 1024 * 1024) return false;
        return true;
      },
      30s));
  // The lane sleeps twice while the replies are in full flow.
  for (int k = 0; k < 2; ++k) {
    asio::post(run.conns[0]->executor(), [] { std::this_thread::sleep_for(300ms); });
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_TRUE(wait_for([&] { return run.ended.load() == 1; }, 60s)) << run.ended.load();
  for (auto& a : run.asks) {
    EXPECT_FALSE(a->error) << a->seed << ": " << a->error->full();
    EXPECT_EQ(a->bad, "") << a->seed;
    EXPECT_EQ(a->at, n) << a->seed;
  }
  EXPECT_EQ(ep->lane_overflows(), 0u);
  shut(ep);
}

TEST_F(Lanes, ShutdownAndClosesWhilePacketsAreInFlightLeaveNothingBehind) {
  for (int round = 0; round < 3; ++round) {
    auto ep = client(3);
    Run run;
    start(ep, run, 2, 2, 256ull * 1024 * 1024);  // far more than arrives before the end
    ASSERT_TRUE(wait_for([&] { return run.handshakes.load() == 6; }, 20s));
    // Data flows on every connection; one connection is closed under it, on its own lane.
    ASSERT_TRUE(wait_for(
        [&] {
          for (auto& a : run.asks)
            if (a->at == 0) return false;
          return true;
        },
        20s));
    test::on_strand(run.conns[round]->executor(), [&] { run.conns[round]->close(0, "enough"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    shut(ep);
    EXPECT_EQ(ep->connection_count(), 0u);
    // Every stream and connection heard of the end once, and no byte was wrong before it.
    ASSERT_TRUE(wait_for([&] { return run.ended.load() == 12 && run.closed.load() == 6; }, 10s))
        << run.ended.load() << " " << run.closed.load();
    for (auto& a : run.asks) EXPECT_EQ(a->bad, "");
    EXPECT_EQ(run.off_strand.load(), 0);
    // The endpoint goes while its lanes may still hold packets that were on their way.
    run.conns.clear();
    ep.reset();
  }
  for (auto& s : servers_) EXPECT_EQ(s->off_strand(), 0);
}

// The fetch's road: attempts with a limit through connect_source, streams read through the
// PeerStream reads (both kinds), all on a client with lanes.
TEST_F(Lanes, PeerStreamReadsOverLanesDeliverEveryByteInOrder) {
  auto ep = client(3);
  const std::uint64_t n = 5 * 1024 * 1024 + 3;
  auto fetch = [&](std::size_t server, std::uint64_t seed,
                   bool owned) -> asio::awaitable<std::string> {
    auto tls = quic_client_config(id_.fp);
    if (!tls) co_return tls.error().full();
    // Each awaitable in its own statement (g++ 12 and temporaries in a co_await expression).
    auto connect_job = connect_source(ep, servers_[server]->addr(), *tls, 10s);
    auto out = co_await std::move(connect_job);
    if (out.status != ConnectStatus::Connected) co_return "not connected: " + out.error.full();
    auto open_job = out.conn->open_stream(10s);
    auto opened = co_await std::move(open_job);
    if (!opened || !*opened) co_return "no stream";
    auto& stream = **opened;
    const std::string line = std::to_string(n) + " " + std::to_string(seed) + "\n";
    auto write_job = stream.write_all(line, 10s);
    auto w = co_await std::move(write_job);
    if (!w || !*w) co_return "request not written";
    auto buf = std::make_unique<std::uint8_t[]>(256 * 1024);
    std::uint64_t at = 0;
    for (;;) {
      auto read_job = owned ? stream.read_owned(buf, 256 * 1024, 10s)
                            : stream.read_some(std::span(buf.get(), 100 * 1000), 10s);
      auto r = co_await std::move(read_job);
      if (!r) co_return r.error().full();
      if (r->status == ReadStatus::End) break;
      if (r->status == ReadStatus::Timeout) co_return "stalled at " + std::to_string(at);
      for (std::size_t k = 0; k < r->n; ++k, ++at)
        if (buf[k] != pattern(seed, at)) co_return "wrong byte at " + std::to_string(at);
    }
    out.conn->close();
    co_return at == n ? "" : "got " + std::to_string(at);
  };
  std::vector<std::future<std::string>> runs;
  for (std::size_t k = 0; k < 6; ++k)
    runs.push_back(
        asio::co_spawn(io_.executor(), fetch(k % 3, 100 + k, k % 2 == 0), asio::use_future));
  for (std::size_t k = 0; k < runs.size(); ++k) {
    ASSERT_EQ(runs[k].wait_for(60s), std::future_status::ready) << k;
    EXPECT_EQ(runs[k].get(), "") << k;
  }
  shut(ep);
}

}  // namespace
}  // namespace zyv::varo
