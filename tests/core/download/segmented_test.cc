// The segmented attempt: plan, probe, workers that keep finished segments, failures in start
// order, the stall limit and the merge.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "doubles/mirror/mirror.h"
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
namespace fs = std::filesystem;

TEST(SegmentPlan, Sizes) {
  auto p = segment_plan(64u << 20);
  ASSERT_EQ(p.size(), 16u);
  for (const auto& r : p) EXPECT_EQ(r.length(), 4194304u);
  auto q = segment_plan(100000007);
  for (int j = 0; j < 15; ++j) EXPECT_EQ(q[j].length(), 6250000u);
  EXPECT_EQ(q[15].length(), 6250007u);
  EXPECT_EQ(q[15].last, 100000006u);
  EXPECT_EQ(segment_path("/d/model.bin.part", 3), fs::path("/d/model.bin.seg3"));
  EXPECT_EQ(segment_path("/d/ffmpeg.part", 15), fs::path("/d/ffmpeg.seg15"));
}

TEST(ContentRange, Start) {
  EXPECT_EQ(content_range_start({{"content-range", "bytes 10-20/30"}}), 10u);
  EXPECT_FALSE(content_range_start({{"content-range", "bytes */30"}}).has_value());
  EXPECT_FALSE(content_range_start({}).has_value());
}

namespace {

class Segmented : public ::testing::Test {
 protected:
  void SetUp() override {
    data = std::make_shared<const std::string>(pattern_bytes(size, 3));
    srv.add_file("/f", data);
    net::ClientOptions o;
    o.default_timeout_ms = 30000;
    o.max_cached_connections = 18;
    client = std::make_unique<net::Client>(o);
  }
  Outcome run() {
    return download_segmented(host, *client, cfg, srv.url("/f"), part, "L", size, 0, 1, 1);
  }
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& r : srv.requests_for("/f")) out.push_back(r.range);
    return out;
  }
  std::string range_of(std::uint32_t j, std::uint64_t have = 0) {
    auto p = segment_plan(size)[j];
    return "bytes=" + std::to_string(p.first + have) + "-" + std::to_string(p.last);
  }

  const std::uint64_t size = (16u << 20) + 5;
  std::shared_ptr<const std::string> data;
  zyv::testing::TempDir dir;
  test::FakeHost host{dir.path()};
  MirrorServer srv;
  EngineConfig cfg = test::fast_config();
  std::unique_ptr<net::Client> client;
  fs::path part = dir.path() / "m.bin.part";
};

}  // namespace

TEST_F(Segmented, ProbeThenSixteenRangesThenMerge) {
  ASSERT_TRUE(run().has_value());
  auto r = ranges();
  ASSERT_EQ(r.size(), 17u);
  EXPECT_EQ(r[0], "bytes=0-1048575");
  std::sort(r.begin() + 1, r.end());
  std::vector<std::string> want;
  for (std::uint32_t j = 0; j < 16; ++j) want.push_back(range_of(j));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(std::vector<std::string>(r.begin() + 1, r.end()), want);
  EXPECT_EQ(read_text(part), *data);
  for (std::uint32_t j = 0; j < 16; ++j) EXPECT_FALSE(fs::exists(segment_path(part, j)));
  // The probe's speed shows in the label.
  bool labelled = false;
  for (const auto& p : host.records())
    labelled = labelled || (p.label.starts_with("L · ") && p.label.ends_with(" KB/s → 16 段"));
  EXPECT_TRUE(labelled);
}

TEST_F(Segmented, ProbeAnsweredWith200) {
  srv.set_fault("/f", {.ignore_range = true});
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().why, "源不支持 Range（HTTP 200）");
  EXPECT_FALSE(r.error().source_dead);
  EXPECT_FALSE(fs::exists(segment_path(part, 0)));
}

TEST_F(Segmented, FinishedSegmentsAreKeptAcrossAttempts) {
  auto plan = segment_plan(size);
  for (std::uint32_t j = 10; j < 16; ++j)
    srv.add_fault("/f", {.status = 503, .match_from = plan[j].first, .times = 1});
  auto first = run();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().why, "Range 被拒（HTTP 503）");
  for (std::uint32_t j = 0; j < 10; ++j)
    EXPECT_EQ(fs::file_size(segment_path(part, j)), plan[j].length());

  srv.clear_log();
  host.progress.reset();
  std::size_t before = host.records().size();
  ASSERT_TRUE(run().has_value());
  auto r = ranges();
  ASSERT_EQ(r.size(), 7u);  // the probe and segments 10 to 15
  std::sort(r.begin() + 1, r.end());
  std::vector<std::string> want;
  for (std::uint32_t j = 10; j < 16; ++j) want.push_back(range_of(j));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(std::vector<std::string>(r.begin() + 1, r.end()), want);
  EXPECT_EQ(read_text(part), *data);
  // Progress counts only this attempt's bytes.
  std::uint64_t max_received = 0;
  auto recs = host.records();
  for (std::size_t i = before; i < recs.size(); ++i)
    max_received = std::max(max_received, recs[i].received);
  std::uint64_t rest = 0;
  for (std::uint32_t j = 10; j < 16; ++j) rest += plan[j].length();
  EXPECT_LE(max_received, rest);
}

