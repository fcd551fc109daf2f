// Every time limit and interval of the fetching side, in one place. Programs run with the
// defaults; tests pass shorter ones in-process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zyv::varo {

using namespace std::chrono_literals;

struct FetchTimeouts {
  // One range request.
  std::chrono::nanoseconds stream_open = 10s;    // a new bidirectional stream
  std::chrono::nanoseconds request_write = 10s;  // the whole request line
  std::chrono::nanoseconds read_stall = 30s;     // each single read, started anew per read
  // One source worker.
  std::chrono::nanoseconds reconnect = 20s;      // handshake of a reconnect
  std::chrono::nanoseconds retry_pause = 800ms;  // times the attempt number
  // How long a worker's first file of several segments waits for the second connection to its
  // source to come up (it goes on one connection when that takes longer).
  std::chrono::nanoseconds second_connection_wait = 250ms;
  // The orchestration.
  std::chrono::nanoseconds connect = 25s;            // handshake of a first connection
  std::chrono::nanoseconds connect_stagger = 250ms;  // between attempts on one source's addresses
  std::chrono::nanoseconds manifest_exchange = 30s;  // a source's whole manifest reply
  std::size_t manifest_cap = 64u << 20;              // bytes of one manifest reply
  std::chrono::nanoseconds progress_every = 2s;
  std::chrono::nanoseconds burst_every = 400ms;
  unsigned burst_passes = 60;
};

// The receive buffer of one range request, allocated once per request.
inline constexpr std::size_t kRangeBuffer = 512 * 1024;

}  // namespace zyv::varo
