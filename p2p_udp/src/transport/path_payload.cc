#include "transport/path_payload.h"

#include <algorithm>
#include <cstring>

#include "zyv/platform/udp.h"

namespace zyv::varo::quic {
namespace {

constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
// An IPv4 datagram's total length is a 16-bit field; the QUIC transport parameter
// max_udp_payload_size allows at most 65527.
constexpr std::size_t kMaxIpv4Payload = 65535 - kIpv4Header - kUdpHeader;
constexpr std::size_t kMaxQuicPayload = 65527;

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

PathPayload choose_path_payload(const asio::ip::address& peer_in, const RouteFacts& route,
                                std::size_t normal) {
  const PathPayload usual{normal, false};
  const asio::ip::address peer = unmapped(peer_in);
  // A source address is always one of ours, so a route whose source is the peer itself leads
  // to this machine (the kernel's local routes go through the loopback device).
  const bool own = route.source && unmapped(*route.source) == peer;
  if (!(peer.is_loopback() || own) || !route.mtu) return usual;
  const std::size_t header = (peer.is_v4() ? kIpv4Header : kIpv6Header) + kUdpHeader;
  if (*route.mtu <= header) return usual;
  const std::size_t ceiling = peer.is_v4() ? kMaxIpv4Payload : kMaxQuicPayload;
  const std::size_t size = std::min(*route.mtu - header, ceiling);
  if (size <= normal) return usual;
  return {size, true};
}

RouteFacts route_facts(const asio::ip::udp::endpoint& peer_in) {
  RouteFacts out;
  const asio::ip::address addr = unmapped(peer_in.address());
  const asio::ip::udp::endpoint peer(addr, peer_in.port() ? peer_in.port() : 9);
  const platform::RouteFacts route = platform::route_to(peer.data(), peer.size());
  if (route.source) {
    asio::ip::udp::endpoint local;
    if (route.source->size <= local.capacity()) {
      std::memcpy(local.data(), route.source->bytes.data(), route.source->size);
      local.resize(route.source->size);
      out.source = local.address();
    }
  }
  out.mtu = route.mtu;
  return out;
}

PathPayload path_payload_for(const asio::ip::udp::endpoint& peer, std::size_t normal) {
  return choose_path_payload(peer.address(), route_facts(peer), normal);
}

}  // namespace zyv::varo::quic
