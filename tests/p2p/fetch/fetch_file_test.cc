/*
 * Checks the download path for one source: cutting a file into ranges, hashing the ranges as they
 * are written, and the worker that fetches, verifies and renames each file. The first tests call
 * the range and hash helpers directly. The worker tests load a fake server with data and a fault,
 * run the worker to its end, and compare the printed lines, the files on disk, the requests the
 * server recorded and the shared miss, upload and progress records. Connections made after a
 * reconnect use the same server, so its record covers all attempts. Bytes go to a part file beside
 * the target, which takes the target's name only once its SHA-256 matches.
 */
#include "main/fetch_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "p2p/fetch/fake_source.h"
#include "p2p/fetch/test_util.h"
#include "transport/manifest.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {
namespace {

using ::testing::ElementsAre;
using testing::FakeConn;
using testing::FakeFile;
using testing::FakeServer;
using testing::Fault;
using ::testing::HasSubstr;

// The table pins one segment per full 8 MiB, at least one for a non-empty file and at most four,
// with bound k at size * k / count rounded down. So 25165823 bytes, one short of 24 MiB, gives two
// segments split at 12582911, while 33554433 gives four and the odd byte falls in the last.
TEST(FileSegments, SplitsAtEightMiBSteps) {
  struct Case {
    std::uint64_t size;
    std::vector<Segment> want;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {{0, 1}}},
      {16777215, {{0, 16777215}}},
      {16777216, {{0, 8388608}, {8388608, 16777216}}},
      {25165823, {{0, 12582911}, {12582911, 25165823}}},
      {25165824, {{0, 8388608}, {8388608, 16777216}, {16777216, 25165824}}},
      {33554433, {{0, 8388608}, {8388608, 16777216}, {16777216, 25165824}, {25165824, 33554433}}},
      // Declared sizes near 2^64: the bounds are computed without wrapping.
      {UINT64_MAX,
       {{0, 4611686018427387903u},
        {4611686018427387903u, 9223372036854775807u},
        {9223372036854775807u, 13835058055282163711u},
        {13835058055282163711u, UINT64_MAX}}},
      {1ull << 40,
       {{0, 1ull << 38},
        {1ull << 38, 2ull << 38},
        {2ull << 38, 3ull << 38},
        {3ull << 38, 4ull << 38}}},
  };
  for (const auto& c : cases) EXPECT_EQ(file_segments(c.size), c.want) << c.size;
}

TEST(PartPath, SitsBesideTheTarget) {
  EXPECT_EQ(part_path_for("/u/a/b.bin"), std::filesystem::path("/u/a/b.bin.zyvpart"));
}

