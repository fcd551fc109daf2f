// The STUN probe on the shared socket and the NAT kinds it yields, plus punching.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "transport/udp_socket.h"

namespace zyv::varo {

inline constexpr std::uint16_t STUN_PORT = 3478;

// Timings of the probe. (The receive loop is event-driven, so there is no poll interval.)
struct StunTimeouts {
  std::chrono::milliseconds wait{1500};  // per server, from its request being sent
};

// What a probe found. `nat` is one of "unknown", "public", "cone", "symmetric", "cgnat".
struct NatReport {
  std::string nat;
  std::vector<std::string> mapped;  // one IPv4 "a.b.c.d:port" per answering server, in order
  std::string detail;
};

// The servers asked, in order, as "host:port" (a bare host means port 3478): the
// comma-separated list in ZYVUDPX_STUN when it is set, else the three built-in names.
std::vector<std::string> stun_servers();

// Asks each server once, strictly one after the other, and classifies the answers. Never
// fails: anything that goes wrong counts as a server that did not answer. Starts the socket's
// receive loop if it is not running. Runs on the socket's strand; the awaiting task resumes on
// its own executor.
asio::awaitable<NatReport> probe_nat(std::shared_ptr<UdpSocket> sock,
                                     std::vector<std::string> servers = stun_servers(),
                                     StunTimeouts timeouts = {});

// The classification rules, in order: nobody answered; the socket's own IP equals the first
// mapped IP ("public"); one answer; several IPs ("cgnat"); several ports ("symmetric"); "cone".
NatReport classify_nat(const std::vector<std::string>& mapped,
                       const std::optional<std::string>& local_ip);

// True exactly for "cone" and "public".
bool nat_can_upload(std::string_view kind);

// The 20-byte Binding Request with that transaction id.
std::array<std::uint8_t, 20> binding_request(const UdpSocket::TransactionId& id);

// The mapped IPv4 address of a Binding Success Response to `id` ("a.b.c.d:port"): the first
// XOR-MAPPED-ADDRESS or MAPPED-ADDRESS attribute of family IPv4; none for anything else.
std::optional<std::string> parse_binding_response(UdpSocket::Bytes data,
                                                  const UdpSocket::TransactionId& id);

// One datagram of the single byte 0x00 to each address, in order; prints "PUNCH -> {addr}" or
// "PUNCH -> {addr} 失败: {error}" for each. Returns the number of sends that succeeded.
std::size_t punch(UdpSocket& sock, const std::vector<Endpoint>& targets);

// The addresses of a --punch-to value (the verbs pass it in; empty text: none): split at ",",
// each piece trimmed of Unicode white space and parsed as a socket address; pieces that do not
// parse are dropped.
std::vector<Endpoint> parse_punch_to_value(std::string_view value);

}  // namespace zyv::varo
