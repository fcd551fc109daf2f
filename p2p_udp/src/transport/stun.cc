/*
 * Learns which public address a NAT gives the shared UDP socket and judges from it whether peers
 * could connect in. probe_nat moves onto the socket's strand, where each server is resolved, sent
 * a request with its own random id and waited for before the next one is tried. The socket's
 * receive loop hands a matching reply to a handler that parses it, and the collected addresses go
 * to classify_nat. Sending every request from one socket makes the answers comparable: a differing
 * IP or port then comes from the NAT.
 */
#include "transport/stun.h"

#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/output.h"
#include "zyv/platform/env.h"
#include "zyv/platform/random.h"
#include "zyv/platform/text.h"

namespace zyv::varo {

namespace {

// Public STUN services are outside services: their built-in names sit under the reserved
// .example domain and ZYVUDPX_STUN replaces them.
constexpr std::array<std::string_view, 3> kBuiltinStun = {"stun1.zyv.example", "stun2.zyv.example",
                                                          "stun3.zyv.example"};

constexpr std::string_view kDetailNone =
    "没有任何 STUN 服务器回应，无法判断这个网络能不能直连；只影响给别人供源，不影响正常使用。";
constexpr std::string_view kDetailPublic = "本机直接在公网上，可以给别的用户供源。";
constexpr std::string_view kDetailOne =
    "只有一台 STUN 回了话，判断不了 NAT 类型；只影响给别人供源，不影响正常使用。";
constexpr std::string_view kDetailCgnat =
    "这个网络是运营商级 NAT（连公网 IP 都在变），别人连不进来；只影响给别人供源，不影响正常使用。";
constexpr std::string_view kDetailSymmetric =
    "这个网络每个目标都用不同的出口端口（对称 "
    "NAT），别人连不进来；只影响给别人供源，不影响正常使用。";
constexpr std::string_view kDetailCone =
    "这个网络的 NAT 对同一个本地端口只用一个公网出口，可以给别的用户供源。";

// host and port of "host:port", "[v6]:port" or a bare host.
std::pair<std::string, std::uint16_t> split_host_port(std::string_view s) {
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close != std::string_view::npos) {
      std::string host(s.substr(1, close - 1));
      std::uint16_t port = STUN_PORT;
      if (close + 1 < s.size() && s[close + 1] == ':') {
        auto ep = parse_socket_addr(s);
        if (ep) port = ep->port();
      }
      return {host, port};
    }
  }
  auto colon = s.rfind(':');
  // Only a single ':' separates a port; with two or more the text is taken as a bare IPv6 address
  // and gets the default port.
  if (colon != std::string_view::npos && s.find(':') == colon) {
    std::string_view p = s.substr(colon + 1);
    unsigned long v = 0;
    // Five digits at most keep v small enough for the range check: "host:70000" gives v = 70000
    // and so port 0. An empty or non-numeric port ends as 0 too, which resolve() treats as no
    // server.
    bool ok = !p.empty() && p.size() <= 5;
    for (char c : p) {
      if (c < '0' || c > '9') ok = false;
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (ok && v <= 65535) return {std::string(s.substr(0, colon)), static_cast<std::uint16_t>(v)};
    return {std::string(s.substr(0, colon)), 0};
  }
  return {std::string(s), STUN_PORT};
}

// An empty result makes the probe skip the server. A literal needs no lookup; for a name the first
// address found is used and the others are not tried.
asio::awaitable<std::optional<Endpoint>> resolve(std::string server) {
  auto [host, port] = split_host_port(server);
  if (host.empty() || port == 0) co_return std::nullopt;
  if (auto ip = parse_ip_literal(host)) co_return Endpoint(*ip, port);
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  std::error_code ec;
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec || results.empty()) co_return std::nullopt;
  co_return results.begin()->endpoint();
}

struct Ask {
  std::optional<std::string> answer;
};