// The digest that follows the writes comes out right whatever order the writes arrive in,
// whichever of them come with their buffer, and however far the writers run ahead of it.
TEST(PrefixHasher, DigestOfThePartFileWhateverTheOrderOfTheWrites) {
  // Inside zyv::varo a plain testing:: finds the project's own helper namespace; GoogleTest's
  // names need the leading ::.
  testing::TempDir dir;
  const std::filesystem::path part = dir.path() / "f.zyvpart";
  const std::string data = testing::pattern_bytes((9u << 20) + 12345, 4);
  // The part file is complete before any hasher starts, and written() only reports a range as
  // stored. The hasher can therefore read back any bytes that reach it without a buffer.
  testing::write_file(part, data);
  // The bounds are deliberately uneven: cut into pieces of 300000 bytes, the first segment ends
  // with a piece of a single byte (3000000 to 3000001).
  const std::vector<Segment> segs = {{0, 3000001}, {3000001, 6500000}, {6500000, data.size()}};
  struct Write {
    std::size_t seg;
    std::uint64_t pos;
    std::size_t n;
  };
  // Every segment's writes, in order, in pieces of at most `piece` bytes.
  auto writes_of = [&](std::size_t k, std::size_t piece) {
    // Callers must keep `piece` at or below kRangeBuffer, since the loop further down copies each
    // whole piece into one buffer of that size.
    std::vector<Write> out;
    for (std::uint64_t at = segs[k].from; at < segs[k].to;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece, segs[k].to - at));
      out.push_back({k, at, n});
      at += n;
    }
    return out;
  };
  auto concat = [](std::vector<std::vector<Write>> parts) {
    std::vector<Write> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<Write> round_robin;
  {
    std::vector<std::vector<Write>> per = {writes_of(0, 300000), writes_of(1, 300000),
                                           writes_of(2, 300000)};
    // Takes one piece from each segment per round, skipping segments that have run out. The
    // segments yield 11, 12 and 10 pieces of 300000 bytes, so the limit must stay at 12 rounds or
    // more or some bytes would never be reported.
    for (std::size_t i = 0; i < 20; ++i)
      for (auto& p : per)
        if (i < p.size()) round_robin.push_back(p[i]);
  }
  struct Case {
    const char* name;
    std::vector<Write> writes;
    std::function<bool(std::size_t)> with_buffer;  // by the write's place in the list
    bool pause;                                    // let the hash catch up between writes
  };
  const std::vector<Case> cases = {
      {"in order",
       concat({writes_of(0, kRangeBuffer), writes_of(1, kRangeBuffer), writes_of(2, kRangeBuffer)}),
       [](std::size_t) { return true; }, true},
      {"far ahead of the hash",
       concat({writes_of(0, 100000), writes_of(1, 100000), writes_of(2, 100000)}),
       [](std::size_t) { return true; }, false},
      {"later segments first",
       concat({writes_of(2, kRangeBuffer), writes_of(1, 200000), writes_of(0, 333333)}),
       [](std::size_t) { return true; }, true},
      {"some without a buffer",
       concat({writes_of(0, 250000), writes_of(1, 250000), writes_of(2, 250000)}),
       [](std::size_t i) { return i % 3 != 1; }, true},
      {"round robin", round_robin, [](std::size_t i) { return i % 4 != 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh hasher and reports every byte of the file exactly once; within a
    // segment the writes keep rising order, only the interleaving of segments differs.
    PrefixHasher hasher(part, segs);
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      const Write& w = c.writes[i];
      RangeBuffer buf;
      if (c.with_buffer(i)) {
        buf.reset(new std::uint8_t[kRangeBuffer]);
        std::memcpy(buf.get(), data.data() + w.pos, w.n);
      }
      // The hasher gets a pointer to the buffer's owner, so it can move the buffer out and keep it
      // for later. A buffer still set after the call was not taken and stays the caller's to
      // recycle. Null means these bytes can only come from the part file.
      hasher.written(w.seg, w.pos, w.n, buf ? &buf : nullptr);
      if (buf) recycle_range_buffer(std::move(buf));  // not kept
      if (c.pause) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // Called once all segments are reported in full. The result must equal a plain SHA-256 of the
    // data in offset order, even where the last segment was reported first.
    auto digest = hasher.finish();
    ASSERT_TRUE(digest) << digest.error().full();
    EXPECT_EQ(*digest, sha256_hex(data));
  }
}

// Runs source_worker over a list of files against a FakeServer. A test adds files, may change
// limits or connections, calls run_worker, then inspects `shared`, `server` and the directory. The
// fixture holds its own references to the connections, so their state can still be read after the
// worker has let go of them.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_shared<FakeServer>();
    conn = std::make_shared<FakeConn>(server);
    source = *parse_socket_addr("127.0.0.1:4000");
    // Short limits keep the fault tests quick: a failing file goes through three attempts, and a
    // stalled one waits out this limit each time.
    t.read_stall = std::chrono::milliseconds(200);
    t.stream_open = std::chrono::milliseconds(200);
    t.retry_pause = std::chrono::milliseconds(1);
  }

  // Adds file `data` under `path` as the source's file number `peer`.
  void add(const std::string& path, const std::string& data, std::uint64_t peer,
           Fault fault = Fault::None) {
    // The entry's position in `files` and the source's own number `peer` are separate. Assignments
    // pair them as (position, peer), and the miss list reports positions.
    files.push_back({path, data.size(), sha256_hex(data)});
    server->set(peer, {data, fault});
  }

  // Runs the worker to completion on the test runtime and returns what it printed, one string per
  // line. `second` dials the optional extra connection; null means the worker has only `conn`.
  // Files must be added before the call.
  std::vector<std::string> run_worker(std::vector<std::pair<std::size_t, std::uint64_t>> assigned,
                                      Reconnect second = nullptr) {
    WorkerInput in;
    in.source = source;
    in.conn = conn;
    in.second = std::move(second);
    in.reconnect = [this]() -> asio::awaitable<Result<std::shared_ptr<PeerConn>>> {
      // Counted before the outcome is decided, so failed tries are included. A successful one
      // opens a new connection to the same server, keeping its files, faults and request record.
      ++reconnects;
      if (!reconnect_ok) co_return fail("127.0.0.1:4000: 超时");
      auto fresh = std::make_shared<FakeConn>(server);
      latest = fresh;
      co_return std::shared_ptr<PeerConn>(fresh);
    };
    in.assigned = std::move(assigned);
    in.files = files;
    in.folder = dir.path();
    in.shared = shared;
    in.timeouts = t;
    // Capture has to begin before the worker starts, or its first lines would go to the real
    // stdout.
    testing::CaptureStdout cap;
    (void)testing::test_runtime().block_on([&]() -> asio::awaitable<Result<void>> {
      // The coroutine reaches `in` through the closure's reference. That holds because block_on
      // does not return before the coroutine ends, so both the closure and `in` outlive it.
      co_await source_worker(std::move(in));
      co_return Result<void>{};
    }());
    return cap.lines();
  }

  testing::TempDir dir;
  std::shared_ptr<FakeServer> server;
  std::shared_ptr<FakeConn> conn;
  // The most recent connection made by a reconnect; stays null while none has succeeded.
  std::shared_ptr<FakeConn> latest;
  Endpoint source;
  std::vector<FileEntry> files;
  // Collects the worker's results: bytes counted for progress, uploads credited to sources, and
  // positions of files that were not obtained.
  std::shared_ptr<FetchShared> shared = std::make_shared<FetchShared>();
  FetchTimeouts t;
  int reconnects = 0;
  bool reconnect_ok = true;
};

