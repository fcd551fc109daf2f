// What zyvdesk reads of its command line and environment before any window exists, and the
// values it hands to the main window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/manager_app.h"

namespace zyv::desktop {

inline constexpr std::string_view kSwitchRestart = "--restart";
inline constexpr std::string_view kSwitchTakeover = "--takeover";
inline constexpr std::string_view kSwitchPage = "--page=";
inline constexpr std::string_view kSwitchCrashTest = "--crash-test";
inline constexpr std::string_view kSwitchScreenshots = "--screenshots=";

inline constexpr const char* kCrashTestMessage =
    "ZYV 崩溃验收：这是故意触发的 panic（--crash-test），用于验证日志上传";

// The arguments as text, the program's own path included; an argument that is not valid UTF-8
// is left out (no switch is spelt with anything but ASCII).
std::vector<std::string> collect_args(int argc, const char* const* argv);

// Whether `name` appears as a whole argument, compared byte for byte. Every search walks the
// whole list again.
bool has_switch(const std::vector<std::string>& args, std::string_view name);

// The first "--page=" argument whose rest is an optional "+" and 1..n digits that fit 64 bits;
// 0 when none qualifies.
std::uint64_t page_arg(const std::vector<std::string>& args);

// The folder of the first "--screenshots=" argument with a non-empty value; none without one.
std::optional<std::string> screenshots_arg(const std::vector<std::string>& args);

// The file name of the n-th screenshot (counted from 0) of a screen: "07-home.png".
std::string shot_file_name(unsigned n, std::string_view screen);

// The folder of the running program file; "." when it cannot be told.
std::string exe_dir_string();

// The values handed to the main window.
struct MainWindowArgs {
  CoreInitView core;
  std::string program_folder;
  std::uint64_t page = 0;
  bool takeover = false;
  std::optional<std::string> screenshots;  // --screenshots=DIR
};

// Whether start-up takes the main path: a data root is configured, or ZYV_SKIP_ONBOARD is
// present with a valid value (any, the empty one included).
bool main_path_chosen(bool location_configured, const std::optional<std::string>& skip_onboard);

// The variable that switches on stack traces in panic reports; set to "1" unless already set.
inline constexpr const char* kStackTraceVariable = "ZYV_BACKTRACE";
void ensure_stack_trace_variable();

}  // namespace zyv::desktop
