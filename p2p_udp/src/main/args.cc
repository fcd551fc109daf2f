#include "main/args.h"

#include <arpa/inet.h>

#include <cstring>

namespace zyv::varo {

namespace {
std::vector<std::string>& storage() {
  static std::vector<std::string> v;
  return v;
}
}  // namespace

void set_args(std::vector<std::string> list) { storage() = std::move(list); }

const std::vector<std::string>& args() { return storage(); }

std::optional<std::string> arg_value(const std::vector<std::string>& list, std::string_view name) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == name) {
      if (i + 1 < list.size()) return list[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> arg_value(std::string_view name) { return arg_value(args(), name); }

bool has_flag(std::string_view name) {
  for (const auto& a : args()) {
    if (a == name) return true;
  }
  return false;
}

std::optional<asio::ip::address> parse_ip_literal(std::string_view text) {
  std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &v4, 4);
    return asio::ip::address(asio::ip::address_v4(b));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &v6, 16);
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

std::optional<asio::ip::address> bind_option() {
  auto v = arg_value("--bind");
  if (!v) return std::nullopt;
  return parse_ip_literal(*v);
}

}  // namespace zyv::varo
