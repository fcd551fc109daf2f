// The download engine against the mirror double: reuse of a finished file, sources, dead
// sources, retries, resume of a single stream, restart on a 200 answer, checks, mode choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue/host_speed.h"
#include "doubles/mirror/mirror.h"
#include "doubles/mirror/test_ca.h"
#include "download/engine.h"
#include "download/segmented.h"
#include "fake_host.h"
#include "util/files.h"
#include "zyv/platform/file_io.h"
#include "zyv/platform/fs.h"

using namespace zyv;
using namespace zyv::download;
using doubles::MirrorFault;
using doubles::MirrorServer;
using doubles::pattern_bytes;
using zyv::testing::read_text;
using zyv::testing::write_text;
namespace fs = std::filesystem;

namespace {

struct BigFile {
  std::shared_ptr<const std::string> data;
  std::string sha;
};

const BigFile& big100() {
  static BigFile f = [] {
    auto d = std::make_shared<const std::string>(pattern_bytes(100u << 20, 7));
    return BigFile{d, util::sha256_hex(*d)};
  }();
  return f;
}

class Engine : public ::testing::Test {
 protected:
  zyv::testing::TempDir dir;
  test::FakeHost host{dir.path()};
  MirrorServer srv;
  EngineConfig cfg = test::fast_config();
  fs::path dest = dir.path() / "out" / "model.bin";

  Result<void> get(const std::string& url, std::vector<std::string> mirrors, std::string_view sha,
                   std::optional<std::uint64_t> size, std::uint64_t count = 1) {
    return download_file(host, {.url = url,
                                .mirrors = std::move(mirrors),
                                .dest = dest,
                                .sha256 = std::string(sha),
                                .size = size,
                                .label = "模型",
                                .file_count = count,
                                .config = &cfg});
  }
};

}  // namespace

TEST_F(Engine, FreshDownloadVerifiesAndPlaces) {
  const std::string data = pattern_bytes(300000);
  srv.add_file("/f", data);
  auto r = get(srv.url("/f"), {}, util::sha256_hex(data), data.size());
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(read_text(dest), data);
  EXPECT_FALSE(fs::exists(part_path_for(dest)));
  auto log = srv.requests_for("/f");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].headers["cache-control"], "no-cache, no-store, max-age=0");
  EXPECT_EQ(log[0].headers["pragma"], "no-cache");
  EXPECT_EQ(log[0].headers["accept-encoding"], "identity");
  EXPECT_EQ(log[0].range, "");
  EXPECT_NE(log[0].target.find("zyvcb="), std::string::npos);
}

TEST_F(Engine, ExistingDestination) {
  const std::string data = pattern_bytes(5000);
  const std::string sha = util::sha256_hex(data);
  srv.add_file("/f", data);
  write_text(dest, data);
  ASSERT_TRUE(get(srv.url("/f"), {}, sha, data.size()).has_value());
  EXPECT_TRUE(srv.requests().empty());  // right size and hash: kept, nothing sent

  write_text(dest, "anything");
  ASSERT_TRUE(get(srv.url("/f"), {}, "", std::nullopt).has_value());
  EXPECT_EQ(read_text(dest), "anything");  // neither size nor hash: kept untouched
  EXPECT_TRUE(srv.requests().empty());

  // Right hash, wrong size: downloaded again (and then fails the size check each time).
  write_text(dest, data);
  cfg.attempt_limit = 2;
  auto r = get(srv.url("/f"), {}, sha, data.size() + 1);
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(srv.requests().size(), 2u);
  EXPECT_NE(r.error().message.find("sha256 校验不一致"), std::string::npos) << r.error().message;
}

TEST_F(Engine, SourcesAreTrimmedAndDistinct) {
  auto none = get("  \t", {"", " "}, "", std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "条目没有可下载的地址");
  EXPECT_TRUE(srv.requests().empty());

  srv.set_fault("/f", {.status = 500});
  cfg.attempt_limit = 3;
  auto r = get(srv.url("/f"), {" " + srv.url("/f") + " ", srv.url("/f")}, "", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "连续失败 3 次，已暂停：HTTP 500（源 " + srv.url("/f") + "）");  // one source only
}

