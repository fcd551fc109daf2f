// Running a system tool for the diagnostics and collecting what it printed, redacted and cut
// to a length, so that tool output can go into reports and logs as it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zyv::diag {

struct ToolResult {
  // The tool's exit code (128 + N when signal N ended it); -1 when it could not be started
  // or ran out of time.
  int code = -1;
  // Standard output, then "\n[stderr] " and standard error when there was any, redacted and
  // cut to the limit; or the failure text "执行 {} 失败: {}".
  std::string text;

  bool operator==(const ToolResult&) const = default;
};

struct DiagTimings {
  // A tool that hangs (a wedged service manager, a network query) is killed after this long.
  std::chrono::milliseconds tool_timeout{20'000};
};

// Runs `program` (a path, or a name found on PATH) with `args`, standard input the null
// device, and waits for it up to `timings.tool_timeout`; a tool still running then is killed
// and answers -1 "执行 {} 失败: 超时（{} 秒）". `limit` counts characters.
ToolResult run_tool(std::string_view program, const std::vector<std::string>& args,
                    std::size_t limit, const DiagTimings& timings = {});

}  // namespace zyv::diag
