/*
 * Reads environment variables as UTF-8 text, treating a value that is not valid UTF-8 as unset,
 * and sets defaults; env_trimmed builds on env_var and treats a blank value as unset too.
 */
#include "zyv/platform/env.h"

#include <cstdlib>

#include "zyv/platform/text.h"

namespace zyv::platform {

std::optional<std::string> env_var(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, because getenv's pointer may not outlive a later change to the environment.
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> env_trimmed(std::string_view name) {
  auto v = env_var(name);
  if (!v) return std::nullopt;
  std::string t = trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

void set_env_if_unset(std::string_view name, std::string_view value) {
  // overwrite = 0: a value the user set stays as it was.
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 0);
}

}  // namespace zyv::platform