// The plain successful case. Position 0 in the list is number 5 at the source, and the recorded
// frame must carry the 5. The file is small enough for one request covering 0 to 300000, and its
// bytes are credited to the source once.
TEST_F(WorkerTest, FetchesVerifiesAndRenames) {
  std::string a = testing::pattern_bytes(300000, 1);
  add("models/a/b.bin", a, 5);
  auto lines = run_worker({{0, 5}});
  EXPECT_THAT(lines, ElementsAre("FETCH [127.0.0.1:4000] models/a/b.bin 300000 B",
                                 "GOT [127.0.0.1:4000] models/a/b.bin 300000 B ok"));
  EXPECT_TRUE(testing::read_file(dir.path() / "models/a/b.bin") == a);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "models/a/b.bin.zyvpart"));
  EXPECT_EQ(shared->progress_bytes->load(), 300000u);
  auto up = shared->uploaded_snapshot();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].second, 300000u);
  EXPECT_TRUE(shared->miss_snapshot().empty());
  ASSERT_EQ(server->frames.size(), 1u);
  EXPECT_EQ(server->frames[0], (Frame{"file", 5, 0, 300000}));
}

// A size of zero has no segments, so there is nothing to ask for, yet the worker must still create
// the file and report it as obtained.
TEST_F(WorkerTest, EmptyFileNeedsNoRequest) {
  add("empty.txt", "", 0);
  auto lines = run_worker({{0, 0}});
  EXPECT_THAT(lines, ElementsAre("FETCH [127.0.0.1:4000] empty.txt 0 B",
                                 "GOT [127.0.0.1:4000] empty.txt 0 B ok"));
  EXPECT_EQ(server->requests(), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "empty.txt"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "empty.txt"), 0u);
}

