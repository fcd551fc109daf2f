/*
 * Recognises IPv4 literals and turns a host into the text of the first address getaddrinfo lists,
 * giving nothing when the lookup fails.
 */
#include "zyv/platform/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace zyv::platform {

bool is_ipv4_literal(std::string_view host) {
  in_addr v4{};
  return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
}

std::optional<std::string> resolve_first_address(std::string_view host) {
  addrinfo hints{};
  // The family stays unspecified, so the first entry may be IPv4 or IPv6.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(std::string(host).c_str(), "0", &hints, &res) != 0 || res == nullptr) {
    if (res) freeaddrinfo(res);
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN] = {0};
  std::optional<std::string> out;
  if (res->ai_family == AF_INET) {
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf,
                  sizeof buf))
      out = buf;
  } else if (res->ai_family == AF_INET6) {
    if (inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf,
                  sizeof buf)) {
      // Brackets keep the address's own colons apart from a port appended later: ::1 becomes
      // [::1].
      out = "[" + std::string(buf) + "]";
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace zyv::platform
