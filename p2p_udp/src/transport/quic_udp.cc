#include "transport/quic_udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace zyv::varo::quic {
namespace {

constexpr std::size_t kMaxGsoSegments = 64;  // kernel limit
constexpr std::size_t kMaxQueued = 512;

}  // namespace

UdpIo::UdpIo(int fd, bool want_gso) : fd_(fd) {
  // GSO needs no switch; probe that the kernel knows the option at all.
  int seg = 0;
  socklen_t sl = sizeof seg;
  if (want_gso && getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &seg, &sl) == 0) gso_ = true;
}

UdpIo::SendResult UdpIo::send_raw(const std::uint8_t* data, std::size_t len,
                                  const Udp::endpoint& to, std::size_t gso) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(to.data());
  m.msg_namelen = static_cast<socklen_t>(to.size());
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char cb[CMSG_SPACE(sizeof(std::uint16_t))];
  if (gso && len > gso) {
    m.msg_control = cb;
    m.msg_controllen = sizeof cb;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto g = static_cast<std::uint16_t>(gso);
    std::memcpy(CMSG_DATA(c), &g, sizeof g);
  }
  for (;;) {
    if (sendmsg(fd_, &m, 0) >= 0) return SendResult::Ok;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::Again;
    if (m.msg_control && (errno == EIO || errno == EINVAL)) {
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
}

bool UdpIo::send(const std::uint8_t* data, std::size_t len, const Udp::endpoint& to,
                 std::size_t gso) {
  if (!gso_) gso = 0;
  if (gso && len / gso >= kMaxGsoSegments) {
    // Callers keep to the limit; split rather than fail when one does not.
    const std::size_t chunk = gso * (kMaxGsoSegments - 1);
    for (std::size_t off = 0; off < len; off += chunk)
      if (!send(data + off, std::min(chunk, len - off), to, gso)) return false;
    return true;
  }
  if (!queue_.empty()) {
    if (queue_.size() < kMaxQueued)
      queue_.push_back({std::vector<std::uint8_t>(data, data + len), to, gso});
    return false;
  }
  auto r = send_raw(data, len, to, gso);
  if (r == SendResult::Again)
    queue_.push_back({std::vector<std::uint8_t>(data, data + len), to, gso});
  return r != SendResult::Again && r != SendResult::Queued;
}

bool UdpIo::flush_queue() {
  while (!queue_.empty()) {
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    auto r = send_raw(p.data.data(), p.data.size(), p.to, gso_ ? p.gso : 0);
    if (r == SendResult::Again) {
      queue_.push_front(std::move(p));
      return false;
    }
    if (r == SendResult::Queued) return false;
  }
  return true;
}

}  // namespace zyv::varo::quic
