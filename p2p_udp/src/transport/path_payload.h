// How large the datagrams of one connection may be. Every path keeps the usual 1452 bytes and
// path MTU discovery, except one the kernel routes through the loopback interface (a
// 127.0.0.0/8 or ::1 peer, or an address of this machine): no hop there can drop a large
// datagram, so such a connection sends datagrams up to the route's MTU from the start. Per
// packet costs (a syscall, a decryption, header protection, the QUIC stack's own work) then come
// once per 64 KiB instead of once per 1.4 KiB, which sets the speed of a fetch from a seed on the
// same machine.
#pragma once

#include <cstddef>
#include <optional>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace zyv::varo::quic {

struct PathPayload {
  std::size_t max_udp_payload = 0;
  // Sent at that size from the first packet on, with no path MTU discovery.
  bool unshaped = false;
  bool operator==(const PathPayload&) const = default;
};

// What the kernel says about the route to a peer: the source address it would choose and the
// route's MTU (either unknown when the query failed).
struct RouteFacts {
  std::optional<asio::ip::address> source;
  std::optional<std::size_t> mtu;
};

// The decision alone: `normal` unless the route to `peer` runs through the loopback interface
// and its MTU leaves room for more, then the largest payload an IP datagram of that MTU holds.
PathPayload choose_path_payload(const asio::ip::address& peer, const RouteFacts& route,
                                std::size_t normal);

// Asks the kernel about the route to `peer` (a connected UDP socket, closed again at once).
RouteFacts route_facts(const asio::ip::udp::endpoint& peer);

// route_facts and choose_path_payload together.
PathPayload path_payload_for(const asio::ip::udp::endpoint& peer, std::size_t normal);

}  // namespace zyv::varo::quic
