/*
 * Sends datagrams on a UDP socket, batching equal-sized ones through GSO while gso_ holds. send()
 * passes data to send_raw(), which sorts errors into full socket or lost packet. A full socket
 * leaves a copy in queue_, and later sends line up behind it until flush_queue() empties it. A
 * device that rejects segmentation clears gso_ for good.
 */
#include "transport/quic_udp.h"

#include <algorithm>
#include <system_error>

#include "zyv/platform/udp.h"

namespace zyv::varo::quic {
namespace {

constexpr std::size_t kMaxGsoSegments = 64;  // kernel limit
constexpr std::size_t kMaxQueued = 512;

}  // namespace

UdpIo::UdpIo(int fd, bool want_gso) : fd_(fd) {
  if (want_gso && platform::udp_gso_available(fd_)) gso_ = true;
}

UdpIo::SendResult UdpIo::send_raw(const std::uint8_t* data, std::size_t len,
                                  const Udp::endpoint& to, std::size_t gso) {
  // False for a lone datagram, so its error is not blamed on GSO; the one-by-one resends pass gso
  // 0 and cannot recurse again.
  const bool segmented = gso && len > gso;
  const std::error_code ec = platform::send_datagrams(fd_, data, len, to.data(), to.size(), gso);
  if (!ec) return SendResult::Ok;
  if (ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block ||
      ec == std::errc::no_buffer_space)
    return SendResult::Again;
  if (segmented && (ec == std::errc::io_error || ec == std::errc::invalid_argument)) {
    // The device cannot segment: stop using GSO and send the segments one by one.
    gso_ = false;
    for (std::size_t off = 0; off < len; off += gso) {
      auto r = send_raw(data + off, std::min(gso, len - off), to, 0);
      if (r == SendResult::Again) {
        queue_.push_back({std::vector<std::uint8_t>(data + off, data + len), to, gso});
        return SendResult::Queued;
      }
    }
    return SendResult::Ok;
  }
  // Unreachable peer, address family mismatch, ...: the packet is lost, as on the wire.
  return SendResult::Failed;
}

bool UdpIo::send(const std::uint8_t* data, std::size_t len, const Udp::endpoint& to,
                 std::size_t gso) {
  if (!gso_) gso = 0;
  // With gso 1200, 76800 bytes give 64 and are split into 75600 (63 segments) and 1200; 76799 give
  // 63 and go out whole, the last segment short.
  if (gso && len / gso >= kMaxGsoSegments) {
    // Callers keep to the limit; split rather than fail when one does not.
    const std::size_t chunk = gso * (kMaxGsoSegments - 1);
    for (std::size_t off = 0; off < len; off += chunk)
      if (!send(data + off, std::min(chunk, len - off), to, gso)) return false;
    return true;
  }
  // Sending now would overtake the queued data.
  if (!queue_.empty()) {
    if (queue_.size() < kMaxQueued)
      queue_.push_back({std::vector<std::uint8_t>(data, data + len), to, gso});
    return false;
  }
  auto r = send_raw(data, len, to, gso);
  if (r == SendResult::Again)
    queue_.push_back({std::vector<std::uint8_t>(data, data + len), to, gso});
  // Failed counts as sent: the packet is gone and nothing waits for a flush.
  return r != SendResult::Again && r != SendResult::Queued;
}

bool UdpIo::flush_queue() {
  while (!queue_.empty()) {
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    auto r = send_raw(p.data.data(), p.data.size(), p.to, gso_ ? p.gso : 0);
    if (r == SendResult::Again) {
      // Back to the front, so the order holds for the next flush.
      queue_.push_front(std::move(p));
      return false;
    }
    // send_raw has queued the unsent rest itself; pushing p again would repeat segments already
    // sent.
    if (r == SendResult::Queued) return false;
  }
  return true;
}

}  // namespace zyv::varo::quic
