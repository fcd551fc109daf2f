// A catalogue site that answers with 1 GiB: the fetch with its real options holds no more than
// the 256 MiB cap and fails with the client's read error. In a test program of its own, so that
// the largest resident size of all waited-for children is the fetch's alone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

#include "doubles/mirror/mirror.h"
#include "zyv/platform/env.h"
#include "zyv/platform/process.h"

namespace fs = std::filesystem;

TEST(CatalogueReplyCap, OneGibibyteReplyEndsAtTheCapWithLittleMemory) {
  auto bin = zyv::platform::env_var("ZYV_TEST_BIN_DIR");
  ASSERT_TRUE(bin.has_value());
  const fs::path child = fs::path(*bin) / "tests/core/catalogue/zyv_fetch_child";
  ASSERT_TRUE(fs::exists(child)) << child;

  zyv::doubles::MirrorServer site;
  site.add_generated("/manifest.json", 1ull << 30);
  // In chunks: no announced length refuses the reply before the body; the cap must hold while
  // the body streams in.
  site.set_fault("/manifest.json", {.chunked = true});
  zyv::platform::SpawnOptions opt;
  opt.program = child.string();
  opt.args = {site.url("/manifest.json")};
  opt.stdout_spec = zyv::platform::OutputSpec::capture();
  opt.stderr_spec = zyv::platform::OutputSpec::capture();
  auto run = zyv::platform::run(opt, std::chrono::seconds(120));
  ASSERT_TRUE(run.has_value()) << run.error().full();
  ASSERT_FALSE(run->timed_out);
  EXPECT_EQ(run->status.exit_code, 1) << run->err;
  EXPECT_EQ(run->out, "读取回复失败: 回复超过 256 MiB");
  EXPECT_LT(site.bytes_served(), (256ull + 16) << 20);
#if defined(__SANITIZE_ADDRESS__)
  // The cap itself holds above; the memory figure does not: AddressSanitizer keeps freed blocks
  // in quarantine and adds its shadow memory.
  GTEST_SKIP() << "resident size is not measurable under AddressSanitizer";
#endif
  rusage ru{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &ru), 0);
  // ru_maxrss is in KiB.
  EXPECT_LT(ru.ru_maxrss, 400 * 1024) << "peak resident size " << ru.ru_maxrss / 1024 << " MiB";
  RecordProperty("peak_rss_kib", static_cast<int>(ru.ru_maxrss));
}