// A file already on disk with the right digest counts towards progress, so the total can still be
// reached, but not as an upload, because the source sent nothing.
TEST_F(WorkerTest, IntactFileIsSkippedAndCounted) {
  std::string a = testing::pattern_bytes(1234);
  add("a.bin", a, 0);
  testing::write_file(dir.path() / "a.bin", a);
  auto lines = run_worker({{0, 0}});
  EXPECT_THAT(lines, ElementsAre("SKIP [127.0.0.1:4000] a.bin (已存在且校验通过)"));
  EXPECT_EQ(server->requests(), 0u);
  EXPECT_EQ(shared->progress_bytes->load(), 1234u);
  EXPECT_TRUE(shared->uploaded_snapshot().empty());
  EXPECT_TRUE(shared->miss_snapshot().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.bin.zyvpart"));
}

TEST_F(WorkerTest, DifferentContentAndStalePartFileAreReplaced) {
  std::string a = testing::pattern_bytes(5000, 3);
  add("a.bin", a, 0);
  testing::write_file(dir.path() / "a.bin", "old content");
  // The leftover is longer than the new file (9000 against 5000 bytes). If it were not cut or
  // replaced, 4000 old bytes would remain at the end and spoil the result.
  testing::write_file(dir.path() / "a.bin.zyvpart", std::string(9000, 'Z'));
  auto lines = run_worker({{0, 0}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "GOT [127.0.0.1:4000] a.bin 5000 B ok");
  EXPECT_TRUE(testing::read_file(dir.path() / "a.bin") == a);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.bin.zyvpart"));
}

// Three attempts with a reconnect between them, so two reconnects and none after the last failure.
// The file already under the target name must survive, because only verified bytes may replace it.
TEST_F(WorkerTest, WrongBytesAreNeverRenamedIntoPlace) {
  std::string a = testing::pattern_bytes(5000, 4);
  add("a.bin", a, 0, Fault::WrongBytes);
  testing::write_file(dir.path() / "a.bin", "keep me");
  auto lines = run_worker({{0, 0}});
  EXPECT_THAT(
      lines,
      ElementsAre(
          "FETCH [127.0.0.1:4000] a.bin 5000 B",
          "RETRY [127.0.0.1:4000] a.bin 第 1 次失败: a.bin sha256 校验失败（收到的是坏数据）",
          "RECONNECT [127.0.0.1:4000] ok (第 2 次)",
          "RETRY [127.0.0.1:4000] a.bin 第 2 次失败: a.bin sha256 校验失败（收到的是坏数据）",
          "RECONNECT [127.0.0.1:4000] ok (第 3 次)",
          "RETRY [127.0.0.1:4000] a.bin 第 3 次失败: a.bin sha256 校验失败（收到的是坏数据）",
          "MISS [127.0.0.1:4000] a.bin（转 HTTP 补）"));
  EXPECT_EQ(testing::read_file(dir.path() / "a.bin"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.bin.zyvpart"));
  // A position in `files`, not the source's number.
  EXPECT_THAT(shared->miss_snapshot(), ElementsAre(0u));
  EXPECT_TRUE(shared->uploaded_snapshot().empty());
  // Every attempt counted its bytes.
  EXPECT_EQ(shared->progress_bytes->load(), 15000u);
}

// Digests are compared as text with lower-case hex, so the right bytes still fail against an
// upper-case manifest entry and use up all three attempts.
TEST_F(WorkerTest, UpperCaseDigestNeverMatches) {
  std::string a = testing::pattern_bytes(100);
  add("a.bin", a, 0);
  for (auto& c : files[0].sha256) c = static_cast<char>(std::toupper(c));
  auto lines = run_worker({{0, 0}});
  EXPECT_EQ(lines.back(), "MISS [127.0.0.1:4000] a.bin（转 HTTP 补）");
  EXPECT_EQ(server->requests(), 3u);
}

// A failed reconnect does not use up or end the attempts: the worker goes on with the connection
// it has. The seven lines are FETCH, three RETRY, two failed RECONNECT and MISS.
TEST_F(WorkerTest, FailedReconnectKeepsTheOldConnection) {
  add("a.bin", testing::pattern_bytes(1000), 0, Fault::Short);
  reconnect_ok = false;
  auto lines = run_worker({{0, 0}});
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], "RETRY [127.0.0.1:4000] a.bin 第 1 次失败: 段 0..1000 只收到 0 B");
  EXPECT_EQ(lines[2], "RECONNECT [127.0.0.1:4000] 失败: 127.0.0.1:4000: 超时");
  EXPECT_EQ(server->requests(), 3u);  // all three on the first connection
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.bin.zyvpart"));
}

TEST_F(WorkerTest, StallingSegmentRemovesThePartFile) {
  add("a.bin", testing::pattern_bytes(1000), 0, Fault::Stall);
  auto lines = run_worker({{0, 0}});
  // The 30s is fixed wording in the message; the limit in force here is the 200 ms from SetUp.
  EXPECT_EQ(lines[1],
            "RETRY [127.0.0.1:4000] a.bin 第 1 次失败: 段 0..1000 停滞 30s（数据面不通）");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.bin.zyvpart"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.bin"));
}

