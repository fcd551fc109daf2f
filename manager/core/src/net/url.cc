#include "net/url.h"

#include "zyv/platform/text.h"

namespace zyv::net {

std::string percent_encode(std::string_view text) { return platform::percent_encode(text); }

std::string_view trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

}  // namespace zyv::net
