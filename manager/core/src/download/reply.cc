/*
 * Builds the headers of download requests and reads their answers: the Content-Range start tells
 * whether the sent bytes begin where asked, its total whether the source holds a file of the
 * expected size. Both are parsed strictly, and an unclear value is absent rather than guessed. It
 * also supplies the stop-aware progress callback and the size failure text.
 */
#include "download/reply.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "download/context.h"
#include "zyv/platform/text.h"

namespace zyv::download {

net::Headers download_headers(bool pragma) {
  net::Headers h{{"Cache-Control", "no-cache, no-store, max-age=0"}};
  if (pragma) h.emplace_back("Pragma", "no-cache");
  // An encoded body would not match the byte offsets and sizes that ranges and length checks count
  // in.
  h.emplace_back("Accept-Encoding", "identity");
  return h;
}

bool dead_status(long s) { return s == 403 || s == 404 || s == 410 || s == 416; }

namespace {

// The decimal number at the front of `s`; absent without a digit or when it does not fit. The
// rest is left in `s`.
std::optional<std::uint64_t> leading_number(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  auto n = platform::parse_u64_plus(s.substr(0, i));
  if (i == 0 || !n) return std::nullopt;
  s.remove_prefix(i);
  return n;
}

std::optional<std::string_view> content_range(const net::Headers& headers) {
  for (const auto& [k, v] : headers) {
    // Exact comparison: the names must already be in lower case.
    if (k == "content-range") return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> content_range_start(const net::Headers& headers) {
  auto v = content_range(headers);
  if (!v || !v->starts_with("bytes ")) return std::nullopt;
  std::string_view s = v->substr(6);
  auto n = leading_number(s);
  if (!n || !s.starts_with('-')) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> content_range_total(const net::Headers& headers) {
  auto v = content_range(headers);
  if (!v) return std::nullopt;
  auto slash = v->rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view s = v->substr(slash + 1);
  auto n = leading_number(s);
  if (!n || !s.empty()) return std::nullopt;
  return n;
}

std::function<bool()> keep_fresh(ProgressHost& host) {
  // Holds a reference, so `host` must outlive the request.
  return [&host] {
    // Once the owner stops, the transfer ends and the progress file stays as it is.
    if (host.downloads().stopping()) return false;
    progress_keep_fresh(host);
    return true;
  };
}

std::string size_mismatch_text(std::uint64_t expected, std::string_view actual) {
  return fmt::format("sha256 校验不一致（大小不符：期望 {} 字节，实际 {} 字节）", expected, actual);
}

std::string size_mismatch_text(std::uint64_t expected, std::uint64_t actual) {
  return size_mismatch_text(expected, fmt::format("{}", actual));
}

}  // namespace zyv::download
