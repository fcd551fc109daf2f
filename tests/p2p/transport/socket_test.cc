// The shared socket: binding, the receive loop's split between STUN and the hook, punching.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/runtime.h"
#include "transport/stun.h"
#include "transport/udp_socket.h"

namespace zyv::varo {
namespace {

using namespace std::chrono_literals;

class Socket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Runtime::build(2);
    ASSERT_TRUE(r);
    rt_ = std::move(*r);
  }
  std::shared_ptr<UdpSocket> bind(std::uint16_t port = 0, const char* ip = "127.0.0.1") {
    auto s = UdpSocket::bind(rt_->executor(), port, asio::ip::make_address(ip));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : nullptr;
  }
  std::unique_ptr<Runtime> rt_;
};

TEST_F(Socket, BindPicksPortAndRefusesTakenOne) {
  auto a = bind();
  auto ep = a->local_endpoint();
  ASSERT_TRUE(ep);
  EXPECT_NE(ep->port(), 0);
  auto b = UdpSocket::bind(rt_->executor(), ep->port(), asio::ip::make_address("127.0.0.1"));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message.find("Address already in use"), std::string::npos);
  auto unspecified = UdpSocket::bind(rt_->executor(), 0);
  ASSERT_TRUE(unspecified);
  EXPECT_EQ((*unspecified)->local_endpoint()->address().to_string(), "0.0.0.0");
  // Not inherited by children.
  EXPECT_TRUE(::fcntl(a->native_handle(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(Socket, HookGetsEverythingButStun) {
  auto rx = bind();
  auto tx = bind();
  // The hooks run on the socket's thread, which may still end a batch after this body returns:
  // what they touch is theirs to keep alive.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::vector<std::uint8_t>, std::string>> got;
    int batches = 0;
  };
  auto seen = std::make_shared<Seen>();
  const Endpoint sender = *tx->local_endpoint();
  rx->set_datagram_hook([seen, sender](UdpSocket::Bytes d, const Endpoint& from,
                                       UdpSocket::RxBuffer*) {
    // Another test of the run may still be sending to a port that this socket took over.
    if (from != sender) return;
    std::lock_guard<std::mutex> g(seen->mu);
    seen->got.emplace_back(std::vector<std::uint8_t>(d.begin(), d.end()), format_socket_addr(from));
    seen->cv.notify_all();
  });
  rx->set_batch_end_hook([seen] {
    std::lock_guard<std::mutex> g(seen->mu);
    ++seen->batches;
    seen->cv.notify_all();
  });
  rx->start();
  const Endpoint to = *rx->local_endpoint();
  // A STUN-looking datagram with no transaction waiting: dropped. A greased QUIC-like short
  // header (first byte 0x05) without the cookie, and a 1-byte punch: delivered.
  std::vector<std::uint8_t> stun{0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                 3,    4,    5, 6, 7,    8,    9,    10,   11, 12};
  std::vector<std::uint8_t> quic(40, 0x05);
  std::vector<std::uint8_t> punch_byte{0};
  ASSERT_FALSE(tx->send_to(stun, to));
  ASSERT_FALSE(tx->send_to(quic, to));
  ASSERT_FALSE(tx->send_to(punch_byte, to));
  std::unique_lock<std::mutex> g(seen->mu);
  ASSERT_TRUE(
      seen->cv.wait_for(g, 2s, [&] { return seen->got.size() >= 2 && seen->batches >= 1; }));
  EXPECT_EQ(seen->got[0].first, quic);
  EXPECT_EQ(seen->got[1].first, punch_byte);
  EXPECT_EQ(seen->got[0].second, format_socket_addr(*tx->local_endpoint()));
  EXPECT_GE(seen->batches, 1);
  g.unlock();
  rx->close();
  EXPECT_TRUE(rx->send_to(quic, to));  // closed: sends fail
}

// A hook that keeps receive buffers (swapping its own in) owns them: later receives land in
// the buffers it gave, never in one it kept.
TEST_F(Socket, AHookKeepsTheBuffersItTakes) {
  auto rx = bind();
  auto tx = bind();
  const Endpoint sender = *tx->local_endpoint();
  // The hook runs on the socket's thread, which may outlive this body: its state is its own.
  struct Kept {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<UdpSocket::RxBuffer, std::size_t>> kept;
  };
  auto seen = std::make_shared<Kept>();
  rx->set_datagram_hook(
      [seen, sender](UdpSocket::Bytes d, const Endpoint& from, UdpSocket::RxBuffer* slot) {
        if (from != sender) return;
        std::lock_guard<std::mutex> g(seen->mu);
        ASSERT_NE(slot, nullptr);  // one datagram per receive buffer here (no GRO)
        ASSERT_EQ(d.data(), slot->get());
        UdpSocket::RxBuffer mine(new std::uint8_t[UdpSocket::kRxBufferSize]);
        std::swap(mine, *slot);
        seen->kept.emplace_back(std::move(mine), d.size());
        seen->cv.notify_all();
      });
  rx->start();
  const Endpoint to = *rx->local_endpoint();
  constexpr int kCount = 40;  // more than one receive batch
  for (int k = 0; k < kCount; ++k) {
    std::vector<std::uint8_t> d(1000 + k, static_cast<std::uint8_t>(0x40 + k));
    ASSERT_FALSE(tx->send_to(d, to));
  }
  std::unique_lock<std::mutex> g(seen->mu);
  ASSERT_TRUE(seen->cv.wait_for(g, 5s, [&] { return seen->kept.size() == kCount; }));
  for (int k = 0; k < kCount; ++k) {
    ASSERT_EQ(seen->kept[k].second, 1000u + k);
    for (std::size_t i = 0; i < seen->kept[k].second; ++i)
      ASSERT_EQ(seen->kept[k].first[i], 0x40 + k) << k << " at " << i;
  }
  g.unlock();
  rx->close();
}

TEST_F(Socket, PunchSendsOneByteAndReportsFailures) {
  auto s = UdpSocket::bind(rt_->executor(), 0);
  ASSERT_TRUE(s);
  int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len);
  const Endpoint target(asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port));
  const Endpoint v6(asio::ip::make_address("::1"), 9);

  testing::internal::CaptureStdout();
  EXPECT_EQ(punch(**s, {}), 0u);
  const std::size_t n = punch(**s, {v6, target});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(n, 1u);
  EXPECT_NE(out.find("PUNCH -> [::1]:9 失败: "), std::string::npos) << out;
  EXPECT_NE(out.find("PUNCH -> " + format_socket_addr(target) + "\n"), std::string::npos) << out;
  char buf[16];
  ssize_t got = ::recv(peer, buf, sizeof buf, 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(buf[0], 0);
  ::close(peer);
}

TEST(SocketAddr, ParseAndFormat) {
  for (const char* good : {"1.2.3.4:0", "255.255.255.255:65535", "[::1]:7", "[fe80::1%2]:9"}) {
    auto ep = parse_socket_addr(good);
    ASSERT_TRUE(ep) << good;
    EXPECT_EQ(format_socket_addr(*ep), good);
  }
  for (const char* bad : {"", "1.2.3.4", "1.2.3:4", "01.2.3.4:5", "1.2.3.4:65536", "::1:7",
                          "[::1]7", "host:80", " 1.2.3.4:5", "1.2.3.4:5 ", "1.2.3.4:-1"}) {
    EXPECT_FALSE(parse_socket_addr(bad)) << bad;
  }
}

}  // namespace
}  // namespace zyv::varo
