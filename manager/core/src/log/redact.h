// Masking of credentials before any text reaches a log, and character-based cutting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zyv::log {

// Masks key/secret/token/password values, "sk-"/"ak-" access keys, "ZYV-" product codes and
// bearer credentials. Word boundaries and white space are Unicode-aware, so a credential next
// to Chinese text or a full-width space is found the same way as next to ASCII.
std::string redact(std::string_view text);

// The first `limit` characters (Unicode scalar values) followed by "…[truncated]" when the text
// is longer; otherwise the text unchanged.
std::string truncate_chars(std::string_view text, std::size_t limit);

}  // namespace zyv::log
