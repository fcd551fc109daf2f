// The single-stream speed cap held over 10 s. The cap is a ceiling: the rate must not pass
// kbps x 1024 bytes per second by more than a few percent; the floor is loose, since a loaded
// machine may deliver less than the cap.
#include <gtest/gtest.h>

#include "catalogue/host_speed.h"
#include "doubles/mirror/mirror.h"
#include "download/engine.h"
#include "fake_host.h"

using namespace zyv;

TEST(SpeedCap, HoldsOverTenSeconds) {
  const std::uint64_t kbps = 1024;  // 1 MiB/s
  const std::uint64_t size = 10u << 20;
  doubles::MirrorServer srv;
  srv.add_file("/c", doubles::pattern_bytes(size));
  catalogue::note_url_hosts({{"http://127.0.0.1:" + std::to_string(srv.port()), true, kbps}});
  zyv::testing::TempDir dir;
  test::FakeHost host(dir.path());
  const auto t0 = std::chrono::steady_clock::now();
  const auto config = test::fast_config();
  auto r = download::download_file(host, {.url = srv.url("/c"),
                                          .dest = dir.path() / "c",
                                          .size = size,
                                          .label = "cap",
                                          .file_count = 2,
                                          .config = &config});
  ASSERT_TRUE(r.has_value()) << r.error().full();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rate = static_cast<double>(size) / secs;
  const double cap = static_cast<double>(kbps * 1024);
  EXPECT_LE(rate, cap * 1.04) << secs << " s";
  EXPECT_GE(rate, cap * 0.6) << secs << " s";
}

TEST(SpeedCap, MinimumOfEightKbps) {
  const std::uint64_t size = 8192 * 3;
  doubles::MirrorServer srv;
  srv.add_file("/c", doubles::pattern_bytes(size));
  // A parent-domain style entry: the tail of the host text.
  catalogue::note_url_hosts({{"http://0.0.1:" + std::to_string(srv.port()), true, 4}});
  zyv::testing::TempDir dir;
  test::FakeHost host(dir.path());
  const auto t0 = std::chrono::steady_clock::now();
  const auto config = test::fast_config();
  ASSERT_TRUE(download::download_file(host, {.url = srv.url("/c"),
                                             .dest = dir.path() / "c",
                                             .size = size,
                                             .label = "cap",
                                             .file_count = 2,
                                             .config = &config}));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 2.8);  // at most 8 KiB/s ...
  EXPECT_LT(secs, 5.0);  // ... and not the 4 KiB/s asked for (6 s)
}
