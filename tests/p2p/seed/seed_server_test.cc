// The seed server in-process, with short limits: concurrent ranges, files that change under
// it, and hostile clients (over-long and unfinished request lines, many streams, clients that
// stop reading or vanish), with the server's memory watched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "p2p/support/quic_client.h"
#include "tls/cert.h"
#include "transport/manifest.h"
#include "transport/seed_server.h"

namespace zyv::varo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::IoThreads;
using test::QuicClient;

std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class SeedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zyv_seed_srv_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    big_ = pattern_bytes(10 * 1024 * 1024 + 3, 1);
    write_file(dir_ / "big.bin", big_);
    write_file(dir_ / "small.txt", "hello world\n");
    auto m = build_manifest(dir_, "unit");
    ASSERT_TRUE(m) << m.error().full();
    manifest_ = *m;
    auto id = make_self_cert();
    ASSERT_TRUE(id);
    id_ = *id;
    ServeOptions o;
    o.limits.request_line_time = 400ms;
    o.endpoint.timeouts.idle = 1500ms;
    o.endpoint.timeouts.keep_alive = 500ms;
    auto sock = UdpSocket::bind(io_.executor(), 0, asio::ip::make_address("127.0.0.1"));
    ASSERT_TRUE(sock);
    auto srv = SeedServer::start(*sock, manifest_, dir_, id_, o);
    ASSERT_TRUE(srv) << srv.error().full();
    server_ = *srv;
    addr_ = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port());
  }
  void TearDown() override {
    if (server_) {
      test::on_strand(*server_->endpoint(), [&] { server_->endpoint()->shutdown(); });
      server_.reset();
    }
    fs::remove_all(dir_);
  }

  std::unique_ptr<QuicClient> client(quic::EndpointOptions o = {}) {
    auto c = QuicClient::connect(io_.executor(), addr_, id_.fp, o);
    EXPECT_TRUE(c) << c.error().full();
    return c ? std::move(*c) : nullptr;
  }
  std::size_t connections() {
    return test::on_strand(*server_->endpoint(),
                           [&] { return server_->endpoint()->connection_count(); });
  }
  std::string file_line(int i, std::uint64_t from, std::uint64_t to) {
    return "{\"t\":\"file\",\"i\":" + std::to_string(i) + ",\"from\":" + std::to_string(from) +
           ",\"to\":" + std::to_string(to) + "}\n";
  }

  IoThreads io_{3};
  fs::path dir_;
  std::string big_;
  Manifest manifest_;
  SelfCert id_;
  std::shared_ptr<SeedServer> server_;
  asio::ip::udp::endpoint addr_;
};

