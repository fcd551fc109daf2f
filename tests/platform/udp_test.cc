/*
 * Sends datagrams between two loopback sockets and checks that the batched receive hands each one
 * back with its own length and sender. The sockets bind to port 0, so their real addresses are
 * read back before anything is sent. Where the kernel offers segmentation offload, one large send
 * is added that must arrive as separate datagrams; without it the test expects two datagrams
 * instead of five.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "zyv/platform/udp.h"

namespace {

using namespace zyv::platform;

// Copies an IPv4 address into the raw byte storage of SocketAddress; size tells how many of those
// bytes count. Port 0 lets the kernel choose a free port at bind.
SocketAddress loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SocketAddress out;
  std::memcpy(out.bytes.data(), &a, sizeof a);
  out.size = sizeof a;
  return out;
}

std::uint16_t port_of(const SocketAddress& a) {
  sockaddr_in in{};
  std::memcpy(&in, a.bytes.data(), sizeof in);
  return ntohs(in.sin_port);
}

// Datagrams sent one by one and as one segmented send come out of one batched receive each
// with its length and its sender; an empty socket answers 0 at once.
TEST(Udp, BatchedReceiveKeepsEachDatagramAndItsSender) {
  const SocketAddress any = loopback(0);
  auto rx = open_udp_socket(any.bytes.data(), any.size);
  auto tx = open_udp_socket(any.bytes.data(), any.size);
  ASSERT_TRUE(rx && tx);
  const auto to = socket_local_address(rx->get()).value();
  const auto from = socket_local_address(tx->get()).value();
  ASSERT_NE(port_of(to), 0);

  std::vector<std::array<std::uint8_t, 2048>> bufs(8);
  // The slots only point into bufs, so bufs must keep its size and outlive them.
  std::vector<DatagramSlot> slots(8);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i].buffer = bufs[i].data();
    slots[i].capacity = bufs[i].size();
  }
  EXPECT_EQ(receive_datagrams(rx->get(), slots).value(), 0u);

  const std::string a = "first", b(1200, 'b');
  // The send functions return an error, so false means success.
  ASSERT_FALSE(send_datagrams(tx->get(), a.data(), a.size(), to.bytes.data(), to.size));
  ASSERT_FALSE(send_datagrams(tx->get(), b.data(), b.size(), to.bytes.data(), to.size));
  const bool gso = udp_gso_available(tx->get());
  // 2300 bytes cut at 1000 give datagrams of 1000, 1000 and 300 bytes.
  const std::string train(1000 + 1000 + 300, 't');
  if (gso) {
    ASSERT_FALSE(
        send_datagrams(tx->get(), train.data(), train.size(), to.bytes.data(), to.size, 1000));
  }
  std::vector<std::size_t> lengths;
  // Gives up after 100 rounds, about half a second of waiting, so a lost datagram fails the
  // comparison below and does not hang the test.
  for (int tries = 0; tries < 100 && lengths.size() < (gso ? 5u : 2u); ++tries) {
    auto n = receive_datagrams(rx->get(), slots);
    ASSERT_TRUE(n);
    if (*n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (std::size_t i = 0; i < *n; ++i) {
      lengths.push_back(slots[i].length);
      EXPECT_EQ(slots[i].segment, 0u) << "no coalescing without GRO";
      EXPECT_EQ(slots[i].from.size, from.size);
      EXPECT_EQ(port_of(slots[i].from), port_of(from));
    }
  }
  std::vector<std::size_t> want = {a.size(), b.size()};
  if (gso) want.insert(want.end(), {1000, 1000, 300});
  EXPECT_EQ(lengths, want);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bufs[0].data()), a.size()), a);
}

}  // namespace
