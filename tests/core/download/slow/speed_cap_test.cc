// The single-stream speed cap held over 10 s: kbps x 1024 bytes per second within a few percent.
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
  test::TempDir dir;
  test::FakeHost host(dir.path);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = download::download_file(host, test::fast_config(), srv.url("/c"), {}, dir.path / "c", "",
                                   size, "cap", 0, 2);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rate = static_cast<double>(size) / secs;
  EXPECT_NEAR(rate, static_cast<double>(kbps * 1024), 0.04 * static_cast<double>(kbps * 1024))
      << secs << " s";
}

TEST(SpeedCap, MinimumOfEightKbps) {
  const std::uint64_t size = 8192 * 3;
  doubles::MirrorServer srv;
  srv.add_file("/c", doubles::pattern_bytes(size));
  // A parent-domain style entry: the tail of the host text.
  catalogue::note_url_hosts({{"http://0.0.1:" + std::to_string(srv.port()), true, 4}});
  test::TempDir dir;
  test::FakeHost host(dir.path);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(download::download_file(host, test::fast_config(), srv.url("/c"), {}, dir.path / "c",
                                      "", size, "cap", 0, 2));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NEAR(secs, 3.0, 0.3);  // 8 KiB/s, not 4
}