TEST_F(Engine, AllSourcesDead) {
  auto r = get(srv.url("/a"), {srv.url("/b")}, "", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "所有下载源都不可用（1 号源：HTTP 404）：" + srv.url("/a") + " | " + srv.url("/b"));
  EXPECT_EQ(srv.requests().size(), 2u);
  auto records = host.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().label, "模型 · 换源（HTTP 404）");
  EXPECT_EQ(host.current().retries, 2u);
  EXPECT_EQ(host.current().stage, "downloading");
}

TEST_F(Engine, TwentyFourAttemptsThenPause) {
  srv.set_fault("/f", {.status = 500});
  auto r = get(srv.url("/f"), {}, "", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "连续失败 24 次，已暂停：HTTP 500（源 " + srv.url("/f") + "）");
  EXPECT_EQ(srv.requests().size(), 24u);
  EXPECT_EQ(host.current().retries, 24u);
  EXPECT_EQ(host.current().label, "模型 · 重试 #24（HTTP 500）");
}

TEST(RetryPause, Schedule) {
  EngineConfig cfg;
  for (std::uint32_t a = 1; a <= 7; ++a) {
    auto p = retry_pause(cfg, a).count();
    EXPECT_GE(p, 100);
    EXPECT_LE(p, 399);
  }
  EXPECT_EQ(retry_pause(cfg, 8).count(), 1000);
  EXPECT_EQ(retry_pause(cfg, 9).count(), 2000);
  EXPECT_EQ(retry_pause(cfg, 10).count(), 4000);
  EXPECT_EQ(retry_pause(cfg, 11).count(), 5000);
  EXPECT_EQ(retry_pause(cfg, 24).count(), 5000);
}

TEST_F(Engine, PartFileResumesWithRange) {
  const std::string data = pattern_bytes(1500);
  srv.add_file("/f", data);
  write_text(part_path_for(dest), data.substr(0, 1000));
  ASSERT_TRUE(get(srv.url("/f"), {}, util::sha256_hex(data), std::nullopt, 3).has_value());
  EXPECT_EQ(read_text(dest), data);
  auto log = srv.requests_for("/f");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, "bytes=1000-");
  EXPECT_EQ(log[0].body_bytes, 500u);
  ASSERT_FALSE(host.records().empty());
  EXPECT_EQ(host.records().back().total, 1500u);
}

TEST_F(Engine, CompletePartIsCheckedNotRefetched) {
  const std::string data = pattern_bytes(3000);
  srv.add_file("/f", data);
  // The process ended after the last byte but before the rename.
  write_text(part_path_for(dest), data);
  ASSERT_TRUE(get(srv.url("/f"), {}, util::sha256_hex(data), 3000).has_value());
  EXPECT_EQ(read_text(dest), data);
  auto log = srv.requests_for("/f");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 416);

  // A part longer than the file starts again from 0; the source stays usable.
  fs::remove(dest);
  srv.clear_log();
  write_text(part_path_for(dest), data + "xx");
  ASSERT_TRUE(get(srv.url("/f"), {}, util::sha256_hex(data), 3000).has_value());
  log = srv.requests_for("/f");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, "bytes=3002-");
  EXPECT_EQ(log[1].range, "");
  EXPECT_EQ(read_text(dest), data);
}

TEST_F(Engine, TwoHundredToARangeRestartsThePart) {
  const std::string data = pattern_bytes(1500);
  srv.add_file("/f", data);
  srv.set_fault("/f", {.ignore_range = true});
  write_text(part_path_for(dest), std::string(1000, 'x'));
  ASSERT_TRUE(get(srv.url("/f"), {}, util::sha256_hex(data), 1500).has_value());
  EXPECT_EQ(read_text(dest), data);
  EXPECT_EQ(host.records().back().total, 1500u);
}

TEST_F(Engine, WrongContentRangeStartRestartsThePart) {
  const std::string data = pattern_bytes(4000);
  srv.add_file("/f", data);
  srv.set_fault("/f", {.content_range_shift = 7, .times = 1});
  write_text(part_path_for(dest), data.substr(0, 1000));
  ASSERT_TRUE(get(srv.url("/f"), {}, util::sha256_hex(data), 4000).has_value());
  EXPECT_EQ(read_text(dest), data);
  auto log = srv.requests_for("/f");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, "bytes=1000-");
  EXPECT_EQ(log[1].range, "");  // the part was emptied: the next attempt starts from 0
}

