// Wall-clock time as the records and files of the system store it.
#pragma once

#include <chrono>
#include <cstdint>

namespace zyv::util {

// Seconds since 1970-01-01 UTC.
inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zyv::util
