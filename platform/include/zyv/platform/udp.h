// UDP sockets for the peer transfer: opened non-blocking, sent to one datagram or one batch of
// equal segments (GSO) at a time, and drained many datagrams per call (recvmmsg), with the
// kernel's coalesced trains (GRO) told apart by their segment size.
//
// Addresses are the system's socket address bytes, the form asio's endpoints hold (data(),
// size()), so that a caller copies them in and out without converting. Failures are the
// system's error numbers (std::system_category, the category asio reports in). Interrupted
// calls are repeated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "zyv/platform/unique_fd.h"

namespace zyv::platform {

// A socket address as the system lays it out (large enough for every family).
struct SocketAddress {
  alignas(8) std::array<std::byte, 128> bytes{};
  std::size_t size = 0;
};

// A UDP socket of the family of `address`, bound to it (port 0: any free port), close-on-exec
// and non-blocking, without address reuse, its buffers left alone.
std::expected<UniqueFd, std::error_code> open_udp_socket(const void* address, std::size_t size);

// The address the socket is bound to.
std::expected<SocketAddress, std::error_code> socket_local_address(int fd);

// Asks the kernel to coalesce received datagrams (GRO); whether it agreed.
bool enable_udp_gro(int fd);
// Whether the kernel can split one send into equal datagrams (GSO) on this socket.
bool udp_gso_available(int fd);
// Asks for receive and send buffers of `bytes` each; a kernel that refuses keeps its own.
void set_socket_buffers(int fd, int bytes);

// Sends `len` bytes to `to` without waiting: one datagram, or when `segment` is set and `len`
// is longer, datagrams of `segment` bytes (the last one shorter) in one call (GSO).
std::error_code send_datagrams(int fd, const void* data, std::size_t len, const void* to,
                               std::size_t to_size, std::size_t segment = 0);

// One receive buffer of a batch: filled in by receive_datagrams.
struct DatagramSlot {
  std::uint8_t* buffer = nullptr;  // where the bytes go
  std::size_t capacity = 0;
  std::size_t length = 0;   // bytes received
  std::size_t segment = 0;  // the size of each datagram of a coalesced train; 0 when single
  SocketAddress from;
};
// The most slots one receive_datagrams call fills.
inline constexpr std::size_t kMaxDatagramBatch = 64;

// Receives up to slots.size() datagrams (at most kMaxDatagramBatch) without waiting: how many
// came, 0 when none was waiting.
std::expected<std::size_t, std::error_code> receive_datagrams(int fd,
                                                              std::span<DatagramSlot> slots);

// What the system's routing says about reaching `peer` (an address with a port): the source
// address it would send from and the path's MTU, each absent when it cannot tell. Nothing is
// sent.
struct RouteFacts {
  std::optional<SocketAddress> source;
  std::optional<std::size_t> mtu;
};
RouteFacts route_to(const void* peer, std::size_t size);

}  // namespace zyv::platform
