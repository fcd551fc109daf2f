// A seed killed in the middle of a transfer, with the program's real time limits: the fetch
// process prints the retry, reconnect and miss lines and ends with exit code 1. Takes about
// 80 s (a 30 s stall, then two 20 s reconnect waits), hence the slow label.
// g++ 12 with sanitizers sees std::regex internals as maybe uninitialized (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/fetch/test_util.h"
#include "p2p/fetch/varo_process.h"
#include "transport/manifest.h"

namespace zyv::varo {
namespace {

using ::testing::HasSubstr;

TEST(FetchKilledSeed, TheFetchProcessRetriesReconnectsAndEndsWithExitOne) {
  testing::TempDir dir;
  auto src = dir.path() / "src";
  testing::write_file(src / "huge.bin", testing::pattern_bytes(256u << 20, 2));
  testing::VaroProcess seed(
      dir, "seed", {"seed", src.string(), "--port", "0", "--bind", "127.0.0.1", "--id", "unitS"});
  auto port = seed.wait_for("SEED port=(\\d+)");
  auto fp = seed.wait_for("cert_fp=([0-9a-f]{64})");
  ASSERT_TRUE(port && fp);
  const std::string addr = "127.0.0.1:" + *port;
  auto out = dir.path() / "out";
  testing::VaroProcess fetch(dir, "fetch",
                             {"fetch", out.string(), "--id", "unitS", "--peer", addr, "--fp", *fp});
  ASSERT_TRUE(fetch.wait_for("FETCH \\[" + addr + "\\] huge.bin"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  seed.kill();
  EXPECT_EQ(fetch.wait(std::chrono::seconds(150)), 1);
  const std::string log = fetch.out();
  EXPECT_THAT(log, HasSubstr("RETRY [" + addr + "] huge.bin 第 1 次失败: "));
  EXPECT_THAT(log, HasSubstr("RECONNECT [" + addr + "] 失败: " + addr + ": 超时"));
  EXPECT_THAT(log, HasSubstr("RETRY [" + addr + "] huge.bin 第 3 次失败: "));
  EXPECT_THAT(log, HasSubstr("MISS [" + addr + "] huge.bin（转 HTTP 补）"));
  EXPECT_EQ(fetch.err(), "Error: 还有 1 个文件没从在线用户拿到（已下载的保留，交给 HTTP 补）\n");
  // Nothing half-done is in place: the stalled attempt removed its part file.
  EXPECT_FALSE(std::filesystem::exists(out / "huge.bin"));
  EXPECT_FALSE(std::filesystem::exists(out / "huge.bin.zyvpart"));
}

}  // namespace
}  // namespace zyv::varo
