// A segmented download killed with SIGKILL in the middle and started again re-uses the
// finished and the partial segments: the second run fetches about what was missing.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "doubles/mirror/mirror.h"
#include "download/engine.h"
#include "download/segmented.h"
#include "fake_host.h"
#include "util/files.h"
#include "zyv/platform/env.h"
#include "zyv/platform/file_io.h"
#include "zyv/platform/process.h"

using namespace zyv;
using namespace zyv::download;
namespace fs = std::filesystem;

TEST(KillResume, SegmentsSurviveSigkill) {
  auto bin = platform::env_var("ZYV_TEST_BIN_DIR");
  ASSERT_TRUE(bin.has_value());
  const fs::path child_exe = fs::path(*bin) / "tests/core/download/zyv_dl_child";
  ASSERT_TRUE(fs::exists(child_exe)) << child_exe;

  const std::uint64_t size = 100u << 20;
  auto data = std::make_shared<const std::string>(doubles::pattern_bytes(size, 11));
  const std::string sha = util::sha256_hex(*data);
  doubles::MirrorServer srv;
  srv.add_file("/m.bin", data);
  srv.set_throttle(3u << 20);  // per connection: 16 x 3 MiB/s, about 2 s for the whole file

  zyv::testing::TempDir dir;
  const fs::path dest = dir.path() / "m.bin";
  const fs::path part = part_path_for(dest);
  platform::SpawnOptions opt;
  opt.program = child_exe.string();
  opt.args = {srv.url("/m.bin"), dest.string(), sha, std::to_string(size), dir.path().string()};
  opt.stderr_spec = platform::OutputSpec::capture();
  auto child = platform::spawn(opt);
  ASSERT_TRUE(child.has_value()) << child.error().full();

  auto on_disk = [&] {
    std::uint64_t n = 0;
    for (std::uint32_t j = 0; j < 16; ++j)
      n += platform::file_length(segment_path(part, j)).value_or(0);
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (on_disk() < 40u << 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(child->kill());
  auto status = child->wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->term_signal, SIGKILL);

  const std::uint64_t kept = on_disk();
  ASSERT_GE(kept, 40u << 20);
  ASSERT_LT(kept, size);
  EXPECT_FALSE(fs::exists(dest));
  // The merge under way held its file without a name: nothing a single stream could resume.
  EXPECT_FALSE(fs::exists(part));
  const std::uint64_t missing = size - kept;

  // Second run, in this process.
  srv.set_throttle(0);
  srv.clear_log();
  test::FakeHost host(dir.path());
  const auto config = test::fast_config();
  auto r = download_file(host, {.url = srv.url("/m.bin"),
                                .dest = dest,
                                .sha256 = sha,
                                .size = size,
                                .label = "again",
                                .config = &config});
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(util::file_sha256_hex(dest).value(), sha);
  const std::uint64_t served = srv.bytes_served();
  const std::uint64_t probe = 1u << 20;
  EXPECT_GE(served, missing);
  EXPECT_LE(served, missing + probe) << "kept " << kept << ", served " << served;
  // Every segment request asked only for the rest of its segment.
  auto plan = segment_plan(size);
  for (const auto& req : srv.requests_for("/m.bin")) {
    if (req.range == "bytes=0-1048575") continue;
    bool matches_a_tail = false;
    for (const auto& p : plan) {
      const std::string suffix = "-" + std::to_string(p.last);
      matches_a_tail = matches_a_tail || req.range.ends_with(suffix);
    }
    EXPECT_TRUE(matches_a_tail) << req.range;
  }
}
