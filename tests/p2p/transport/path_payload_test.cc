// The datagram size a connection starts with: large only where the kernel routes the peer
// through the loopback interface.
#include <gtest/gtest.h>

#include "transport/path_payload.h"
#include "transport/quic_params.h"

namespace zyv::varo::quic {
namespace {

using asio::ip::make_address;

// The usual size comes from a default-constructed Limits, so the expected values follow that
// default when it changes.
constexpr std::size_t kNormal = Limits{}.max_tx_udp_payload;

struct Case {
  const char* what;
  const char* peer;
  const char* source;  // "" when the route lookup gave none
  std::size_t mtu;     // 0 when unknown
  PathPayload want;
};

TEST(PathPayload, LoopbackPathsGetTheRouteMtuOthersKeepTheUsualSize) {
  // Expected sizes are the MTU less the IP and UDP headers. For IPv4 that is 9000 - 28 = 8972,
  // while 65536 - 28 = 65508 is capped at 65507, the most an IPv4 datagram carries. For IPv6 it is
  // 65536 - 48 = 65488. An MTU of 20 is below the 28 header bytes, so subtracting before comparing
  // would wrap the unsigned value to a huge size.
  const Case cases[] = {
      {"IPv4 loopback, lo's MTU", "127.0.0.1", "127.0.0.1", 65536, {65507, true}},
      {"any 127/8 address", "127.3.2.1", "127.0.0.1", 65536, {65507, true}},
      {"IPv6 loopback", "::1", "::1", 65536, {65488, true}},
      {"mapped IPv4 loopback is sent as IPv4",
       "::ffff:127.0.0.1",
       "::ffff:127.0.0.1",
       65536,
       {65507, true}},
      {"an address of this machine", "192.0.2.2", "192.0.2.2", 65536, {65507, true}},
      {"an IPv6 address of this machine", "fd00::2", "fd00::2", 65536, {65488, true}},
      {"loopback with a smaller MTU", "127.0.0.1", "127.0.0.1", 9000, {8972, true}},
      {"another host on the LAN", "192.0.2.7", "192.0.2.2", 1500, {kNormal, false}},
      {"another host behind a jumbo-frame LAN", "192.0.2.7", "192.0.2.2", 9000, {kNormal, false}},
      {"another IPv6 host", "fd00::7", "fd00::2", 1500, {kNormal, false}},
      {"loopback whose MTU is unknown", "127.0.0.1", "127.0.0.1", 0, {kNormal, false}},
      {"no route known", "203.0.113.9", "", 0, {kNormal, false}},
      {"loopback MTU no larger than usual", "127.0.0.1", "127.0.0.1", 1480, {kNormal, false}},
      {"loopback MTU below the headers", "127.0.0.1", "127.0.0.1", 20, {kNormal, false}},
  };
  for (const Case& c : cases) {
    RouteFacts route;
    // An empty string or a 0 leaves the optional unset, which is how "unknown" reaches
    // choose_path_payload.
    if (*c.source) route.source = make_address(c.source);
    if (c.mtu) route.mtu = c.mtu;
    EXPECT_EQ(choose_path_payload(make_address(c.peer), route, kNormal), c.want) << c.what;
  }
}

TEST(PathPayload, TheKernelRoutesLoopbackPeersThroughLo) {
  const asio::ip::udp::endpoint peer(make_address("127.0.0.1"), 4433);
  const RouteFacts route = route_facts(peer);
  ASSERT_TRUE(route.source);
  EXPECT_EQ(*route.source, make_address("127.0.0.1"));
  ASSERT_TRUE(route.mtu);
  EXPECT_GT(*route.mtu, kNormal);
  const PathPayload got = path_payload_for(peer, kNormal);
  EXPECT_TRUE(got.unshaped);
  // Worked out from the MTU just looked up, since lo can be configured differently: 65536 gives
  // 65508, which the cap brings to 65507.
  EXPECT_EQ(got.max_udp_payload, std::min<std::size_t>(*route.mtu - 28, 65507));
}

}  // namespace
}  // namespace zyv::varo::quic
