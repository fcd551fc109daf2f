/*
 * Wraps one UDP descriptor so that reads run on a strand while any thread may send. Asio only
 * waits for readiness; reads and sends are system calls on the raw descriptor under a shared hold
 * of fd_lock_, and close() takes that lock alone so that the descriptor cannot vanish or be reused
 * during a call. After start(), each wake-up drains the socket, routes STUN messages to the
 * transaction registered under their id and the rest to the datagram hook, then arms the next
 * wait.
 */
#include "transport/udp_socket.h"

#include <cstring>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "base/output.h"
#include "zyv/platform/udp.h"

namespace zyv::varo {

namespace {

constexpr std::size_t kBatch = 8;
constexpr std::size_t kBufSize = UdpSocket::kRxBufferSize;
// The error of a call on a closed socket.
constexpr int kClosed = static_cast<int>(std::errc::bad_file_descriptor);

Endpoint from_address(const platform::SocketAddress& a) {
  Endpoint ep;
  if (a.size <= ep.capacity()) {
    std::memcpy(ep.data(), a.bytes.data(), a.size);
    ep.resize(a.size);
  }
  return ep;
}

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(asio::any_io_executor ex, std::uint16_t port,
                                                   std::optional<asio::ip::address> ip) {
  const asio::ip::address addr = ip.value_or(asio::ip::address(asio::ip::address_v4::any()));
  const Endpoint ep(addr, port);
  auto fd = platform::open_udp_socket(ep.data(), ep.size());
  if (!fd) return fail(os_error_text(fd.error().value()));
  try {
    // Built with new because make_shared cannot reach the private constructor, which throws when
    // asio refuses the descriptor.
    std::shared_ptr<UdpSocket> sock(new UdpSocket(
        std::move(ex), fd->get(), addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6()));
    fd->release();  // the asio socket owns it now
    return sock;
  } catch (const std::system_error& e) {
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
  std::shared_lock<std::shared_mutex> g(fd_lock_);
  if (!open_.load()) return fail(os_error_text(kClosed));
  const auto local = platform::socket_local_address(fd_);
  if (!local) return fail(os_error_text(local.error().value()));
  return from_address(*local);
}

void UdpSocket::set_datagram_hook(DatagramHook hook) {
  std::lock_guard<std::mutex> g(hook_lock_);
  // drain() copies this pointer, so a drain under way keeps the hook it began with even if another
  // is set meanwhile.
  hook_ = hook ? std::make_shared<const DatagramHook>(std::move(hook)) : nullptr;
}

void UdpSocket::set_batch_end_hook(BatchEndHook hook) {
  std::lock_guard<std::mutex> g(hook_lock_);
  batch_end_ = hook ? std::make_shared<const BatchEndHook>(std::move(hook)) : nullptr;
}

bool UdpSocket::enable_gro() {
  std::shared_lock<std::shared_mutex> g(fd_lock_);
  if (!open_.load()) return false;
  gro_ = platform::enable_udp_gro(fd_);
  return gro_;
}

void UdpSocket::start() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    // Tested on the strand, so started_ needs no lock. It is never reset: a closed socket cannot
    // be started again.
    if (self->started_ || !self->open_.load()) return;
    self->started_ = true;
    self->wait_readable();
  });
}

void UdpSocket::close() {
  // open_ turns false at once, so new sends fail even before the descriptor is closed; the
  // exchange lets only the first caller go on.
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
  if (!open_.load()) return std::error_code(kClosed, std::system_category());
  return platform::send_datagrams(fd_, data.data(), data.size(), to.data(), to.size());
}

void UdpSocket::async_wait_writable(std::function<void(std::error_code)> handler) {
  asio::dispatch(strand_, [self = shared_from_this(), h = std::move(handler)]() mutable {
    // The handler also runs when the wait fails, for example because the socket was closed, so it
    // has to look at its error code.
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
    // Copied so that it can run without the lock: stun_lock_ is not recursive, and forget_stun()
    // takes it again.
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
                     // A wait fires once and has to be renewed. Data left behind by the round
                     // limit in drain() makes the new wait complete at once.
                     if (self->open_.load()) self->wait_readable();
                   }));
}

void UdpSocket::drain() {
  // Kept between wake-ups: only the strand runs drain(), one call at a time.
  if (rx_slots_.empty()) rx_slots_.resize(kBatch);
  std::array<platform::DatagramSlot, kBatch> got;

  std::shared_ptr<const DatagramHook> hook;
  std::shared_ptr<const BatchEndHook> batch_end;
  bool any = false;
  // Bounded so that a flood cannot starve the other work of the strand.
  for (int round = 0; round < 64; ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      // A hook that kept the buffer may have left its slot empty. The pointers are set anew each
      // round because a swap changes them.
      if (!rx_slots_[i]) rx_slots_[i] = RxBuffer(new std::uint8_t[kBufSize]);
      got[i].buffer = rx_slots_[i].get();
      got[i].capacity = kBufSize;
    }
    std::size_t n;
    {
      // Held for the receive call alone. A hook may call close(), which on the strand takes this
      // lock exclusively right away and would deadlock if it were still held here.
      std::shared_lock<std::shared_mutex> g(fd_lock_);
      if (!open_.load()) return;
      const auto r = platform::receive_datagrams(fd_, got);
      // Nothing waiting, or an error that the next wait reports again.
      if (!r || *r == 0) break;
      n = *r;
    }
    if (!any) {
      std::lock_guard<std::mutex> g(hook_lock_);
      hook = hook_;
      batch_end = batch_end_;
      any = true;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Endpoint from = from_address(got[i].from);
      const std::uint8_t* base = rx_slots_[i].get();
      const std::size_t len = got[i].length;
      // With GRO on, 3000 bytes and a segment of 1200 come out as 1200, 1200 and 600; otherwise
      // the whole length is one part.
      std::size_t seg = gro_ && got[i].segment > 0 ? got[i].segment : len;
      if (seg == 0) seg = len;
      // Only a datagram that is the whole buffer may leave with it.
      RxBuffer* slot = seg >= len ? &rx_slots_[i] : nullptr;
      // An empty datagram still gets one pass; seg is 0 then, so the break below has to end the
      // loop.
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
    // A batch that is not full suggests an empty queue, so a receive call that would likely find
    // nothing is saved.
    if (n < kBatch) break;
  }
  // Called once per drain, not per round, so up to 64 rounds share one call.
  if (any && batch_end) (*batch_end)();
}

}  // namespace zyv::varo
