#include "log/redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <vector>

#include "zyv/platform/text.h"

namespace zyv::log {

namespace {

struct Rule {
  const char* pattern;
  const char* replacement;
  pcre2_code* code = nullptr;
};

class Rules {
 public:
  Rules() {
    for (auto& r : rules_) {
      int err = 0;
      PCRE2_SIZE off = 0;
      r.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r.pattern), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
      if (r.code != nullptr) pcre2_jit_compile(r.code, PCRE2_JIT_COMPLETE);
    }
  }
  ~Rules() {
    for (auto& r : rules_) pcre2_code_free(r.code);
  }
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;

  const std::array<Rule, 4>& rules() const { return rules_; }

 private:
  std::array<Rule, 4> rules_{{
      // name, separator run, value of six or more characters
      {R"((?i)(key|secret|token|authorization|passwd|password)(["'\s:=]+)[^"'\s,&}]{6,})",
       "$1$2***"},
      {R"((?i)\b(sk|ak)-[A-Za-z0-9]{8,})", "***"},
      {R"(\bZYV-[A-Za-z0-9-]{6,})", "ZYV-***"},
      {R"((?i)\bbearer\s+[A-Za-z0-9._-]{8,})", "Bearer ***"},
  }};
};

const Rules& rules() {
  static const Rules r;  // compiled once, race-free
  return r;
}

// One global substitution; the input unchanged when the engine refuses it.
std::string substitute(const Rule& rule, std::string&& in) {
  if (rule.code == nullptr) return std::move(in);
  std::string out;
  out.resize(in.size() + in.size() / 4 + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE out_len = out.size();
    int rc = pcre2_substitute(
        rule.code, reinterpret_cast<PCRE2_SPTR>(in.data()), in.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK, nullptr,
        nullptr, reinterpret_cast<PCRE2_SPTR>(rule.replacement), PCRE2_ZERO_TERMINATED,
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc == 0) return std::move(in);  // nothing matched
    if (rc > 0) {
      out.resize(out_len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return std::move(in);
    out.resize(out_len + 1);  // out_len now holds the length needed
  }
  return std::move(in);
}

// Length of the valid UTF-8 sequence at s[i], 0 when it is not valid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  if (platform::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_seq_len(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // A broken sequence counts as one replacement up to the next byte that can start one.
      ++i;
      while (i < bytes.size() && (static_cast<std::uint8_t>(bytes[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

std::string redact(std::string_view text) {
  std::string s = utf8_lossy(text);
  for (const auto& rule : rules().rules()) s = substitute(rule, std::move(s));
  return s;
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return std::string(text.substr(0, i)) + "\u2026[truncated]";
    ++chars;
  }
  return std::string(text);
}

}  // namespace zyv::log
