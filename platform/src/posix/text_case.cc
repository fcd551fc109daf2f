// Unicode case mapping through ICU, in a file of its own so that programs that never
// lower-case text do not pull it in.
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <string>

#include "zyv/platform/text.h"

namespace zyv::platform {

namespace {

// ICU stops at ill-formed input in some versions and passes it through in others; lowering
// each well-formed run on its own keeps invalid bytes as they are either way.
std::string lower_valid_run(UCaseMap* map, std::string_view run) {
  if (run.empty()) return {};
  std::string out(run.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), run.data(),
                                     static_cast<int32_t>(run.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return ascii_lower(run);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return ascii_lower(run);
}

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
std::size_t valid_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  unsigned char c1 = b(i + 1);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 > 0x8F))
    return 0;
  return len;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) return ascii_lower(s);
  UErrorCode err = U_ZERO_ERROR;
  // The root locale: the language-independent mapping.
  UCaseMap* map = ucasemap_open("", 0, &err);
  if (U_FAILURE(err) || !map) return ascii_lower(s);
  std::string out;
  std::size_t run_start = 0, i = 0;
  while (i < s.size()) {
    std::size_t len = valid_len(s, i);
    if (len > 0) {
      i += len;
      continue;
    }
    out += lower_valid_run(map, s.substr(run_start, i - run_start));
    out.push_back(s[i]);
    ++i;
    run_start = i;
  }
  out += lower_valid_run(map, s.substr(run_start));
  ucasemap_close(map);
  return out;
}

}  // namespace zyv::platform
