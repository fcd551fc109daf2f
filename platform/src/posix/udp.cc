/*
 * Opens non-blocking UDP sockets and moves datagrams through them in batches, using the kernel's
 * segmentation offload for sending and its coalescing for receiving. Both offloads carry a segment
 * size in a control message beside the data: the sender attaches one to have a large buffer split,
 * and the receiver reads one to learn where a merged buffer divides. A separate probe learns the
 * source address and MTU towards a peer from a temporary connected socket. System failures are
 * mostly handed back as error codes taken from errno.
 */
#include "zyv/platform/udp.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zyv::platform {

namespace {

// The kernel writes addresses straight into these bytes through a sockaddr pointer, so size and
// alignment must suit any address family.
static_assert(sizeof(SocketAddress::bytes) >= sizeof(sockaddr_storage));
static_assert(alignof(SocketAddress) >= alignof(sockaddr_storage));

std::error_code last_error() { return {errno, std::system_category()}; }

int family_of(const void* address, std::size_t size) {
  if (size < sizeof(sa_family_t)) return AF_UNSPEC;
  sa_family_t f;
  // Copied out with memcpy because the caller's pointer has no known type or alignment.
  std::memcpy(&f, static_cast<const char*>(address) + offsetof(sockaddr, sa_family), sizeof f);
  return f;
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_udp_socket(const void* address, std::size_t size) {
  UniqueFd fd(::socket(family_of(address, size), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::bind(fd.get(), static_cast<const sockaddr*>(address), static_cast<socklen_t>(size)) != 0)
    return std::unexpected(last_error());
  // (Connection-reset reporting: Linux reports no ICMP port-unreachable on an unconnected UDP
  // socket, so there is nothing to switch off.)
  const int flags = ::fcntl(fd.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(last_error());
  return fd;
}

std::expected<SocketAddress, std::error_code> socket_local_address(int fd) {
  SocketAddress out;
  socklen_t len = sizeof out.bytes;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(out.bytes.data()), &len) != 0)
    return std::unexpected(last_error());
  // getsockname reports the full address length even when it had to truncate, so the size is held
  // to what the buffer contains.
  out.size = std::min<std::size_t>(len, sizeof out.bytes);
  return out;
}

bool enable_udp_gro(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
}

bool udp_gso_available(int fd) {
  // GSO needs no switch; this only asks whether the kernel knows the option at all.
  int seg = 0;
  socklen_t len = sizeof seg;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
}

void set_socket_buffers(int fd, int bytes) {
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::error_code send_datagrams(int fd, const void* data, std::size_t len, const void* to,
                               std::size_t to_size, std::size_t segment) {
  iovec iov{const_cast<void*>(data), len};
  msghdr m{};
  m.msg_name = const_cast<void*>(to);
  m.msg_namelen = static_cast<socklen_t>(to_size);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char cb[CMSG_SPACE(sizeof(std::uint16_t))];
  // A buffer that fits one segment goes out as a plain datagram. With 3000 bytes and a segment of
  // 1200, the kernel sends datagrams of 1200, 1200 and 600 bytes.
  if (segment && len > segment) {
    m.msg_control = cb;
    m.msg_controllen = sizeof cb;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto g = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &g, sizeof g);
  }
  for (;;) {
    if (::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return {};
    // Only an interrupted call is repeated. A full send buffer comes back as an error, so the
    // caller decides when to try again.
    if (errno != EINTR) return last_error();
  }
}

std::expected<std::size_t, std::error_code> receive_datagrams(int fd,
                                                              std::span<DatagramSlot> slots) {
  const std::size_t n = std::min(slots.size(), kMaxDatagramBatch);
  std::array<mmsghdr, kMaxDatagramBatch> msgs;
  std::array<iovec, kMaxDatagramBatch> iovs;
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kMaxDatagramBatch> ctrl;
  // The headers are rebuilt on every call because the kernel overwrites their name and control
  // lengths with what it actually filled in.
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i] = iovec{slots[i].buffer, slots[i].capacity};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = slots[i].from.bytes.data();
    msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from.bytes;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctrl[i].data();
    msgs[i].msg_hdr.msg_controllen = ctrl[i].size();
  }
  int got;
  do {
    got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // An empty queue is a normal result of 0, not an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(last_error());
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    const msghdr& h = msgs[i].msg_hdr;
    DatagramSlot& s = slots[i];
    s.length = msgs[i].msg_len;
    s.from.size = std::min<std::size_t>(h.msg_namelen, sizeof s.from.bytes);
    // Zero means the kernel reported no coalescing, and clearing it removes a value left from the
    // slot's earlier use. A length of 3000 with a segment of 1200 holds three datagrams, the last
    // of 600 bytes.
    s.segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0) s.segment = static_cast<std::size_t>(seg);
      }
    }
  }
  return static_cast<std::size_t>(got);
}

// Gives whatever could be learned: a failed step leaves its field at the default, and a missing
// source address does not prevent the MTU query.
RouteFacts route_to(const void* peer, std::size_t size) {
  RouteFacts out;
  const int family = family_of(peer, size);
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return out;
  // connect() on a UDP socket sends nothing: it only looks the route up.
  if (::connect(fd.get(), static_cast<const sockaddr*>(peer), static_cast<socklen_t>(size)) != 0)
    return out;
  if (auto local = socket_local_address(fd.get())) out.source = *local;
  int mtu = 0;
  socklen_t ml = sizeof mtu;
  // The path MTU can be read only from a connected socket, so this must follow connect(). Any
  // family other than AF_INET is queried as IPv6.
  const int rc = family == AF_INET ? ::getsockopt(fd.get(), IPPROTO_IP, IP_MTU, &mtu, &ml)
                                   : ::getsockopt(fd.get(), IPPROTO_IPV6, IPV6_MTU, &mtu, &ml);
  if (rc == 0 && mtu > 0) out.mtu = static_cast<std::size_t>(mtu);
  return out;
}

}  // namespace zyv::platform
