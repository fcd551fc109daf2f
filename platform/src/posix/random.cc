/*
 * Draws random bytes from the kernel through getrandom and hands them out raw, as a vector or as
 * lowercase hex; the vector and hex forms report failure as an empty result.
 */
#include "zyv/platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace zyv::platform {

bool secure_random(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues behind them.
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::uint8_t> secure_random_bytes(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  if (!secure_random(v.data(), v.size())) v.clear();
  return v;
}

std::string secure_random_hex(std::size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto bytes = secure_random_bytes(len);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High nibble first: 0x3a gives "3a".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace zyv::platform
