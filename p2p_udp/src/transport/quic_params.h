// Every number the QUIC layer runs with, in one place. ngtcp2 starts its transport
// parameters at zero (no streams, no credit), so each one the peers need is set here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zyv::varo::quic {

using namespace std::chrono_literals;

inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * KiB;

// The congestion controllers ngtcp2 0.12 offers.
enum class CongestionControl { Cubic, Bbr, Bbr2 };

// Transport parameters and local settings (the same on both sides unless named).
struct Limits {
  // Chosen by measurement in the namespace lab (scenario 8, target netlab-bench): over a
  // 50 ms link with loss CUBIC crawls at about 0.1 MiB/s where BBRv2 keeps 5.9 (BBR 4.2);
  // on the clean link BBRv2 and BBR double CUBIC, and on loopback none is behind. Both sides
  // pace (ngtcp2_conn_update_pkt_tx_time after each write pass).
  CongestionControl cc = CongestionControl::Bbr2;
  // Streams: only clients open streams, only bidirectional ones.
  std::uint64_t server_max_streams_bidi = 128;  // concurrently open client streams
  std::uint64_t client_max_streams_bidi = 0;    // a server never opens one
  std::uint64_t max_streams_uni = 0;
  std::uint64_t max_datagram_frame_size = 0;  // no QUIC datagrams
  // Receive windows: start values and the ceilings that auto-tuning may grow them to.
  std::uint64_t stream_window = 4 * MiB;
  std::uint64_t max_stream_window = 16 * MiB;
  std::uint64_t conn_window = 16 * MiB;
  std::uint64_t max_conn_window = 64 * MiB;
  std::uint64_t active_connection_id_limit = 8;
  // PMTUD probes up to this; normal packets follow the path's validated size. A path through
  // the loopback interface sends up to the route's MTU instead (path_payload.h).
  std::size_t max_tx_udp_payload = 1452;
  // Kernel send and receive buffers of the endpoint's socket (the system default of about
  // 200 KiB holds three GSO bursts: on a fast path the receiver drops datagrams, and every drop
  // halves the sender's window). Capped by net.core.[rw]mem_max.
  int socket_buffer = static_cast<int>(4 * MiB);
  // Connections a server keeps at once; Initials beyond it are dropped.
  std::size_t max_server_connections = 1024;
};

// Every CID we issue has this length, so short headers can be routed (they carry no length).
inline constexpr std::size_t kCidLen = 16;

// Times. The handshake limit lies above the fetch's 25 s connect wait, so the caller's
// wait decides and not ours.
struct Timeouts {
  std::chrono::nanoseconds idle = 30s;
  std::chrono::nanoseconds keep_alive = 8s;
  std::chrono::nanoseconds handshake = 30s;
  // The RTT guess before the first sample (ngtcp2's own is 333 ms, which puts its first
  // handshake resend 1 s after the first send).
  std::chrono::nanoseconds initial_rtt = 100ms;
  // A client that has heard nothing from its peer starts its handshake afresh (new CIDs, a
  // new ClientHello) whenever nothing left for this long: ngtcp2 doubles its handshake
  // back-off without a bound
  // (resends at about 1, 3, 7, 15 s), and a peer whose NAT opens late (its punch lands many
  // seconds into the connect wait) then hears the next resend only after the wait is over.
  std::chrono::nanoseconds handshake_resend_max = 2s;
};

// Seed server stream limits.
struct ServeLimits {
  std::size_t request_line_max = 8 * KiB;            // bytes read for a request line
  std::chrono::nanoseconds request_line_time = 30s;  // a line must be complete within it
  std::size_t piece = 256 * KiB;                     // file data read and handed over at once
  // File data a stream may hold handed over and not yet acknowledged: its share of this many
  // congestion windows of its connection, within [pieces_in_flight, max_pieces_in_flight]
  // pieces. A fixed 4 pieces capped a stream at 1 MiB per round trip (about 5 MiB/s over the
  // lab's 200 ms path), and a lost packet holds everything behind it until its resend is
  // acknowledged, so the path needs more than one window of it. The ceiling bounds BBRv2's
  // start-up overshoot (a window near 16 MB on that path), whose burst of losses at the
  // bottleneck queue it was seen not to recover from for the rest of a transfer. The peer's
  // flow-control credit and the server's budget bound it too.
  std::size_t pieces_in_flight = 4;
  std::size_t max_pieces_in_flight = 12;
  std::size_t windows_in_flight = 2;
  // File data held for all connections of one server at once (handed over, not yet
  // acknowledged); streams wait their turn beyond it, so many clients that stop reading or
  // vanish cannot grow the server without bound.
  std::size_t server_buffer_budget = 256 * MiB;
};

}  // namespace zyv::varo::quic
