/*
 * Hands the percent-encoding of address pieces straight to the platform's text helpers.
 */
#include "net/url.h"

#include "zyv/platform/text.h"

namespace zyv::net {

std::string percent_encode(std::string_view text) { return platform::percent_encode(text); }

}  // namespace zyv::net
