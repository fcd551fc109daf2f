// run_tool against small shell scripts: what it collects, redacts and cuts, and how a tool
// that cannot start or never ends is answered.
#include "diag/run_tool.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp.h"

namespace zyv::diag {
namespace {

ToolResult sh(const std::string& script, std::size_t limit = 20000) {
  return run_tool("/bin/sh", {"-c", script}, limit);
}

TEST(RunTool, CollectsOutputAndExitCode) {
  struct Case {
    const char* script;
    int code;
    const char* text;
  } cases[] = {
      {"printf 'hello'", 0, "hello"},
      {"printf 'only err' >&2; exit 3", 3, "\n[stderr] only err"},
      {"printf 'out'; printf 'err' >&2", 0, "out\n[stderr] err"},
      {"printf 'bad \\377 byte'", 0, "bad \xEF\xBF\xBD byte"},  // decoded with replacement
      {"kill -9 $$", 137, ""},                                  // 128 + the signal
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_EQ(r.text, c.text) << c.script;
  }
}

TEST(RunTool, RedactsBeforeCutting) {
  // The secret sits beyond the cut: masking first keeps the cut at the same characters.
  auto r = sh("printf '中文输出 token=abcdef123456789 tail'", 14);
  EXPECT_EQ(r.text, "中文输出 token=***…[truncated]");
  r = sh("printf '12345'", 5);
  EXPECT_EQ(r.text, "12345");
  r = sh("printf '123456'", 5);
  EXPECT_EQ(r.text, "12345…[truncated]");
  r = sh("printf 'api_key: sk-abcdefghijklmnop1234'");
  EXPECT_EQ(r.text.find("abcdefghijklmnop"), std::string::npos) << r.text;
}

TEST(RunTool, StartFailureAndTimeOut) {
  auto r = run_tool("/nonexistent/zyv-tool", {}, 100);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.text, "执行 /nonexistent/zyv-tool 失败: No such file or directory (os error 2)");
  zyv::testing::TempDir dir;
  r = run_tool(dir.path().string(), {}, 100);  // a folder is no program
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.text, "执行 " + dir.path().string() + " 失败: Permission denied (os error 13)");
  r = run_tool("zyv-no-such-tool-anywhere", {"query"}, 100);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.text, "执行 zyv-no-such-tool-anywhere 失败: No such file or directory (os error 2)");

  const auto t0 = std::chrono::steady_clock::now();
  // The tool and what it started are both ended: a grandchild holding the pipe open must
  // not keep the call waiting either.
  r = run_tool("/bin/sh", {"-c", "sleep 30 & sleep 30"}, 20000,
               DiagTimings{std::chrono::milliseconds(1000)});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.text, "执行 /bin/sh 失败: 超时（1 秒）");
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zyv::diag
