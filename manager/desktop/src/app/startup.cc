/*
 * Copies argv into owned strings once, after which each lookup scans that list from the start by
 * itself, so the order of different switches does not matter. The two lookups that read a value
 * share a rule: a match with an unusable value does not end the search, and a later one can still
 * supply the answer.
 */
#include "app/startup.h"

#include <fmt/format.h>

#include <filesystem>

#include "zyv/platform/env.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/text.h"

namespace zyv::desktop {

std::vector<std::string> collect_args(int argc, const char* const* argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    std::string_view a(argv[i]);
    if (platform::is_valid_utf8(a)) out.emplace_back(a);
  }
  return out;
}

bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    if (a == name) return true;
  }
  return false;
}

std::uint64_t page_arg(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    std::string_view s(a);
    if (!s.starts_with(kSwitchPage)) continue;
    // With "--page=x --page=3" the first value fails to parse and the result is 3; an explicit
    // "--page=0" looks the same as no switch.
    if (auto v = platform::parse_u64_plus(s.substr(kSwitchPage.size()))) return *v;
  }
  return 0;
}

std::optional<std::string> screenshots_arg(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    std::string_view s(a);
    if (!s.starts_with(kSwitchScreenshots)) continue;
    s.remove_prefix(kSwitchScreenshots.size());
    if (!s.empty()) return std::string(s);
  }
  return std::nullopt;
}

std::string shot_file_name(unsigned n, std::string_view screen) {
  // Two digits are a minimum width, so 7 gives "07" while 100 keeps its three digits.
  return fmt::format("{:02}-{}.png", n, screen);
}

std::string exe_dir_string() {
  auto dir = platform::exe_dir();
  if (!dir || dir->empty()) return ".";
  return dir->string();
}

bool main_path_chosen(bool location_configured, const std::optional<std::string>& skip_onboard) {
  return location_configured || skip_onboard.has_value();
}

void ensure_stack_trace_variable() { platform::set_env_if_unset(kStackTraceVariable, "1"); }

}  // namespace zyv::desktop
