// Facts about the running process and its rights.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zyv::platform {

// Whether the process runs with full rights (effective user root). Never fails.
bool is_elevated();

int process_id();
// The effective user id.
unsigned process_uid();

// The user id of an account; absent when there is no such account.
std::optional<unsigned> uid_of_user(const std::string& name);
// The name of an account, or "uid N" when it has none.
std::string user_name_of(unsigned uid);

// The command line, program path first (from /proc/self/cmdline); empty when unreadable.
std::vector<std::string> process_args();

// The running program's path; absent when it cannot be determined.
std::optional<std::string> current_exe_path();

// The current working folder; absent when it cannot be determined.
std::optional<std::string> current_dir();

// A system error as users are shown it: the system's text for the number, then
// " (os error N)" ("Permission denied (os error 13)").
std::string os_error_text(int code);

}  // namespace zyv::platform

namespace zyv::platform {

// The running kernel: its release ("6.1.0-18-amd64"), its build text and the machine
// ("x86_64"); absent when the system does not say.
struct KernelInfo {
  std::string release;
  std::string version;
  std::string machine;
};
std::optional<KernelInfo> kernel_info();

// Hands memory the allocator holds but no longer uses back to the system.
void release_free_memory();

// Lets the allocator keep at most `arenas` heaps for all threads together (by default it makes
// one per thread that meets a busy heap, up to eight per core). Call before threads start.
void limit_heap_arenas(int arenas);

}  // namespace zyv::platform
