/*
 * Lists the IPv4 addresses of the machine's interfaces, loopback included, by walking the
 * getifaddrs list.
 */
#include "zyv/platform/netif.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zyv::platform {

Result<std::vector<std::array<std::uint8_t, 4>>> local_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return fail(std::system_category().message(errno));
  }
  std::vector<std::array<std::uint8_t, 4>> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    std::array<std::uint8_t, 4> a;
    std::memcpy(a.data(), &sin->sin_addr, 4);
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace zyv::platform
