/*
 * Formats a time point in the machine's local time zone, with the UTC offset in force at that
 * moment.
 */
#include "util/clock.h"

#include <fmt/format.h>
#include <time.h>

#include <ctime>
#include <string_view>

namespace zyv::util {

std::string rfc3339_local(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is printed apart: -12600 becomes 12600, which gives "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", std::string_view(buf, n), sign, off / 3600,
                     (off % 3600) / 60);
}

}  // namespace zyv::util