asio::awaitable<NatReport> probe_on_strand(std::shared_ptr<UdpSocket> sock,
                                           std::vector<std::string> servers,
                                           StunTimeouts timeouts) {
  sock->start();
  std::vector<std::string> mapped;
  for (const auto& server : servers) {
    auto target = co_await resolve(server);
    if (!target) continue;
    UdpSocket::TransactionId id;
    if (!platform::secure_random(id.data(), id.size())) continue;
    auto ask = std::make_shared<Ask>();
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    // Runs on the socket's strand, like this coroutine, so it may touch the timer.
    sock->expect_stun(id, *target, [ask, timer, id](UdpSocket::Bytes data) {
      auto m = parse_binding_response(data, id);
      if (!m) return false;  // an error response or no IPv4 address: keep waiting
      ask->answer = std::move(*m);
      // Ends the wait below early: the coroutine resumes with an aborted wait, which here is the
      // success path.
      timer->cancel();
      return true;
    });
    const auto req = binding_request(id);
    // A true value is an error. The transaction is registered before sending so that no reply can
    // come too early, and a failed send therefore has to remove it again.
    if (sock->send_to(UdpSocket::Bytes(req.data(), req.size()), *target)) {
      sock->forget_stun(id);
      continue;
    }
    // The clock starts after the lookup, so slow name resolution does not eat into the time a
    // server has to reply.
    timer->expires_after(timeouts.wait);
    std::error_code ec;
    // ec takes the abort caused by cancel() in place of an exception; the answer, not ec, tells a
    // reply from a timeout.
    if (!ask->answer) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    sock->forget_stun(id);
    if (ask->answer) mapped.push_back(*ask->answer);
  }
  std::optional<std::string> local_ip;
  if (auto local = sock->local_endpoint()) local_ip = format_ip(local->address());
  co_return classify_nat(mapped, local_ip);
}

}  // namespace