// The replacement connection stays in use for the rest of the list. bad.bin causes two reconnects,
// good.bin adds none, and both the first and the newest connection end up closed.
TEST_F(WorkerTest, ReconnectServesTheFollowingFiles) {
  add("bad.bin", testing::pattern_bytes(100, 1), 0, Fault::WrongBytes);
  add("good.bin", testing::pattern_bytes(100, 2), 1);
  auto lines = run_worker({{0, 0}, {1, 1}});
  EXPECT_EQ(lines.back(), "GOT [127.0.0.1:4000] good.bin 100 B ok");
  EXPECT_EQ(reconnects, 2);
  EXPECT_TRUE(conn->is_closed());
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->is_closed());  // released when the list was done
}

// A path with a `..` component is turned down before any FETCH line and goes straight to the miss
// list; the worker then continues with the next file.
TEST_F(WorkerTest, RefusedPathIsMissingWithoutALine) {
  add("a/../b", "x", 0);
  add("ok.bin", "y", 1);
  auto lines = run_worker({{0, 0}, {1, 1}});
  EXPECT_THAT(lines, ElementsAre("FETCH [127.0.0.1:4000] ok.bin 1 B",
                                 "GOT [127.0.0.1:4000] ok.bin 1 B ok"));
  EXPECT_THAT(shared->miss_snapshot(), ElementsAre(0u));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "b"));
}

TEST_F(WorkerTest, SizeTheFileSystemRefusesIsMissingWithoutARequest) {
  // 1 PiB: beyond what ext4 and most file systems allow for one file.
  const std::uint64_t huge = std::uint64_t{1} << 50;
  {
    const auto probe = dir.path() / "probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Asks the file system itself by growing an empty file to 1 PiB, which needs no disk space
    // where sparse files are supported. Where this succeeds the refusal can't be provoked, so the
    // test is skipped.
    const bool fits = ::ftruncate(fd, static_cast<off_t>(huge)) == 0;
    ::close(fd);
    std::filesystem::remove(probe);
    if (fits) GTEST_SKIP() << "this file system stores a file of 1 PiB";
  }
  add("ok.bin", "y", 1);
  files.push_back({"huge.bin", huge, std::string(64, 'a')});
  files.push_back({"past.bin", UINT64_MAX, std::string(64, 'b')});
  server->set(0, {"never asked for", Fault::None});
  // The two oversized entries come first, to show that refusing them does not stop the list. Both
  // name source number 0, which has data ready, so a mistaken request would show up in the request
  // count.
  auto lines = run_worker({{1, 0}, {2, 0}, {0, 1}});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(
                            "WARN [127.0.0.1:4000] huge.bin 的大小 1125899906842624 B 存不下: "));
  EXPECT_THAT(lines[0], ::testing::EndsWith("（不请求，转 HTTP）"));
  EXPECT_THAT(lines[1],
              ::testing::StartsWith(
                  "WARN [127.0.0.1:4000] past.bin 的大小 18446744073709551615 B 存不下: "));
  EXPECT_EQ(lines[3], "GOT [127.0.0.1:4000] ok.bin 1 B ok");
  EXPECT_EQ(server->requests(), 1u);  // only ok.bin
  // A refused size is not a failed transfer: it is neither retried nor a reason to reconnect.
  EXPECT_EQ(reconnects, 0);
  EXPECT_THAT(shared->miss_snapshot(), ElementsAre(1u, 2u));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "huge.bin.zyvpart"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "past.bin.zyvpart"));
}

