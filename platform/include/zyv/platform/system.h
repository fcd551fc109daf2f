// Facts about the running process and its rights.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zyv::platform {

// Whether the process runs with full rights (effective user root). Never fails.
bool is_elevated();

int process_id();

// The command line, program path first (from /proc/self/cmdline); empty when unreadable.
std::vector<std::string> process_args();

// The running program's path; absent when it cannot be determined.
std::optional<std::string> current_exe_path();

// The current working folder; absent when it cannot be determined.
std::optional<std::string> current_dir();

}  // namespace zyv::platform