std::vector<std::string> stun_servers() {
  std::vector<std::string> out;
  // A list from the environment replaces the built-in one even when no piece is left: ", ," gives
  // no servers, and the probe then reports "unknown".
  if (auto env = platform::env_var("ZYVUDPX_STUN")) {
    std::size_t start = 0;
    while (start <= env->size()) {
      auto comma = env->find(',', start);
      std::string piece = platform::trim_unicode(std::string_view(*env).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  for (auto s : kBuiltinStun) out.push_back(fmt::format("{}:{}", s, STUN_PORT));
  return out;
}

asio::awaitable<NatReport> probe_nat(std::shared_ptr<UdpSocket> sock,
                                     std::vector<std::string> servers, StunTimeouts timeouts) {
  auto strand = sock->executor();
  // Running the whole probe on the strand is what lets the handler and the coroutine share the
  // answer and the timer without a lock.
  co_return co_await asio::co_spawn(strand, probe_on_strand(sock, std::move(servers), timeouts),
                                    asio::use_awaitable);
}

NatReport classify_nat(const std::vector<std::string>& mapped,
                       const std::optional<std::string>& local_ip) {
  NatReport r;
  r.mapped = mapped;
  if (mapped.empty()) {
    r.nat = "unknown";
    r.detail = kDetailNone;
    return r;
  }
  // Distinct values only. Unless the local IP matches, A:5000 and A:5001 leave one IP and two
  // ports, which is "symmetric"; A:5000 and B:5001 are "cgnat" because the IP test comes first;
  // two equal answers are "cone".
  std::vector<std::string> ips, ports;
  for (const auto& m : mapped) {
    auto colon = m.rfind(':');
    std::string ip = colon == std::string::npos ? m : m.substr(0, colon);
    std::string port = colon == std::string::npos ? std::string() : m.substr(colon + 1);
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  if (local_ip && *local_ip == ips.front()) {
    r.nat = "public";
    r.detail = kDetailPublic;
  } else if (mapped.size() == 1) {
    r.nat = "unknown";
    r.detail = kDetailOne;
  } else if (ips.size() >= 2) {
    r.nat = "cgnat";
    r.detail = kDetailCgnat;
  } else if (ports.size() >= 2) {
    r.nat = "symmetric";
    r.detail = kDetailSymmetric;
  } else {
    r.nat = "cone";
    r.detail = kDetailCone;
  }
  return r;
}

bool nat_can_upload(std::string_view kind) { return kind == "cone" || kind == "public"; }

std::array<std::uint8_t, 20> binding_request(const UdpSocket::TransactionId& id) {
  std::array<std::uint8_t, 20> req{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), req.begin() + 8);
  return req;
}

std::optional<std::string> parse_binding_response(UdpSocket::Bytes d,
                                                  const UdpSocket::TransactionId& id) {
  if (d.size() < 20) return std::nullopt;
  if (d[0] != 0x01 || d[1] != 0x01) return std::nullopt;
  if (d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xA4 || d[7] != 0x42) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), d.begin() + 8)) return std::nullopt;
  const std::size_t declared = (static_cast<std::size_t>(d[2]) << 8) | d[3];
  // A declared length beyond the datagram is cut to what arrived, so the length field cannot lead
  // the loop past the data.
  const std::size_t end = std::min(20 + declared, d.size());
  std::size_t pos = 20;
  while (pos + 4 <= end) {
    const unsigned type = (static_cast<unsigned>(d[pos]) << 8) | d[pos + 1];
    const std::size_t len = (static_cast<std::size_t>(d[pos + 2]) << 8) | d[pos + 3];
    const std::size_t value = pos + 4;
    // The eight value bytes are checked against the datagram itself before they are read: a
    // reserved byte, the family, the port and the IPv4 address. An IPv6 entry is passed over and
    // the search goes on.
    if ((type == 0x0020 || type == 0x0001) && len >= 8 && value + 8 <= d.size() &&
        d[value + 1] == 0x01) {
      std::uint16_t port = static_cast<std::uint16_t>((d[value + 2] << 8) | d[value + 3]);
      std::array<std::uint8_t, 4> ip{d[value + 4], d[value + 5], d[value + 6], d[value + 7]};
      if (type == 0x0020) {
        // The XOR form covers the port with the top half of the cookie: 0x329A on the wire becomes
        // 0x1388, port 5000.
        port ^= 0x2112;
        static constexpr std::array<std::uint8_t, 4> kCookie{0x21, 0x12, 0xA4, 0x42};
        for (int i = 0; i < 4; ++i) ip[i] ^= kCookie[i];
      }
      return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
    }
    // Attributes are padded to four bytes and len leaves the padding out: with a len of 5 the next
    // one starts 8 bytes after value.
    pos = value + ((len + 3) & ~static_cast<std::size_t>(3));
  }
  return std::nullopt;
}

std::size_t punch(UdpSocket& sock, const std::vector<Endpoint>& targets) {
  static constexpr std::uint8_t kPunch[1] = {0x00};
  std::size_t sent = 0;
  for (const auto& t : targets) {
    auto ec = sock.send_to(UdpSocket::Bytes(kPunch, 1), t);
    if (!ec) {
      ++sent;
      log_line(fmt::format("PUNCH -> {}", format_socket_addr(t)));
    } else {
      log_line(
          fmt::format("PUNCH -> {} 失败: {}", format_socket_addr(t), os_error_text(ec.value())));
    }
  }
  return sent;
}

std::vector<Endpoint> parse_punch_to_value(std::string_view value) {
  std::vector<Endpoint> out;
  std::size_t start = 0;
  while (true) {
    auto comma = value.find(',', start);
    std::string piece = platform::trim_unicode(value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Duplicates are kept, so punch() sends a datagram for each of them.
    if (auto ep = parse_socket_addr(piece)) out.push_back(*ep);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace zyv::varo
