/*
 * Answers STUN requests over UDP from one background thread and bends the replies according to the
 * current mode. The constructor opens two sockets on the same IP and a wake-up pipe before it
 * starts the thread; the destructor writes to the pipe, joins the thread and only then closes the
 * descriptors. For each request the loop logs the raw bytes under the mutex, builds the reply in a
 * byte vector and fills in its length last.
 */
#include "doubles/stun/fake_stun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <stdexcept>

namespace zyv::test {

namespace {

// The port stays 0, so the kernel picks a free one and getsockname reads it back. `port_out` may
// be null when the caller has no use for the number.
int bind_udp(const std::string& ip, std::uint16_t* port_out) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind " + ip);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (port_out) *port_out = ntohs(a.sin_port);
  return fd;
}

void put16(std::vector<std::uint8_t>& v, unsigned x) {
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}

// The XORed form mixes the port with the top half of the magic cookie and the address with all
// four of its bytes: port 50312 (0xC488) goes out as 0xE59A. `ip` is already in network order, so
// its bytes are copied as they lie.
void addr_attr(std::vector<std::uint8_t>& v, unsigned type, const in_addr& ip, std::uint16_t port,
               bool xored) {
  put16(v, type);
  put16(v, 8);
  v.push_back(0);
  v.push_back(0x01);
  std::uint8_t b[4];
  std::memcpy(b, &ip, 4);
  static const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  put16(v, xored ? (port ^ 0x2112u) : port);
  for (int i = 0; i < 4; ++i) v.push_back(xored ? (b[i] ^ cookie[i]) : b[i]);
}

}  // namespace

FakeStun::FakeStun(std::string ip, Mode mode) : ip_(std::move(ip)), mode_(mode) {
  fd_ = bind_udp(ip_, &port_);
  other_fd_ = bind_udp(ip_, nullptr);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { loop(); });
}

FakeStun::~FakeStun() {
  (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(other_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakeStun::address() const { return ip_ + ":" + std::to_string(port_); }

std::vector<std::vector<std::uint8_t>> FakeStun::received() const {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

void FakeStun::loop() {
  std::uint8_t buf[1500];
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // The pipe is checked before the socket, so waiting datagrams cannot delay shutdown.
    if (p[1].revents) return;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // A STUN header takes 20 bytes, and the reply copies from it. Shorter datagrams and receive
    // errors are neither counted nor logged.
    if (n < 20) continue;
    ++requests_;
    {
      std::lock_guard<std::mutex> g(mu_);
      received_.emplace_back(buf, buf + n);
    }
    const Mode mode = mode_.load();
    if (mode == Mode::Silence) continue;
    std::vector<std::uint8_t> out;
    put16(out, mode == Mode::ErrorResponse ? 0x0111 : 0x0101);
    put16(out, 0);  // length, set below
    // Echoes the cookie and transaction id, by which a client matches the reply to its request.
    out.insert(out.end(), buf + 4, buf + 20);
    if (mode == Mode::WrongTxid) out[19] ^= 0xFF;
    in_addr ip = from.sin_addr;
    std::uint16_t port = ntohs(from.sin_port);
    in_addr fixed{};
    ::inet_pton(AF_INET, fixed_ip.c_str(), &fixed);
    switch (mode) {
      case Mode::Fixed:
        addr_attr(out, 0x0020, fixed, fixed_port, true);
        break;
      case Mode::PortOffset:
        // The cast wraps past 65535: port 65000 with offset 1000 is reported as 464.
        addr_attr(out, 0x0020, ip, static_cast<std::uint16_t>(port + port_offset), true);
        break;
      case Mode::OtherIp: {
        in_addr other{};
        ::inet_pton(AF_INET, other_ip.c_str(), &other);
        addr_attr(out, 0x0020, other, port, true);
        break;
      }
      case Mode::MappedOnly:
        addr_attr(out, 0x0001, ip, port, false);
        break;
      case Mode::BothMappedFirst:
        addr_attr(out, 0x0001, fixed, fixed_port, false);
        addr_attr(out, 0x0020, ip, port, true);
        break;
      case Mode::Ipv6Only: {
        put16(out, 0x0020);
        put16(out, 20);
        out.push_back(0);
        out.push_back(0x02);
        put16(out, port ^ 0x2112u);
        for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(i));
        break;
      }
      case Mode::ErrorResponse:
        put16(out, 0x0009);  // ERROR-CODE 400
        put16(out, 4);
        out.insert(out.end(), {0, 0, 4, 0});
        break;
      default:
        addr_attr(out, 0x0020, ip, port, true);
    }
    // The length field leaves out the 20-byte header, so one IPv4 attribute gives 12.
    const std::size_t len = out.size() - 20;
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
    const int via = mode == Mode::FromOtherSocket ? other_fd_ : fd_;
    ::sendto(via, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

}  // namespace zyv::test