TEST_F(Engine, CutStreamResumesWhereItBroke100MiB) {
  const auto& f = big100();
  srv.add_file("/big", f.data);
  srv.set_fault("/big", {.cut_after = 30u << 20, .times = 1});
  // file_count 3: a single stream even at this size.
  auto r = get(srv.url("/big"), {}, f.sha, f.data->size(), 3);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  auto log = srv.requests_for("/big");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, "");
  EXPECT_EQ(log[1].range, "bytes=31457280-");
  EXPECT_EQ(log[0].body_bytes + log[1].body_bytes, f.data->size());
  EXPECT_EQ(util::file_sha256_hex(dest).value(), f.sha);
  auto records = host.records();
  bool saw_break = false;
  for (const auto& p : records)
    saw_break = saw_break || p.label.starts_with("模型 · 重试 #1（读流中断 @31457280B: ");
  EXPECT_TRUE(saw_break);
}

// Received bytes are gathered before they are written; a cut between two writes still leaves
// every byte that arrived in the part file, so the resume asks from the exact break.
TEST_F(Engine, CutStreamKeepsEveryReceivedByteWhateverTheWriteBuffer) {
  const std::string data = pattern_bytes(3 << 20);
  srv.add_file("/odd", data);
  const std::uint64_t cut = 1'000'003;  // inside a 64 KiB write buffer
  srv.set_fault("/odd", {.cut_after = cut, .times = 1});
  auto r = get(srv.url("/odd"), {}, util::sha256_hex(data), data.size());
  ASSERT_TRUE(r.has_value()) << r.error().full();
  auto log = srv.requests_for("/odd");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].range, "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(log[0].body_bytes + log[1].body_bytes, data.size());
  EXPECT_EQ(util::file_sha256_hex(dest).value(), util::sha256_hex(data));
}

TEST_F(Engine, HashMismatchDeletesThePartAndRetries) {
  const std::string data = pattern_bytes(20000);
  srv.add_file("/f", data);
  srv.set_fault("/f", {.corrupt_offsets = {123}, .times = 2});
  ASSERT_TRUE(get(srv.url("/f"), {}, util::sha256_hex(data), data.size()).has_value());
  EXPECT_EQ(srv.requests_for("/f").size(), 3u);
  for (const auto& r : srv.requests_for("/f")) EXPECT_EQ(r.range, "");  // no resume of a bad part
  EXPECT_EQ(host.current().retries, 0u);  // a failed check is no failed attempt

  srv.set_fault("/f", {.corrupt_offsets = {5}});
  cfg.attempt_limit = 3;
  fs::remove(dest);
  auto bad = get(srv.url("/f"), {}, util::sha256_hex(data), data.size());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(
      bad.error().message.find("sha256 校验不一致（期望 " + util::sha256_hex(data) + "，实际 "),
      std::string::npos)
      << bad.error().message;
}

