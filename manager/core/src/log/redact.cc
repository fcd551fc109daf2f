#include "log/redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <vector>

#include "util/files.h"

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
  // Compiled once, race-free, and never freed: job, self-check and shipper threads log
  // while the process exits, after static objects are destroyed.
  static const Rules* r = new Rules();
  return *r;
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

}  // namespace

std::string redact(std::string_view text) {
  std::string s = util::utf8_lossy(text);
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
