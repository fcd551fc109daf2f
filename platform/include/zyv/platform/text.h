// Small text routines that do not depend on the operating system but are needed below
// every module (UTF-8 validity and Unicode white space).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zyv::platform {

bool is_valid_utf8(std::string_view s);

// True for the code points that Unicode gives the White_Space property.
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode white space. Invalid UTF-8 bytes are kept as they are.
std::string trim_unicode(std::string_view s);

// ASCII-only lower-casing (bytes >= 0x80 are left alone).
std::string ascii_lower(std::string_view s);

// Full Unicode lower-casing (the default, language-independent mapping: special casings such
// as U+0130 becoming two code points, and a final capital sigma becoming U+03C2). Invalid
// UTF-8 bytes are kept as they are.
std::string unicode_lower(std::string_view s);

// `s` without its trailing "/" characters (all of them; a text of slashes alone becomes empty).
std::string_view trim_trailing_slashes(std::string_view s);

// ASCII case-insensitive equality (texts of different lengths are never equal).
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// `s` with every backslash and three octal digits turned into that byte: the escapes the
// kernel's mount tables and fstab use for blanks and backslashes. Other text is kept.
std::string unescape_octal(std::string_view s);

// Every byte but the unreserved ones of an address (ASCII letters, digits, "-", ".", "_", "~")
// written as "%XX" with upper-case hex: a safe query value or path segment.
std::string percent_encode(std::string_view s);

// `s` with every control character (U+0000..U+001F and U+007F) written as "\xHH" (two
// lowercase hex digits); everything else unchanged. For lines of log files and program output
// that carry texts of others (catalogue ids, peer and tracker messages): none may cut a line or
// forge another.
std::string escape_controls(std::string_view s);

// An unsigned 64-bit decimal: an optional "+" and one or more ASCII digits, nothing else;
// absent when the text is anything else or the value does not fit.
std::optional<std::uint64_t> parse_u64_plus(std::string_view s);

}  // namespace zyv::platform
