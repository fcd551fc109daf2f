#include "transport/udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "base/output.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zyv::varo {

namespace {

constexpr std::size_t kBatch = 8;
constexpr std::size_t kBufSize = UdpSocket::kRxBufferSize;

Endpoint from_sockaddr(const sockaddr_storage& ss, socklen_t len) {
  Endpoint ep;
  if (len <= ep.capacity()) {
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
  }
  return ep;
}

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(asio::any_io_executor ex, std::uint16_t port,
                                                   std::optional<asio::ip::address> ip) {
  const asio::ip::address addr = ip.value_or(asio::ip::address(asio::ip::address_v4::any()));
  const Endpoint ep(addr, port);
  const int family = addr.is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  // (Connection-reset reporting: nothing to switch off on Linux, see the header.)
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  try {
    return std::shared_ptr<UdpSocket>(
        new UdpSocket(std::move(ex), fd, addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6()));
  } catch (const std::system_error& e) {
    ::close(fd);
    return fail(os_error_text(e.code().value()));
  }
}

UdpSocket::UdpSocket(asio::any_io_executor ex, int fd, asio::ip::udp protocol)
    : strand_(asio::make_strand(ex)), sock_(strand_), fd_(fd) {
  sock_.assign(protocol, fd);
  sock_.non_blocking(true);
}

UdpSocket::~UdpSocket() {
  std::error_code ec;
  sock_.close(ec);
}

Result<Endpoint> UdpSocket::local_endpoint() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::shared_lock<std::shared_mutex> g(fd_lock_);
  if (!open_.load() || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail(os_error_text(open_.load() ? errno : EBADF));
  }
  return from_sockaddr(ss, len);
}

void UdpSocket::set_datagram_hook(DatagramHook hook) {
  std::lock_guard<std::mutex> g(hook_lock_);
  hook_ = hook ? std::make_shared<const DatagramHook>(std::move(hook)) : nullptr;
}

void UdpSocket::set_batch_end_hook(BatchEndHook hook) {
  std::lock_guard<std::mutex> g(hook_lock_);
  batch_end_ = hook ? std::make_shared<const BatchEndHook>(std::move(hook)) : nullptr;
}

bool UdpSocket::enable_gro() {
  int one = 1;
  std::shared_lock<std::shared_mutex> g(fd_lock_);
  if (!open_.load()) return false;
  gro_ = ::setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  return gro_;
}

void UdpSocket::start() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->started_ || !self->open_.load()) return;
    self->started_ = true;
    self->wait_readable();
  });
}

void UdpSocket::close() {
  if (!open_.exchange(false)) return;
  auto self = shared_from_this();
  // The asio socket belongs to the strand; closing it there cancels the pending wait.
  asio::dispatch(strand_, [self] {
    std::unique_lock<std::shared_mutex> g(self->fd_lock_);
    std::error_code ec;
    self->sock_.close(ec);
  });
}

bool UdpSocket::is_open() const { return open_.load(); }

std::error_code UdpSocket::send_to(Bytes data, const Endpoint& to) {
  std::shared_lock<std::shared_mutex> g(fd_lock_);
  if (!open_.load()) return std::error_code(EBADF, std::system_category());
  while (true) {
    ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                         static_cast<socklen_t>(to.size()));
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return std::error_code(errno, std::system_category());
  }
}

void UdpSocket::async_wait_writable(std::function<void(std::error_code)> handler) {
  asio::dispatch(strand_, [self = shared_from_this(), h = std::move(handler)]() mutable {
    self->sock_.async_wait(asio::ip::udp::socket::wait_write,
                           asio::bind_executor(self->strand_, std::move(h)));
  });
}

void UdpSocket::expect_stun(const TransactionId& id, const Endpoint& server, StunHandler handler) {
  std::lock_guard<std::mutex> g(stun_lock_);
  stun_[id] = StunWait{server, std::move(handler)};
}

void UdpSocket::forget_stun(const TransactionId& id) {
  std::lock_guard<std::mutex> g(stun_lock_);
  stun_.erase(id);
}

bool UdpSocket::looks_like_stun(Bytes d) {
  return d.size() >= 20 && (d[0] & 0xC0) == 0 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 &&
         d[7] == 0x42;
}

void UdpSocket::dispatch_stun(Bytes data, const Endpoint& from) {
  TransactionId id;
  std::memcpy(id.data(), data.data() + 8, id.size());
  StunHandler handler;
  {
    std::lock_guard<std::mutex> g(stun_lock_);
    auto it = stun_.find(id);
    // A forged answer from anyone else than the asked server must not set our public address.
    if (it == stun_.end() || it->second.server != from) return;
    handler = it->second.handler;
  }
  if (handler && handler(data)) forget_stun(id);
}

void UdpSocket::wait_readable() {
  std::weak_ptr<UdpSocket> weak = weak_from_this();
  sock_.async_wait(asio::ip::udp::socket::wait_read,
                   asio::bind_executor(strand_, [weak](std::error_code ec) {
                     auto self = weak.lock();
                     if (ec || !self || !self->open_.load()) return;
                     self->drain();
                     if (self->open_.load()) self->wait_readable();
                   }));
}

void UdpSocket::drain() {
  // Kept between wake-ups: only the strand runs drain(), one call at a time.
  if (rx_slots_.empty()) rx_slots_.resize(kBatch);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> names{};
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kBatch> ctrl{};

  std::shared_ptr<const DatagramHook> hook;
  std::shared_ptr<const BatchEndHook> batch_end;
  bool any = false;
  // Bounded so that a flood cannot starve the other work of the strand.
  for (int round = 0; round < 64; ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      if (!rx_slots_[i]) rx_slots_[i] = RxBuffer(new std::uint8_t[kBufSize]);
      iovs[i] = iovec{rx_slots_[i].get(), kBufSize};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i].data();
      msgs[i].msg_hdr.msg_controllen = ctrl[i].size();
    }
    int n;
    {
      std::shared_lock<std::shared_mutex> g(fd_lock_);
      if (!open_.load()) return;
      n = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN, or an error that the next wait reports again
    }
    if (n == 0) break;
    if (!any) {
      std::lock_guard<std::mutex> g(hook_lock_);
      hook = hook_;
      batch_end = batch_end_;
      any = true;
    }
    for (int i = 0; i < n; ++i) {
      const auto& h = msgs[i].msg_hdr;
      const Endpoint from = from_sockaddr(names[i], h.msg_namelen);
      const std::uint8_t* base = rx_slots_[static_cast<std::size_t>(i)].get();
      const std::size_t len = msgs[i].msg_len;
      std::size_t seg = len;
      if (gro_) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int s = 0;
            std::memcpy(&s, CMSG_DATA(c), sizeof s);
            if (s > 0) seg = static_cast<std::size_t>(s);
          }
        }
      }
      if (seg == 0) seg = len;
      // Only a datagram that is the whole buffer may leave with it.
      RxBuffer* slot = seg >= len ? &rx_slots_[static_cast<std::size_t>(i)] : nullptr;
      for (std::size_t off = 0; off < len || (len == 0 && off == 0); off += seg) {
        const std::size_t part = std::min(seg, len - off);
        Bytes data(base + off, part);
        if (looks_like_stun(data)) {
          dispatch_stun(data, from);
        } else if (hook) {
          (*hook)(data, from, slot);
        }
        if (len == 0) break;
      }
    }
    if (static_cast<std::size_t>(n) < kBatch) break;
  }
  if (any && batch_end) (*batch_end)();
}

}  // namespace zyv::varo