TEST_F(SeedServerTest, ParallelRangesOfOneFileOnOneConnection) {
  auto c = client();
  ASSERT_TRUE(c);
  const std::uint64_t half = 5 * 1024 * 1024;
  auto a = std::async(std::launch::async, [&] { return c->request(file_line(0, 0, half)); });
  auto b = std::async(std::launch::async,
                      [&] { return c->request(file_line(0, half, 2 * half + 3), false); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.fin && rb.fin);
  EXPECT_TRUE(ra.data == big_.substr(0, half));
  EXPECT_TRUE(rb.data == big_.substr(half));
  // A second client on its own connection gets the whole file too.
  auto c2 = client();
  auto whole = c2->request(file_line(0, 0, 0));
  EXPECT_TRUE(whole.data == big_);
}

TEST_F(SeedServerTest, FilesChangedAfterStart) {
  auto c = client();
  ASSERT_TRUE(c);
  // Index 1 is small.txt. Grown: every byte up to the new end.
  write_file(dir_ / "small.txt", "hello world\nmore\n");
  EXPECT_EQ(c->request(file_line(1, 6, 0)).data, "world\nmore\n");
  // Deleted: an empty reply, and the server goes on.
  fs::remove(dir_ / "small.txt");
  auto r = c->request(file_line(1, 0, 0));
  EXPECT_TRUE(r.fin);
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(c->request("{\"t\":\"file\",\"i\":0,\"from\":0,\"to\":4}\n").data, big_.substr(0, 4));
}

TEST_F(SeedServerTest, FileSwappedForAWayOutIsNotServed) {
  auto c = client();
  ASSERT_TRUE(c);
  const fs::path outside = dir_.string() + "_outside";
  write_file(outside / "secret", "not part of the unit");
  // After the walk, small.txt (index 1) becomes a link out of the folder, then a FIFO (which
  // must not hold the server either); each time the reply is empty and nothing leaks.
  fs::remove(dir_ / "small.txt");
  fs::create_symlink(outside / "secret", dir_ / "small.txt");
  ::testing::internal::CaptureStderr();
  auto via_link = c->request(file_line(1, 0, 0));
  fs::remove(dir_ / "small.txt");
  ASSERT_EQ(::mkfifo((dir_ / "small.txt").c_str(), 0600), 0);
  auto via_fifo = c->request(file_line(1, 0, 0));
  // A link that stays inside is still served.
  fs::remove(dir_ / "small.txt");
  fs::create_symlink("big.bin", dir_ / "small.txt");
  auto inside = c->request(file_line(1, 0, 5));
  const std::string err = ::testing::internal::GetCapturedStderr();
  fs::remove_all(outside);
  EXPECT_TRUE(via_link.fin);
  EXPECT_EQ(via_link.data, "");
  EXPECT_TRUE(via_fifo.fin);
  EXPECT_EQ(via_fifo.data, "");
  EXPECT_EQ(inside.data, big_.substr(0, 5));
  EXPECT_NE(err.find("发送失败 small.txt: 文件在单元目录之外（经由链接）\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("发送失败 small.txt: 不是普通文件\n"), std::string::npos) << err;
}

TEST_F(SeedServerTest, OverlongAndUnfinishedRequestLinesAreDropped) {
  auto c = client();
  ASSERT_TRUE(c);
  // Over 8 KiB without a line feed: the stream ends without a reply.
  auto r = c->request(std::string(9000, ' '), false, 5s);
  EXPECT_TRUE(r.fin);
  EXPECT_EQ(r.data, "");
  // Exactly at the limit with the line feed inside it still counts.
  std::string padded = std::string(8192 - 17, ' ') + "{\"t\":\"manifest\"}\n";
  ASSERT_EQ(padded.size(), 8192u);
  EXPECT_EQ(c->request(padded, false).data, server_->unit()->manifest_json + "\n");
  // A line that never ends is dropped after the time limit.
  auto t0 = std::chrono::steady_clock::now();
  auto slow = c->request("{\"t\":", false, 5s);
  EXPECT_TRUE(slow.fin);
  EXPECT_EQ(slow.data, "");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
  // The connection still serves.
  EXPECT_EQ(c->request("{\"t\":\"file\",\"i\":1}").data, "hello world\n");
}

TEST_F(SeedServerTest, ThousandsOfStreamsKeepMemoryBounded) {
  auto c = client();
  ASSERT_TRUE(c);
  // Warm up, then measure growth over many more streams.
  for (int i = 0; i < 50; ++i) c->request(file_line(1, 0, 0));
  const long before = test::rss_kib();
  for (int round = 0; round < 30; ++round) {
    std::vector<std::future<test::Reply>> fs_;
    for (int k = 0; k < 100; ++k)
      fs_.push_back(std::async(std::launch::async, [&, k] {
        return k % 2 ? c->request(file_line(1, 0, 0)) : c->request(std::string(9000, 'x'), false);
      }));
    for (int k = 0; k < 100; ++k) {
      auto r = fs_[k].get();
      ASSERT_TRUE(r.fin) << round << "/" << k << (r.error ? r.error->full() : "");
      EXPECT_EQ(r.data, k % 2 ? "hello world\n" : "");
    }
  }
  const long after = test::rss_kib();
  if (test::kRssMeaningful) {
    EXPECT_LT(after - before, 64 * 1024) << before << " -> " << after;
  }
  EXPECT_EQ(c->request(file_line(1, 0, 0)).data, "hello world\n");
}

TEST_F(SeedServerTest, ClientsThatStopReadingOrVanishAreLetGo) {
  const long before = test::rss_kib();
  {
    // 128 streams of the 10 MiB file that nobody reads: the server holds only what the
    // client's windows let it send.
    quic::EndpointOptions stingy;
    stingy.limits.stream_window = 64 * 1024;
    stingy.limits.max_stream_window = 64 * 1024;
    stingy.limits.conn_window = 1024 * 1024;
    stingy.limits.max_conn_window = 1024 * 1024;
    auto greedy = client(stingy);
    ASSERT_TRUE(greedy);
    std::vector<std::shared_ptr<quic::Stream>> held;
    for (int i = 0; i < 128; ++i) {
      auto s = greedy->open_and_write(file_line(0, 0, 0), true);
      ASSERT_TRUE(s) << i;
      test::on_strand(greedy->endpoint(), [&] {
        s->on_data = [](std::span<const std::uint8_t>, bool) {};  // received and dropped
      });
      held.push_back(s);
    }
    std::this_thread::sleep_for(500ms);
    if (test::kRssMeaningful) {
      EXPECT_LT(test::rss_kib() - before, 96 * 1024);
    }
    // Vanish mid-reply without a word.
    greedy->vanish();
  }
  // Another client vanishes in the middle of a large reply.
  {
    auto c = client();
    ASSERT_TRUE(c);
    c->open_and_write(file_line(0, 0, 0), true);
    std::this_thread::sleep_for(50ms);
    c->vanish();
  }
  // The idle timeout (1.5 s here) ends both connections.
  for (int i = 0; i < 60 && connections() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(connections(), 0u);
  auto ok = client();
  EXPECT_TRUE(ok->request(file_line(0, 0, 0)).data == big_);
}

TEST_F(SeedServerTest, StreamsTakeTurnsWithinTheServerBudget) {
  // A server whose budget holds about two pieces: eight large replies at once still arrive
  // whole, each stream waiting its turn.
  auto sock = UdpSocket::bind(io_.executor(), 0, asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(sock);
  ServeOptions o;
  o.limits.server_buffer_budget = 512 * 1024;
  auto srv = SeedServer::start(*sock, manifest_, dir_, id_, o);
  ASSERT_TRUE(srv);
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), (*srv)->port());
  auto c = QuicClient::connect(io_.executor(), to, id_.fp);
  ASSERT_TRUE(c);
  std::vector<std::future<test::Reply>> replies;
  for (int k = 0; k < 8; ++k)
    replies.push_back(std::async(std::launch::async, [&, k] {
      return (*c)->request(file_line(0, static_cast<std::uint64_t>(k) * 1000, 0), true, 30s);
    }));
  for (int k = 0; k < 8; ++k) {
    auto r = replies[k].get();
    ASSERT_TRUE(r.fin) << k;
    EXPECT_TRUE(r.data == big_.substr(static_cast<std::size_t>(k) * 1000)) << k;
  }
  // Everything comes back once the last acknowledgements are in.
  auto used = [&] {
    return test::on_strand(*(*srv)->endpoint(), [&] { return (*srv)->budget_used(); });
  };
  for (int i = 0; i < 100 && used() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(used(), 0u);
  test::on_strand(*(*srv)->endpoint(), [&] { (*srv)->endpoint()->shutdown(); });
}

TEST_F(SeedServerTest, StalledClientsWithWideWindowsStayWithinTheServerBudget) {
  // Clients with the program's own windows (MiBs per stream) that take nothing off their
  // streams: each stream may hold more than a few pieces once the path's window is large,
  // and only the server's budget bounds them all. Once they vanish, everything comes back.
  auto sock = UdpSocket::bind(io_.executor(), 0, asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(sock);
  ServeOptions o;
  o.limits.server_buffer_budget = 4 * 1024 * 1024;
  o.endpoint.timeouts.idle = 1500ms;
  auto srv = SeedServer::start(*sock, manifest_, dir_, id_, o);
  ASSERT_TRUE(srv);
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), (*srv)->port());
  auto used = [&] {
    return test::on_strand(*(*srv)->endpoint(), [&] { return (*srv)->budget_used(); });
  };
  {
    std::vector<std::unique_ptr<QuicClient>> stalled;
    std::vector<std::shared_ptr<quic::Stream>> held;
    for (int k = 0; k < 6; ++k) {
      auto c = QuicClient::connect(io_.executor(), to, id_.fp);
      ASSERT_TRUE(c) << k;
      for (int i = 0; i < 4; ++i) {
        auto s = (*c)->open_and_write(file_line(0, 0, 0), true);
        ASSERT_TRUE(s);
        test::on_strand((*c)->endpoint(), [&] {
          s->hold_credit();
          s->on_data = [](std::span<const std::uint8_t>, bool) {};
        });
        held.push_back(s);
      }
      stalled.push_back(std::move(*c));
    }
    std::size_t most = 0;
    for (int i = 0; i < 30; ++i) {
      most = std::max(most, used());
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, o.limits.server_buffer_budget);
    for (auto& c : stalled) c->vanish();
  }
  for (int i = 0; i < 60 && used() != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(used(), 0u);
  auto ok = QuicClient::connect(io_.executor(), to, id_.fp);
  ASSERT_TRUE(ok);
  EXPECT_TRUE((*ok)->request(file_line(0, 0, 0)).data == big_);
  test::on_strand(*(*srv)->endpoint(), [&] { (*srv)->endpoint()->shutdown(); });
}

TEST_F(SeedServerTest, ConnectionCapRefusesTheExtraAttempt) {
  // A server that holds one connection at most.
  auto sock = UdpSocket::bind(io_.executor(), 0, asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(sock);
  ServeOptions o;
  o.endpoint.limits.max_server_connections = 1;
  auto srv = SeedServer::start(*sock, manifest_, dir_, id_, o);
  ASSERT_TRUE(srv);
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), (*srv)->port());
  auto first = QuicClient::connect(io_.executor(), to, id_.fp);
  ASSERT_TRUE(first);
  quic::EndpointOptions quick;
  quick.timeouts.handshake = 700ms;
  auto tls = quic_client_config(id_.fp);
  auto second = QuicClient::connect(io_.executor(), to, *tls, quick);
  EXPECT_FALSE(second);
  EXPECT_EQ((*first)->request("{\"t\":\"file\",\"i\":1}").data, "hello world\n");
  test::on_strand(*(*srv)->endpoint(), [&] { (*srv)->endpoint()->shutdown(); });
}

}  // namespace
}  // namespace zyv::varo
