#include "download/reply.h"

#include <string>
#include <string_view>

namespace zyv::download {

net::Headers download_headers(bool pragma) {
  net::Headers h{{"Cache-Control", "no-cache, no-store, max-age=0"}};
  if (pragma) h.emplace_back("Pragma", "no-cache");
  h.emplace_back("Accept-Encoding", "identity");
  return h;
}

bool dead_status(long s) { return s == 403 || s == 404 || s == 410 || s == 416; }

std::optional<std::uint64_t> content_range_start(const net::Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (k != "content-range") continue;
    std::string_view s = v;
    if (!s.starts_with("bytes ")) return std::nullopt;
    s.remove_prefix(6);
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
      n = n * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (i == 0 || i >= s.size() || s[i] != '-') return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> content_range_total(const net::Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (k != "content-range") continue;
    auto slash = v.rfind('/');
    if (slash == std::string::npos || slash + 1 >= v.size()) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = slash + 1; i < v.size(); ++i) {
      if (v[i] < '0' || v[i] > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
    }
    return n;
  }
  return std::nullopt;
}

}  // namespace zyv::download