TEST_F(Segmented, PartialAndOverlongSegments) {
  auto plan = segment_plan(size);
  {
    std::ofstream(segment_path(part, 4), std::ios::binary) << data->substr(plan[4].first, 1000);
    std::ofstream(segment_path(part, 7), std::ios::binary)
        << data->substr(plan[7].first, plan[7].length() + 1);
  }
  ASSERT_TRUE(run().has_value());
  auto r = ranges();
  EXPECT_NE(std::find(r.begin(), r.end(), range_of(4, 1000)), r.end());
  EXPECT_NE(std::find(r.begin(), r.end(), range_of(7)), r.end());
  EXPECT_EQ(read_text(part), *data);
}

TEST_F(Segmented, DeadSegmentAfterAllWorkersEnd) {
  auto plan = segment_plan(size);
  srv.add_fault("/f", {.status = 404, .match_from = plan[3].first});
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().why, "HTTP 404");
  EXPECT_TRUE(r.error().source_dead);
  for (std::uint32_t j = 0; j < 16; ++j) {
    if (j != 3) {
      EXPECT_EQ(fs::file_size(segment_path(part, j)), plan[j].length()) << j;
    }
  }
}

TEST_F(Segmented, FirstFailureInStartOrderWins) {
  auto plan = segment_plan(size);
  srv.add_fault("/f", {.status = 500, .match_from = plan[2].first});
  srv.add_fault("/f", {.status = 404, .match_from = plan[5].first});
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().why, "Range 被拒（HTTP 500）");
  EXPECT_FALSE(r.error().source_dead);
}

TEST_F(Segmented, BrokenBodiesAreFetchedOnFromTheirLength) {
  auto plan = segment_plan(size);
  srv.add_fault("/f", {.cut_after = 300000, .match_from = plan[6].first, .times = 1});
  ASSERT_TRUE(run().has_value());
  auto r = ranges();
  EXPECT_NE(std::find(r.begin(), r.end(), range_of(6, 300000)), r.end());
  EXPECT_EQ(read_text(part), *data);
}

TEST_F(Segmented, WorkerGivesUpAfterEightRequestsWithoutProgress) {
  auto plan = segment_plan(size);
  srv.add_fault("/f", {.empty_206 = true, .match_from = plan[9].first});
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().why.starts_with("分段 9 连续 8 次请求没有进展")) << r.error().why;
  EXPECT_FALSE(r.error().source_dead);
  std::size_t tries = 0;
  for (const auto& x : ranges()) tries += x == range_of(9);
  EXPECT_EQ(tries, 8u);
}

TEST_F(Segmented, WrongContentRangeIsARefusal) {
  auto plan = segment_plan(size);
  srv.add_fault("/f", {.content_range_shift = 5, .match_from = plan[1].first});
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().why, "Range 被拒（HTTP 206）");
  EXPECT_FALSE(fs::exists(segment_path(part, 1)) && fs::file_size(segment_path(part, 1)) > 0);
}

