// The small probes of the machine that the self-check report and the diagnostic checks rest
// on, and the system facts object that opens the report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.h"

namespace zyv::diag {

// {"bytes", "exists", "files"}: the entries directly in `folder` that are neither folders nor
// symbolic links, counted with their sizes; "exists" is whether the folder's metadata reads.
Json dir_stats(const std::filesystem::path& folder);

// The operating system, keyed as the report has always carried it: "os" "linux"; "product",
// "display_version", "edition" = PRETTY_NAME, VERSION_ID, ID of /etc/os-release; "build",
// "ubr", "arch" = the kernel release, version and machine (uname); "reg_ok" = os-release
// could be read. A missing value is "".
Json windows_version();
// The same from another os-release file (tests).
Json windows_version_from(const std::filesystem::path& os_release);

// The value of `name` in one os-release line ("NAME=value", the value unquoted), or "" when
// the line sets another name.
std::string reg_value(std::string_view line, std::string_view name);

// Bytes as gigabytes (10^9) rounded to one decimal, halves away from zero.
double free_gb(std::uint64_t bytes);

// {"argv", "cwd", "dirs", "elevated", "exe", "exe_sha256", "extra", "free_gb", "os", "pid",
// "root"}: the process's own facts, folder statistics of "models", "apps", "tools",
// "service", "download", "logs" and "state" under `root`, its free space and the system.
Json system_facts(const std::filesystem::path& root, const Json& extra);

}  // namespace zyv::diag