// A mirror that sends ten times the declared size, on each road: the transfer is cut before
// the surplus reaches the disk (a part or segment file never holds more than the size; one
// that announces the larger file is refused before its body, and a part from earlier stays),
// and the attempt fails with the size check's text, counted like any failed attempt.
TEST_F(Engine, MirrorSendingTenTimesTheSizeIsCut) {
  constexpr std::uint64_t kSize = 64 * 1024;
  const std::string file = pattern_bytes(kSize, 21);
  // The declared file followed by what the mirror adds: even its first bytes are right.
  const std::string served = file + pattern_bytes(9 * kSize, 22);
  srv.add_file("/f", served);
  struct Case {
    const char* name;
    MirrorFault fault;
    bool segmented;
    std::uint64_t part_before;  // bytes of the file already in the part
    bool announced;             // the answer gives the whole length
  };
  const Case cases[] = {
      {"single stream", {.throttle_bps = 1u << 20}, false, 0, true},
      {"single stream, chunked", {.throttle_bps = 1u << 20, .chunked = true}, false, 0, false},
      {"single stream, resumed", {.throttle_bps = 1u << 20}, false, 1000, true},
      {"segmented", {.throttle_bps = 1u << 20}, true, 0, true},
  };
  const fs::path part = part_path_for(dest);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.set_fault("/f", c.fault);
    srv.clear_log();
    host.progress.reset();
    if (c.part_before) write_text(part, file.substr(0, c.part_before));
    cfg.attempt_limit = 3;
    cfg.segment_threshold_alone = c.segmented ? kSize : kSize + 1;

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> largest{0};
    std::thread watch([&] {
      while (!done) {
        std::uint64_t most = platform::file_length(part).value_or(0);
        for (std::uint32_t j = 0; j < 16; ++j)
          most = std::max(most, platform::file_length(segment_path(part, j)).value_or(0));
        largest = std::max(largest.load(), most);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    auto r = get(srv.url("/f"), {}, util::sha256_hex(file), kSize);
    done = true;
    watch.join();

    ASSERT_FALSE(r.has_value());
    const std::string why = "sha256 校验不一致（大小不符：期望 65536 字节，实际 ";
    EXPECT_TRUE(r.error().message.starts_with("连续失败 3 次，已暂停：" + why))
        << r.error().message;
    if (c.announced) {
      EXPECT_EQ(r.error().message,
                "连续失败 3 次，已暂停：" + why + "655360 字节）（源 " + srv.url("/f") + "）");
    }
    EXPECT_LE(largest.load(), kSize);
    EXPECT_EQ(srv.requests_for("/f").size(), 3u);  // one request (or probe) an attempt
    if (c.part_before) {
      for (const auto& q : srv.requests_for("/f")) EXPECT_EQ(q.range, "bytes=1000-");
    }
    EXPECT_EQ(host.current().retries, 3u);
    EXPECT_TRUE(host.current().label.starts_with("模型 · 重试 #3（" + why)) << host.current().label;
    for (const auto& p : host.records()) EXPECT_LE(p.received, kSize);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(platform::file_length(part).value_or(0), c.part_before);
    fs::remove(part);
    for (std::uint32_t j = 0; j < 16; ++j) EXPECT_FALSE(fs::exists(segment_path(part, j))) << j;
  }
}

// A mirror that sends its headers and then nothing: the attempt ends after the stall limit,
// not at the mirror's leisure, and the progress file is written again while it waits.
TEST_F(Engine, MirrorStallingAfterTheHeadersEndsTheAttempt) {
  const std::string data = pattern_bytes(64 * 1024);
  srv.add_file("/f", data);
  srv.set_fault("/f", {.stall_after = 0, .stall_ms = 8000});
  cfg.stall_limit = std::chrono::seconds(2);
  cfg.attempt_limit = 1;
  host.downloads().progress.keep_fresh = std::chrono::milliseconds(100);
  const fs::path progress_file = host.store.state_dir / "install_progress.json";

  // When each progress write ended, from the start of the download: the engine's own hook
  // after every write, so that two writes close together are not seen as one (watching the
  // file missed some under load).
  std::mutex writes_mu;
  std::vector<std::chrono::steady_clock::duration> writes;
  auto t0 = std::chrono::steady_clock::now();
  host.downloads().after_progress_write = [&] {
    std::lock_guard lock(writes_mu);
    writes.push_back(std::chrono::steady_clock::now() - t0);
  };
  progress_begin(host, "模型");  // as every install does before its downloads
  t0 = std::chrono::steady_clock::now();
  auto r = get(srv.url("/f"), {}, util::sha256_hex(data), data.size());
  const auto waited = std::chrono::steady_clock::now() - t0;

  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("连续失败 1 次，已暂停：")) << r.error().message;
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_LT(waited, std::chrono::seconds(6));
  EXPECT_TRUE(fs::exists(progress_file));
  // Written again while it waited (curl looks in about once a second while nothing arrives):
  // at least one write well inside the wait, apart from the start's and the failed attempt's.
  std::lock_guard lock(writes_mu);
  const auto margin = std::chrono::milliseconds(300);
  const auto inside = std::count_if(writes.begin(), writes.end(),
                                    [&](auto at) { return at > margin && at < waited - margin; });
  std::string times;
  for (auto at : writes) {
    times +=
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at).count()) + " ms; ";
  }
  EXPECT_GE(inside, 1) << "writes at " << times << "the wait "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                       << " ms";
  EXPECT_EQ(host.current().retries, 1u);
}