// Answers that run on past the asked range (the file's size right): a segment file never
// holds more than its range, and the file comes out whole.
TEST_F(Segmented, AnswersPastTheRangeEndAreNotWritten) {
  auto plan = segment_plan(size);
  // The probe and every worker's first request; a worker that wrote past its end and deleted
  // its file gets an honest answer the next time.
  srv.set_fault("/f", {.throttle_bps = 4u << 20, .range_surplus = 512u << 10, .times = 17});
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> past_end{0};
  std::thread watch([&] {
    while (!done) {
      for (std::uint32_t j = 0; j < 16; ++j) {
        const std::uint64_t have = platform::file_length(segment_path(part, j)).value_or(0);
        if (have > plan[j].length()) past_end = std::max(past_end.load(), have - plan[j].length());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  auto r = run();
  done = true;
  watch.join();
  ASSERT_TRUE(r.has_value()) << r.error().why;
  EXPECT_EQ(past_end.load(), 0u);
  EXPECT_TRUE(read_text(part) == *data);  // no diff of 16 MiB texts on failure
  EXPECT_EQ(ranges().size(), 17u);        // no segment fetched again
}

// A source whose probe answer gives the file another size serves another file: the attempt
// fails with the size check's text before any segment is fetched.
TEST_F(Segmented, OtherTotalSizeFailsTheAttempt) {
  srv.add_generated("/g", size * 10);
  auto r = download_segmented(host, *client, cfg, srv.url("/g"), part, "L", size, 0, 1, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().why,
            "sha256 校验不一致（大小不符：期望 16777221 字节，实际 167772210 字节）");
  EXPECT_FALSE(r.error().source_dead);
  EXPECT_EQ(srv.requests_for("/g").size(), 1u);
  EXPECT_FALSE(fs::exists(segment_path(part, 0)));
}

TEST_F(Segmented, UnreachableSourceFailsTheProbe) {
  srv.stop();
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().source_dead);
  EXPECT_FALSE(r.error().why.empty());
}

// The merge runs while the workers download, or after the last one (without room for the
// file twice over, or switched off); both give the same part file from throttled segments,
// a cut body, partial and over-long segment files, and leave no segment file behind. The
// road taken shows in the part file: the merge after the download makes it of the first
// segment file, so a merge beside the workers that quietly gave up shows too.
TEST_F(Segmented, MergeDuringOrAfterTheDownloadGivesTheSameFile) {
  struct Case {
    const char* name;
    bool during;
    std::uint64_t reserve;
    bool merged_after;  // the road that must be taken
  };
  const Case cases[] = {{"during", true, 0, false},
                        {"switched off", false, 0, true},
                        {"no room", true, UINT64_MAX, true}};
  auto plan = segment_plan(size);
  const bool unnamed_files = platform::DataFile::create_unnamed(dir.path()).has_value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.set_fault("/f", {.throttle_bps = 4u << 20});  // a segment takes about 0.25 s
    srv.add_fault("/f", {.cut_after = 300000, .match_from = plan[6].first, .times = 1});
    std::ofstream(segment_path(part, 0), std::ios::binary) << data->substr(0, 1000);
    const auto first = platform::link_status(segment_path(part, 0));
    ASSERT_TRUE(first.has_value());
    std::ofstream(segment_path(part, 4), std::ios::binary) << data->substr(plan[4].first, 1000);
    std::ofstream(segment_path(part, 7), std::ios::binary)
        << data->substr(plan[7].first, plan[7].length() + 1);
    std::ofstream(part, std::ios::binary) << "left by an earlier attempt";
    cfg.merge_while_downloading = c.during;
    cfg.merge_space_reserve = c.reserve;
    cfg.merge_interval = std::chrono::milliseconds(5);
    ASSERT_TRUE(run().has_value());
    EXPECT_TRUE(read_text(part) == *data);  // no diff of 16 MiB texts on failure
    for (std::uint32_t j = 0; j < 16; ++j) EXPECT_FALSE(fs::exists(segment_path(part, j))) << j;
    const auto made = platform::link_status(part);
    ASSERT_TRUE(made.has_value());
    if (c.merged_after || unnamed_files) {
      EXPECT_EQ(made->ino == first->ino, c.merged_after);
    }
    fs::remove(part);
  }
}

// The volume runs short while the merge runs beside the workers: that road is left and its
// file dropped at once, and the merge after the download still gives the whole file.
TEST_F(Segmented, MergeLeftWhenTheVolumeRunsShort) {
  srv.set_fault("/f", {.throttle_bps = 4u << 20});
  std::atomic<int> asked{0};
  cfg.merge_interval = std::chrono::milliseconds(5);
  cfg.free_space = [&](const fs::path&) -> std::uint64_t {
    return ++asked <= 2 ? 1ull << 40 : 0;  // plenty at the start and the first look, then none
  };
  ASSERT_TRUE(run().has_value());
  EXPECT_LE(asked.load(), 3);             // the first look without room ended that road
  EXPECT_TRUE(read_text(part) == *data);  // no diff of 16 MiB texts on failure
  for (std::uint32_t j = 0; j < 16; ++j) EXPECT_FALSE(fs::exists(segment_path(part, j))) << j;
}

// A failed attempt on the merge-while-downloading road leaves what the merge after the
// download would: the segment files as fetched and the part file untouched (never one with
// holes that a single stream could resume from); the next attempt finishes from them.
TEST_F(Segmented, FailedAttemptLeavesSegmentFilesAndNoMergedPart) {
  auto plan = segment_plan(size);
  srv.set_fault("/f", {.throttle_bps = 4u << 20});
  srv.add_fault("/f", {.status = 404, .match_from = plan[3].first, .times = 1});
  cfg.merge_interval = std::chrono::milliseconds(5);
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().why, "HTTP 404");
  EXPECT_FALSE(fs::exists(part));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 15u);  // the segment files and nothing else
  for (std::uint32_t j = 0; j < 16; ++j) {
    if (j == 3) continue;
    EXPECT_TRUE(read_text(segment_path(part, j)) == data->substr(plan[j].first, plan[j].length()))
        << j;
  }
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(read_text(part) == *data);  // no diff of 16 MiB texts on failure
}
