// Secure random bytes from the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zyv::platform {

// Fills `out` with `len` bytes from the kernel's random source; false only when the
// kernel refuses (never on a working system).
bool secure_random(void* out, std::size_t len);

std::vector<std::uint8_t> secure_random_bytes(std::size_t len);

// `len` random bytes as lower-case hex (2 * len characters).
std::string secure_random_hex(std::size_t len);

}  // namespace zyv::platform
