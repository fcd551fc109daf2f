// Standard Base64 (RFC 4648): the alphabet with "+" and "/", "=" padding, no line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zyv::util {

std::string base64_encode(std::string_view bytes);
// Canonical text only: a length that is a multiple of four, padding only at the end and zero
// bits under it; absent otherwise.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zyv::util