// Two at a time, in the file's order: the digest follows the first of them as it arrives, so
// only the segment beside the last one is left to hash from the file at the end.
TEST_F(WorkerTest, LargeFileTravelsInFourSegmentsTwoAtATime) {
  const std::size_t n = (32u << 20) + 1;
  std::string a = testing::pattern_bytes(n, 9);
  add("big.bin", a, 2);
  server->chunk = 256 * 1024;
  // The pause stretches each segment of about 32 pieces, so the two running transfers overlap long
  // enough for max_open_seen to record both.
  server->piece_pause = std::chrono::milliseconds(5);
  auto lines = run_worker({{0, 2}});
  EXPECT_EQ(lines.back(), "GOT [127.0.0.1:4000] big.bin 33554433 B ok");
  ASSERT_EQ(server->frames.size(), 4u);
  EXPECT_EQ(server->max_open_seen, 2u);
  // The first two requests must be the segments starting at 0 and 8388608. Either may arrive
  // first, hence the maximum here and the sort before the full list is compared.
  EXPECT_LT(std::max(server->frames[0].from, server->frames[1].from), 16777216u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& f : server->frames) ranges.emplace_back(f.from, f.to);
  std::sort(ranges.begin(), ranges.end());
  EXPECT_THAT(ranges, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{0, 8388608},
                                  std::pair<std::uint64_t, std::uint64_t>{8388608, 16777216},
                                  std::pair<std::uint64_t, std::uint64_t>{16777216, 25165824},
                                  std::pair<std::uint64_t, std::uint64_t>{25165824, 33554433}));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 32 MiB strings on a mismatch.
  EXPECT_TRUE(testing::read_file(dir.path() / "big.bin") == a);
}

// Large files are hashed while their segments arrive, small ones after: both catch bad bytes
// and keep the good ones.
TEST_F(WorkerTest, TheHashFollowingTheSegmentsCatchesWrongBytesAndPassesGoodOnes) {
  const std::size_t n = (20u << 20) + 3;  // three segments
  add("bad.bin", testing::pattern_bytes(n, 6), 0, Fault::WrongBytes);
  add("good.bin", testing::pattern_bytes(n, 7), 1);
  add("one.bin", testing::pattern_bytes(3u << 20, 8), 2);  // one segment, still followed
  server->chunk = 256 * 1024;
  // bad.bin goes first and uses up its three attempts, so good.bin and one.bin also show that
  // nothing of the failed digest carries over into later files.
  auto lines = run_worker({{0, 0}, {1, 1}, {2, 2}});
  EXPECT_THAT(lines, ::testing::Contains("RETRY [127.0.0.1:4000] bad.bin 第 3 次失败: bad.bin "
                                         "sha256 校验失败（收到的是坏数据）"));
  EXPECT_THAT(lines, ::testing::Contains("GOT [127.0.0.1:4000] good.bin 20971523 B ok"));
  EXPECT_THAT(lines, ::testing::Contains("GOT [127.0.0.1:4000] one.bin 3145728 B ok"));
  EXPECT_THAT(shared->miss_snapshot(), ElementsAre(0u));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad.bin.zyvpart"));
  EXPECT_TRUE(testing::read_file(dir.path() / "good.bin") == testing::pattern_bytes(n, 7));
}