// A size no file here can have fails before anything is asked or written: such a size used to
// wrap the range requests and leave a segment file behind.
TEST_F(Engine, SizeAboveTheLargestFailsBeforeAnyRequest) {
  srv.add_file("/f", pattern_bytes(1000));
  const std::uint64_t one = 1;
  for (std::uint64_t size : {(one << 62) + 1, (one << 63) - 1, ~std::uint64_t{0}}) {
    SCOPED_TRACE(size);
    auto r = get(srv.url("/f"), {}, "", size);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "文件大小超出范围：" + std::to_string(size));
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_FALSE(fs::exists(dest.parent_path()));
  }
}

TEST_F(Engine, ModeChoice) {
  const auto& f = big100();
  srv.add_file("/big", f.data);
  ASSERT_TRUE(get(srv.url("/big"), {}, f.sha, f.data->size(), 1).has_value());
  auto log = srv.requests_for("/big");
  ASSERT_EQ(log.size(), 17u);  // one probe, 16 segments
  EXPECT_EQ(log[0].range, "bytes=0-1048575");
  EXPECT_EQ(log[0].headers.count("pragma"), 0u);
  EXPECT_EQ(util::file_sha256_hex(dest).value(), f.sha);
  for (std::uint32_t j = 0; j < 16; ++j)
    EXPECT_FALSE(fs::exists(segment_path(part_path_for(dest), j)));

  const std::string small = pattern_bytes(5u << 20);
  srv.add_file("/s", small);
  auto fetch_small = [&](std::uint64_t size) {
    fs::remove(dest);
    srv.clear_log();
    EXPECT_TRUE(get(srv.url("/s"), {}, "", size, 2).has_value());
    return srv.requests_for("/s").size();
  };
  EXPECT_EQ(fetch_small(small.size()), 1u);
  host.downloads().force_segmented = true;
  EXPECT_EQ(fetch_small(small.size()), 17u);
  host.downloads().force_segmented = false;
  setenv("ZYV_SEG", "1", 1);
  EXPECT_EQ(fetch_small(small.size()), 17u);
  setenv("ZYV_SEG", "yes", 1);
  EXPECT_EQ(fetch_small(small.size()), 1u);
  unsetenv("ZYV_SEG");
  // Unknown size: never segmented.
  fs::remove(dest);
  srv.clear_log();
  ASSERT_TRUE(get(srv.url("/big"), {}, "", std::nullopt, 1).has_value());
  EXPECT_EQ(srv.requests_for("/big").size(), 1u);
}

TEST_F(Engine, SpeedCapAppliesToSuffixHost) {
  const std::string data = pattern_bytes(300 * 1024);
  srv.add_file("/c", data);
  // 128 KiB/s for this server's host:port: 300 KiB take about 2.3 s.
  catalogue::note_url_hosts({{srv.base(), true, 128}});
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(get(srv.url("/c"), {}, "", data.size(), 3).has_value());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(secs, 2.0);
  // Half the cap would take 4.7 s; the margin above 2.3 s is for a loaded machine.
  EXPECT_LT(secs, 4.5);
}

TEST_F(Engine, SameDestinationIsNeverWrittenTwiceAtOnce) {
  const std::string data = pattern_bytes(2u << 20);
  srv.add_file("/f", data);
  srv.set_throttle(4u << 20);
  const std::string sha = util::sha256_hex(data);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (download_file(host, {.url = srv.url("/f"),
                               .dest = dest,
                               .sha256 = sha,
                               .size = data.size(),
                               .label = "x",
                               .file_count = 4,
                               .config = &cfg}))
        ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(srv.requests_for("/f").size(), 1u);  // the others found the finished file
  EXPECT_EQ(read_text(dest), data);
}

