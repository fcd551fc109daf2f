// The one UDP socket of a run. It carries the STUN probe first, then the punch datagrams, and
// then the QUIC endpoint's traffic, so that the address STUN reports, the address the tracker
// learns and the address peers connect to are one address.
//
// Receiving: start() runs a receive loop on the socket's strand. It waits for readability and
// drains the socket in batches (platform::receive_datagrams). A datagram whose first two bits are
// 00 and which holds the STUN magic cookie 21 12 A4 42 at bytes 4..7 (at least 20 bytes) is a STUN
// message: it goes to the transaction registered for its id, and only when it comes from the
// address that request was sent to; any other STUN message is dropped. Every other datagram goes to
// the datagram hook.
//
// How the QUIC endpoint plugs in:
//  - set_datagram_hook(fn): fn(bytes, from, slot) runs on executor() (a strand) for every
//    datagram that is not STUN, one after another. The 1-byte punch datagrams arrive there too:
//    a QUIC packet is never that short, so drop them by length. With no hook, datagrams are
//    dropped. When the datagram is the whole receive buffer it came in (not one of several
//    that GRO coalesced), `slot` points at that buffer: the hook may keep it by swapping it
//    for a buffer of its own of kRxBufferSize bytes, instead of copying the bytes.
//  - set_batch_end_hook(fn): runs on the strand after each drained batch of reads; the place to
//    write what the reads made ready (ACKs, stream data).
//  - ngtcp2 greases the fixed bit, so a short-header packet may begin 00xxxxxx. The endpoint
//    must therefore choose every connection id it issues so that CID bytes 3..6 (packet bytes
//    4..7) never equal 21 12 A4 42; then no QUIC packet addressed to us looks like STUN.
//  - enable_gro() asks the kernel to coalesce datagrams; the loop splits them again by the
//    segment size, so the hook always sees single datagrams.
//  - Sending: send_to() is a non-blocking send that any thread may call (punch loops run
//    beside the endpoint). For GSO batches use platform::send_datagrams on native_handle();
//    when it reports EAGAIN, wait with async_wait_writable().
//  - The endpoint's own state (its CID lookups, accepts) belongs on executor() too, so that it
//    never runs at the same time as the hooks; connections on lanes of their own get their
//    packets handed over from the hooks (quic_endpoint.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "transport/addr.h"
#include "zyv/error.h"

namespace zyv::varo {

class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
 public:
  using Bytes = std::span<const std::uint8_t>;
  // One receive buffer: the largest datagram (or GRO train) a receive takes.
  static constexpr std::size_t kRxBufferSize = 65536;
  using RxBuffer = std::unique_ptr<std::uint8_t[]>;
  using DatagramHook = std::function<void(Bytes data, const Endpoint& from, RxBuffer* slot)>;
  using BatchEndHook = std::function<void()>;
  // Gets a STUN message with the registered id from the registered server; returns true when
  // it settled the transaction (which is then removed), false to keep waiting.
  using StunHandler = std::function<bool(Bytes data)>;
  using TransactionId = std::array<std::uint8_t, 12>;

  // Creates the socket: family of `ip` (IPv4 0.0.0.0 when none), bound to `port` (0: any free
  // port), close-on-exec, non-blocking, no address reuse, buffers left alone. Linux does not
  // report ICMP port-unreachable on an unconnected UDP socket, so a probe or punch to a closed
  // port never fails a later receive. The error is the system's socket error.
  static Result<std::shared_ptr<UdpSocket>> bind(asio::any_io_executor ex, std::uint16_t port,
                                                 std::optional<asio::ip::address> ip = {});
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  Result<Endpoint> local_endpoint() const;
  int native_handle() const { return fd_; }
  const asio::strand<asio::any_io_executor>& executor() const { return strand_; }

  void set_datagram_hook(DatagramHook hook);
  void set_batch_end_hook(BatchEndHook hook);
  bool enable_gro();

  // Starts the receive loop (once; later calls do nothing). The loop does not keep the socket
  // alive: dropping the last reference closes it.
  void start();
  // Stops the loop and closes the socket; pending sends fail from then on.
  void close();
  bool is_open() const;

  // One datagram, without blocking. Safe from any thread.
  std::error_code send_to(Bytes data, const Endpoint& to);

  // Calls `handler(ec)` on the strand when the socket can be written again.
  void async_wait_writable(std::function<void(std::error_code)> handler);

  // STUN transactions of the probe.
  void expect_stun(const TransactionId& id, const Endpoint& server, StunHandler handler);
  void forget_stun(const TransactionId& id);

  // The STUN test of the receive loop: at least 20 bytes, top two bits 00, magic cookie.
  static bool looks_like_stun(Bytes data);

 private:
  UdpSocket(asio::any_io_executor ex, int fd, asio::ip::udp protocol);
  void wait_readable();
  void drain();
  void dispatch_stun(Bytes data, const Endpoint& from);

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket sock_;
  int fd_;
  bool started_ = false;
  bool gro_ = false;
  std::atomic<bool> open_{true};
  mutable std::shared_mutex fd_lock_;  // shared for sends, unique for close

  // Receive buffers of drain(), touched only on the strand; a hook may swap one for its own.
  std::vector<RxBuffer> rx_slots_;

  std::mutex hook_lock_;
  std::shared_ptr<const DatagramHook> hook_;
  std::shared_ptr<const BatchEndHook> batch_end_;

  struct StunWait {
    Endpoint server;
    StunHandler handler;
  };
  std::mutex stun_lock_;
  std::map<TransactionId, StunWait> stun_;
};

}  // namespace zyv::varo
