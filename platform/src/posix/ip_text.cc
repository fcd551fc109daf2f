/*
 * Converts IP addresses between text and network-order bytes through inet_pton and inet_ntop.
 */
#include "zyv/platform/ip_text.h"

#include <arpa/inet.h>

#include <cstring>

namespace zyv::platform {

namespace {

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse(int family, std::string_view text) {
  // A string_view need not end in NUL, which inet_pton requires.
  const std::string t(text);
  if (t.find('\0') != std::string::npos) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  if (::inet_pton(family, t.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_text(std::string_view text) {
  return parse<4>(AF_INET, text);
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6_text(std::string_view text) {
  return parse<16>(AF_INET6, text);
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  char buf[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace zyv::platform