TEST(EngineTls, SegmentedOverHttpsWithTestCa) {
  zyv::testing::TempDir dir;
  auto ca = doubles::TestCa::create(dir.path().string());
  MirrorServer srv(ca.cert_file, ca.key_file);
  const auto& f = big100();
  srv.add_file("/big", f.data);
  test::FakeHost host(dir.path());
  EngineConfig cfg = test::fast_config();
  cfg.ca_file = ca.ca_file;
  auto r = download_file(host, {.url = srv.url("/big"),
                                .dest = dir.path() / "big",
                                .sha256 = f.sha,
                                .size = f.data->size(),
                                .label = "tls",
                                .config = &cfg});
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(srv.requests_for("/big").size(), 17u);
  EXPECT_EQ(util::file_sha256_hex(dir.path() / "big").value(), f.sha);

  // Without the CA the system store refuses the server: every attempt fails, none is dead.
  cfg.ca_file.clear();
  cfg.attempt_limit = 2;
  auto refused = download_file(host, {.url = srv.url("/big"),
                                      .dest = dir.path() / "again",
                                      .label = "tls",
                                      .file_count = 3,
                                      .config = &cfg});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("连续失败 2 次，已暂停："))
      << refused.error().message;
}

TEST(DirHasContent, Cases) {
  zyv::testing::TempDir d;
  EXPECT_FALSE(dir_has_content(d.path() / "missing"));
  fs::create_directories(d.path() / "a/b/c");
  write_text(d.path() / "a/empty.txt", "");
  EXPECT_FALSE(dir_has_content(d.path()));
  write_text(d.path() / "a/b/c/one.txt", "1");
  EXPECT_TRUE(dir_has_content(d.path()));

  zyv::testing::TempDir many;
  for (int i = 0; i < 5001; ++i) write_text(many.path() / ("e" + std::to_string(i)), "");
  fs::create_directories(many.path() / "zz");
  write_text(many.path() / "zz" / "full", "x");
  EXPECT_FALSE(dir_has_content(many.path()));
}

// The owner's stop ends a download within about a second, wherever it is: in a single stream,
// in the segment workers, or in the pause between attempts. What came stays on disk, the
// progress records no failed attempt, and the next download takes up from there.
TEST_F(Engine, AStopEndsTheDownloadAndTheNextOneResumes) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::size_t size;
    bool segmented;
    bool failing;  // every answer is a 500, and the pause between attempts is long
  } cases[] = {
      {"a single stream", 3u << 20, false, false},
      {"segments", 8u << 20, true, false},
      {"the pause between attempts", 1u << 20, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = std::string("/") + (c.segmented ? "seg" : c.failing ? "bad" : "one");
    const std::string data = pattern_bytes(c.size, 11);
    srv.add_file(path, data);
    srv.clear_faults();
    srv.clear_log();
    srv.set_throttle(c.segmented ? 64 * 1024 : 256 * 1024);
    if (c.failing) srv.set_fault(path, {.status = 500});
    cfg.short_pause = c.failing ? 60s : 1ms;
    host.downloads().force_segmented = c.segmented;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    host.downloads().stop = stop;
    fs::remove(dest);
    const fs::path part = part_path_for(dest);
    auto kept = [&] {
      std::uint64_t n = platform::file_length(part).value_or(0);
      for (std::uint32_t j = 0; j < 16; ++j)
        n += platform::file_length(segment_path(part, j)).value_or(0);
      return n;
    };

    std::optional<Result<void>> first;
    std::thread t([&] { first = get(srv.url(path), {}, util::sha256_hex(data), data.size(), 2); });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until &&
           (c.failing ? srv.requests_for(path).empty() : kept() < 64 * 1024))
      std::this_thread::sleep_for(10ms);
    const std::size_t records_at_stop = host.records().size();
    const auto stopped_at = std::chrono::steady_clock::now();
    stop->store(true);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1500ms);
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ(first->error().message, kStoppedText);
    const auto records = host.records();
    for (std::size_t i = records_at_stop; i < records.size(); ++i)
      EXPECT_EQ(records[i].label.find("重试"), std::string::npos) << records[i].label;
    if (c.failing) continue;

    const std::uint64_t held = kept();
    EXPECT_GT(held, 0u);
    host.downloads().stop = nullptr;
    srv.set_throttle(0);
    srv.clear_log();
    ASSERT_TRUE(get(srv.url(path), {}, util::sha256_hex(data), data.size(), 2));
    EXPECT_EQ(read_text(dest), data);
    // Only what was missing is fetched again (the probe of the segmented road aside).
    std::uint64_t fetched = 0;
    for (const auto& r : srv.requests_for(path))
      if (r.range != "bytes=0-1048575") fetched += r.body_bytes;
    EXPECT_EQ(fetched, data.size() - held);
  }
  host.downloads().force_segmented = false;
}