// A file of several segments sends every other segment over a second connection to the
// source, dialled quietly; one that fails, or comes too late, leaves the file to the first.
TEST_F(WorkerTest, ASecondConnectionCarriesEveryOtherSegmentOrIsLeftOut) {
  // One byte over 32 MiB gives four segments. With the second connection up, each connection opens
  // two streams.
  const std::size_t n = (32u << 20) + 1;  // four segments
  const std::string a = testing::pattern_bytes(n, 12);
  enum class Dial { Up, Closed, TooLate };
  struct Case {
    const char* name;
    Dial dial;
    int first_streams, second_streams;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"up",
       Dial::Up,
       2,
       2,
       {"FETCH [127.0.0.1:4000] big.bin 33554433 B", "GOT [127.0.0.1:4000] big.bin 33554433 B ok"}},
      {"closed",  // the first connection's lane stops after its first segment
       Dial::Closed,
       1,
       0,
       {"FETCH [127.0.0.1:4000] big.bin 33554433 B",
        "RETRY [127.0.0.1:4000] big.bin 第 1 次失败: 连接已关闭",
        "RECONNECT [127.0.0.1:4000] ok (第 2 次)", "GOT [127.0.0.1:4000] big.bin 33554433 B ok"}},
      {"too late",
       Dial::TooLate,
       4,
       0,
       {"FETCH [127.0.0.1:4000] big.bin 33554433 B", "GOT [127.0.0.1:4000] big.bin 33554433 B ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts afresh: the list is emptied so that big.bin is position 0 again, and the
    // file from the previous case is removed, as an intact copy would only be skipped.
    files.clear();
    std::filesystem::remove(dir.path() / "big.bin");
    add("big.bin", a, 2);
    // A new first connection per case, because the worker closes the one it was given and opened()
    // must count this case's streams only.
    conn = std::make_shared<FakeConn>(server);
    auto second = std::make_shared<FakeConn>(server);
    if (c.dial == Dial::Closed) second->close();
    // The late dial takes 300 ms against a wait of 10 ms, so the worker has gone on alone by the
    // time it completes.
    t.second_connection_wait = std::chrono::milliseconds(c.dial == Dial::TooLate ? 10 : 2000);
    int dials = 0;
    auto lines =
        run_worker({{0, 2}}, [&, second]() -> asio::awaitable<Result<std::shared_ptr<PeerConn>>> {
          ++dials;
          if (c.dial == Dial::TooLate) {
            auto pause = sleep_for(std::chrono::milliseconds(300));
            co_await std::move(pause);
          }
          co_return std::shared_ptr<PeerConn>(second);
        });
    EXPECT_EQ(lines, c.lines);
    // Also holds in the closed case, which has a second attempt: after a failure the second
    // connection is not dialled again.
    EXPECT_EQ(dials, 1);
    // Counts the first connection only. In the closed case the retry runs over the connection made
    // by the reconnect, so just one stream is seen here.
    EXPECT_EQ(conn->opened(), c.first_streams);
    EXPECT_EQ(second->opened(), c.second_streams);
    // The worker lets it go at the end or when it failed; one that came too late, once it is up.
    for (int i = 0; i < 200 && !second->is_closed(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(second->is_closed());
    EXPECT_TRUE(testing::read_file(dir.path() / "big.bin") == a);
  }
}

TEST_F(WorkerTest, OneFailingSegmentFailsTheAttempt) {
  const std::size_t n = 16u << 20;
  add("two.bin", testing::pattern_bytes(n, 5), 0, Fault::Short);
  // Makes the fault send 1000 bytes before ending the stream; without this setting it delivers
  // none.
  server->files[0].short_after = 1000;
  auto lines = run_worker({{0, 0}});
  // 16 MiB travels as two segments and either may be the first to fail, so only the part of the
  // message that doesn't name the range is matched.
  EXPECT_THAT(lines[1], HasSubstr("只收到 1000 B"));
  EXPECT_EQ(lines.back(), "MISS [127.0.0.1:4000] two.bin（转 HTTP 补）");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "two.bin.zyvpart"));
}

}  // namespace
}  // namespace zyv::varo
