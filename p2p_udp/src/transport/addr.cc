/*
 * Converts between socket address text and asio endpoints, with no state kept between calls.
 * Parsing picks the IPv6 branch on a leading "[" and the IPv4 branch otherwise, and both end in
 * the same decimal parser for the port. Formatting writes the form that parsing accepts, numeric
 * scope included.
 */
#include "transport/addr.h"

#include <fmt/format.h>

#include "zyv/platform/ip_text.h"

namespace zyv::varo {

namespace {

// Leading zeros pass, so "0080" gives 80; an empty string, a sign or a blank gives none. Ten
// digits are enough for the largest max used here, 4294967295.
std::optional<unsigned long> parse_decimal(std::string_view s, unsigned long max) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<asio::ip::address_v4> parse_v4(std::string_view s) {
  const auto b = platform::parse_ipv4_text(s);  // rejects leading zeros
  if (!b) return std::nullopt;
  return asio::ip::address_v4(*b);
}

std::optional<asio::ip::address_v6> parse_v6(std::string_view s) {
  unsigned long scope_id = 0;
  // The scope is cut off before the address is parsed: "fe80::1%3" gives scope 3, while "fe80::1%"
  // and "fe80::1%eth0" are refused.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    auto v = parse_decimal(s.substr(pct + 1), 0xFFFFFFFFul);
    if (!v) return std::nullopt;
    scope_id = *v;
    s = s.substr(0, pct);
  }
  const auto b = platform::parse_ipv6_text(s);
  if (!b) return std::nullopt;
  return asio::ip::address_v6(*b, static_cast<asio::ip::scope_id_type>(scope_id));
}

}  // namespace

std::optional<Endpoint> parse_socket_addr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    auto close = text.find(']');
    // The length test comes first so that text[close + 1] stays in range for "[::1]". For "[::1]:"
    // the port text is empty, which parse_decimal refuses.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    auto ip = parse_v6(text.substr(1, close - 1));
    auto port = parse_decimal(text.substr(close + 2), 65535);
    if (!ip || !port) return std::nullopt;
    return Endpoint(asio::ip::address(*ip), static_cast<unsigned short>(*port));
  }
  // An IPv6 address without brackets fails here: "::1:80" splits into "::1" and "80", and parse_v4
  // refuses the first.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_v4(text.substr(0, colon));
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!ip || !port) return std::nullopt;
  return Endpoint(asio::ip::address(*ip), static_cast<unsigned short>(*port));
}

Result<Endpoint> parse_socket_addr_or_error(std::string_view text) {
  if (auto ep = parse_socket_addr(text)) return *ep;
  return fail(fmt::format("不是合法的地址:端口: {}", text));
}

std::string format_ip(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_string();
  // The scope as its number, never as an interface name: the text must parse back.
  const auto v6 = ip.to_v6();
  const std::string text = platform::ipv6_text(v6.to_bytes());
  // Scope 0 means no scope, so a parsed "%0" is not written back.
  if (v6.scope_id() == 0) return text;
  return fmt::format("{}%{}", text, v6.scope_id());
}

std::string format_socket_addr(const Endpoint& ep) {
  const auto ip = ep.address();
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), ep.port());
  return fmt::format("[{}]:{}", format_ip(ip), ep.port());
}

std::optional<asio::ip::address> parse_ip_literal(std::string_view text) {
  if (const auto v4 = platform::parse_ipv4_text(text))
    return asio::ip::address(asio::ip::address_v4(*v4));
  if (const auto v6 = platform::parse_ipv6_text(text))
    return asio::ip::address(asio::ip::address_v6(*v6));
  return std::nullopt;
}

}  // namespace zyv::varo
