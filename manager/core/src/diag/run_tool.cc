/*
 * Starts a tool in its own session with both outputs captured, waits for a limited time and
 * returns one redacted, shortened text. Failure to start and time-out both come back as code -1
 * with an explanation, so callers have a single result type to handle.
 */
#include "diag/run_tool.h"

#include <fmt/format.h>

#include "log/redact.h"
#include "util/files.h"
#include "zyv/platform/process.h"
#include "zyv/platform/system.h"

namespace zyv::diag {

ToolResult run_tool(std::string_view program, const std::vector<std::string>& args,
                    std::size_t limit, const DiagTimings& timings) {
  platform::SpawnOptions o;
  o.program = std::string(program);
  o.args = args;
  o.stdout_spec = platform::OutputSpec::capture();
  o.stderr_spec = platform::OutputSpec::capture();
  // Kills on time-out reach whatever the tool started too.
  o.new_session = true;
  const auto timeout = timings.tool_timeout;
  int os_error = 0;
  auto child = platform::spawn(o, &os_error);
  if (!child) {
    const Error& e = child.error();
    // The system's own reason is preferred. Without one, the last listed cause is used, and the
    // general message only when no causes are given.
    std::string why = os_error != 0 ? platform::os_error_text(os_error)
                                    : (e.causes.empty() ? e.message : e.causes.back());
    return {-1, fmt::format("执行 {} 失败: {}", program, why)};
  }
  auto status = child->wait(timeout);
  if (!status) {
    child->kill();
    // The second wait has no time limit and collects the killed child, which would otherwise
    // remain as a zombie.
    child->wait();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return {-1, fmt::format("执行 {} 失败: 超时（{} 秒）", program, secs)};
  }
  std::string text = util::utf8_lossy(child->take_stdout());
  if (const std::string err = child->take_stderr(); !err.empty()) {
    text += "\n[stderr] ";
    text += util::utf8_lossy(err);
  }
  return {status->code(), log::truncate_chars(log::redact(text), limit)};
}

}  // namespace zyv::diag
