// Wall-clock time as the records and files of the system store it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zyv::util {

// Seconds since 1970-01-01 UTC.
inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Local time as RFC 3339 with whole seconds and a numeric offset ("2026-01-02T03:04:05+08:00").
std::string rfc3339_local(std::chrono::system_clock::time_point when);

}  // namespace zyv::util
