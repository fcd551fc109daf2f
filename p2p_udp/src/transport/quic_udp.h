// The QUIC endpoint's sending side on the shared UDP socket: batches of equal-sized packets
// in one sendmsg (GSO), and a small queue for the moment the socket's send buffer is full.
// Not thread-safe: the endpoint serialises its calls (gso() may be read from any thread).
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace zyv::varo::quic {

class UdpIo {
 public:
  using Udp = asio::ip::udp;

  // Sends on `fd` (not owned). GSO is used when `want_gso` and the kernel has it.
  UdpIo(int fd, bool want_gso);

  bool gso() const { return gso_.load(std::memory_order_relaxed); }

  // Sends `len` bytes as one datagram, or as segments of `gso` bytes when gso > 0.
  // Returns false when the socket is full: the data is queued and blocked() is true until
  // flush_queue() got rid of it.
  bool send(const std::uint8_t* data, std::size_t len, const Udp::endpoint& to, std::size_t gso);
  bool blocked() const { return !queue_.empty(); }
  // Tries the queued sends again; true when the queue is empty afterwards.
  bool flush_queue();

 private:
  struct Pending {
    std::vector<std::uint8_t> data;
    Udp::endpoint to;
    std::size_t gso;
  };
  enum class SendResult { Ok, Again, Queued, Failed };
  SendResult send_raw(const std::uint8_t* data, std::size_t len, const Udp::endpoint& to,
                      std::size_t gso);

  int fd_;
  std::atomic<bool> gso_{false};
  std::deque<Pending> queue_;
};

}  // namespace zyv::varo::quic
