// The desktop's control of the background service from outside: the service registry, the
// service's socket, the files under the machine folder, and sh scripts run with full rights
// (directly as root, else through pkexec or sudo).
//
// Every call blocks its (background) thread; the elevated runner for up to three minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_control/context.h"
#include "zyv/error.h"

namespace zyv::service {

// machine_dir()/service and the files in it.
std::filesystem::path deployed_service_dir();
std::filesystem::path deployed_service_program();
std::filesystem::path deployed_install_script();
// machine_dir()/install.log.
std::filesystem::path install_log_path();

// Where the wrapper, its result and its transcript go: machine_dir()/logs when this process
// owns it and nobody else may write it (root makes it when missing); else a private 0700
// folder of this user (under the local application data, else the temporary folder).
std::filesystem::path script_dir();
std::filesystem::path wrapper_script_path();  // swap_step.sh
std::filesystem::path result_file_path();     // swap_result.txt
std::filesystem::path transcript_path();      // service_swap.log

struct ServiceQuery {
  bool installed = false;
  bool running = false;
  bool operator==(const ServiceQuery&) const = default;
};
// The registry's view of "ZyvNet". Never fails.
ServiceQuery scm_query_service();

// Sends {"cmd":"tick"} to the service's socket and returns its reply line, trimmed ("" when
// the service closes without answering). The context's waits count; with the product's, six
// connects 600 ms apart, then "连不上服务管道 {}（{}）" with the socket path and the last
// system error; a service whose places are all taken (its busy line, or a full queue) counts
// as a failed connect, with the cause "所有管道实例都在使用中". Connecting and the reply have
// 10 s together; past that the same text with the cause "等回复超过 10 秒".
Result<std::string> service_pipe_tick(const ControlContext& ctx);
// The same road with any one-line request (without its line feed).
Result<std::string> service_pipe_request(const ControlContext& ctx, std::string_view request);
// The data root the running service has open (its "status" answer's "runtime"); absent when
// the answer names none. Connection errors as for the tick.
Result<std::optional<std::string>> service_pipe_runtime(const ControlContext& ctx);

// Root: direct. Else pkexec when it is on `path_var` and a display is there. Else "sudo -n".
Elevator decide_elevator(bool is_root, bool has_display,
                         const std::optional<std::string>& path_var);
// The program and arguments that run `script` with full rights through `e`.
std::vector<std::string> elevated_command(const Elevator& e, const std::filesystem::path& script);

// `text` for use inside a single-quoted sh string: every "'" becomes "'\''". A NUL cannot be
// passed through sh and is refused.
Result<std::string> sh_quote(std::string_view text);
// sh_quote inside its quotes.
Result<std::string> sh_quoted(std::string_view text);

// "[<local RFC 3339 time>] <message>\n" appended to install.log. Never fails.
void append_install_log(std::string_view message);
// Local RFC 3339 time with its offset; seconds carry the shortest of 0, 3, 6 or 9 fraction
// digits that shows every non-zero digit.
std::string install_log_stamp(std::chrono::system_clock::time_point when);

// Removes the wrapper and result of an earlier run, writes the wrapper around `body` and
// runs it with full rights through the context's elevator, waiting up to the elevated limit;
// success only means the wrapper reported "OK", and its value is what the body wrote to its
// descriptor 3 (trimmed). On a "FAIL:" result `failure` (when given) receives the script's own
// message.
Result<std::string> run_elevated_script(ControlContext& ctx, std::string_view body,
                                        std::string* failure = nullptr);

// Stops and starts the registered service through the registry's command line (the deployed
// one, else the one beside this program, else on PATH) in this process's own rights: enough
// for a service that runs as this user.
Result<void> restart_service_own_rights();

// service.json's "runtime_dir" when it is a string; else "".
std::string read_service_runtime_dir();
// service.json's "exe" is a non-empty string naming the deployed program.
bool deployed_service_exe();
// Trimmed, trailing "/" and "\" dropped, ASCII letters folded; then byte equality.
bool same_service_path(std::string_view a, std::string_view b);
// Registered, this manager carries a version, and the recorded one differs from it.
bool service_needs_upgrade();
// The same decision on facts the caller already read: whether the service is registered, the
// shipped version and the deployed one (both as read, untrimmed).
bool service_needs_upgrade(bool installed, std::string_view shipped, std::string_view deployed);

}  // namespace zyv::service
