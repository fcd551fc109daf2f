// Socket addresses as text: "a.b.c.d:port" for IPv4, "[v6]:port" for IPv6.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "zyv/error.h"

namespace zyv::varo {

using Endpoint = asio::ip::udp::endpoint;

// Strict form: dotted-decimal IPv4 (no leading zeros), or a bracketed IPv6 literal with an
// optional numeric scope ("%3"); then ":" and a decimal port 0..65535 (digits only). Nothing
// around it: callers trim first where their input allows blanks.
std::optional<Endpoint> parse_socket_addr(std::string_view text);

// An IPv4, else IPv6, address literal; none for anything else (host names, "ip:port").
std::optional<asio::ip::address> parse_ip_literal(std::string_view text);

// parse_socket_addr as a Result, for verbs that report a bad address as their error.
Result<Endpoint> parse_socket_addr_or_error(std::string_view text);

// IPv4 as a.b.c.d:port, IPv6 as [addr]:port (with "%scope" when it has one).
std::string format_socket_addr(const Endpoint& ep);

// The IP part alone (dotted IPv4 or the IPv6 text without brackets).
std::string format_ip(const asio::ip::address& ip);

}  // namespace zyv::varo
