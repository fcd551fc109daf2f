// Plain-text logs of the crash folder (boot.log, panic.log, service_boot.log). They work
// before any data root is known and are neither redacted nor encrypted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zyv::util {

// ZYV_CRASH_DIR when set, valid UTF-8 and not blank (its value untrimmed), else the "logs"
// folder of the machine folder.
std::filesystem::path crash_dir();

// A crash-folder file is cut back to its last kCrashLogKeep bytes (at a character start)
// when a write finds it above kCrashLogMax.
inline constexpr std::uint64_t kCrashLogMax = 256 * 1024;
inline constexpr std::uint64_t kCrashLogKeep = 128 * 1024;

// Appends "<local time with milliseconds> <text>\n" to the file `file_name` in the crash
// folder; false when the folder or the file cannot be written (the line is lost).
bool crash_log_line(std::string_view file_name, std::string_view text);

// The same on a file in `dir`.
bool crash_log_line_in(const std::filesystem::path& dir, std::string_view file_name,
                       std::string_view text);

}  // namespace zyv::util
