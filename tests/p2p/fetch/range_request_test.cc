/*
 * Runs fetch_range on the test runtime against a fake server and checks that bytes `from`..`to` of
 * file `i` land at the same offsets of a part file. A typical test sets the reply, or a fault in
 * it, for one index and calls run(), which blocks until the request has ended. It then looks at
 * the result or its error text, the bytes on disk and the byte counter. The part file has to exist
 * before run(), so SetUp makes one of 1000 zero bytes.
 */
#include "transport/range_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "p2p/fetch/fake_source.h"
#include "p2p/fetch/test_util.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {
namespace {

using testing::FakeConn;
using testing::FakeFile;
using testing::FakeServer;
using testing::Fault;

class RangeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_shared<FakeServer>();
    conn = std::make_shared<FakeConn>(server);
    part = dir.path() / "f.bin.zyvpart";
    make_part(1000);
    // Both limits are cut to 100 ms so that tests which wait for one to run out end quickly. The
    // expected error texts still say 30s and 10s: they do not follow these values.
    t.read_stall = std::chrono::milliseconds(100);
    t.stream_open = std::chrono::milliseconds(100);
  }
  // Starts the part file anew: O_TRUNC drops what an earlier case wrote and ftruncate fills it
  // with `n` zero bytes. A failed ASSERT leaves only this function, so a test body that calls it
  // carries on.
  void make_part(std::size_t n) {
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(n)), 0);
    ::close(fd);
  }
  Result<void> run(std::uint64_t i, std::uint64_t from, std::uint64_t to) {
    return testing::test_runtime().block_on(fetch_range(conn, i, from, to, part, counter, t));
  }

  testing::TempDir dir;
  std::shared_ptr<FakeServer> server;
  std::shared_ptr<FakeConn> conn;
  std::filesystem::path part;
  std::shared_ptr<std::atomic<std::uint64_t>> counter =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  FetchTimeouts t;
};

TEST(RangeRequestLine, ExactBytes) {
  EXPECT_EQ(file_request_line(3, 0, 17), "{\"t\":\"file\",\"i\":3,\"from\":0,\"to\":17}\n");
  // 2^64 - 1, the largest offset the type holds, must come out as plain digits without sign or
  // exponent.
  EXPECT_EQ(file_request_line(0, 18446744073709551615ull, 18446744073709551615ull),
            "{\"t\":\"file\",\"i\":0,\"from\":18446744073709551615,\"to\":18446744073709551615}\n");
}

TEST_F(RangeRequestTest, WholeRangeLandsAtItsOffsets) {
  std::string data = testing::pattern_bytes(1000);
  server->set(0, {data});
  ASSERT_TRUE(run(0, 200, 700));
  std::string got = testing::read_file(part);
  // `to` is exclusive: 200..700 is 500 bytes, at offsets 200 to 699.
  EXPECT_EQ(got.substr(200, 500), data.substr(200, 500));
  EXPECT_EQ(got.substr(0, 200), std::string(200, '\0'));  // untouched
  EXPECT_EQ(counter->load(), 500u);
  ASSERT_EQ(server->request_lines.size(), 1u);
  EXPECT_EQ(server->request_lines[0], file_request_line(0, 200, 700));
}

TEST_F(RangeRequestTest, EmptyRangeSendsTheLineAndReadsNothing) {
  // The reply stalls, so success shows that no read was waited for: a wait would end in the stall
  // error after 100 ms.
  server->set(0, {testing::pattern_bytes(10), Fault::Stall});
  ASSERT_TRUE(run(0, 5, 5));
  EXPECT_EQ(server->requests(), 1u);
  EXPECT_EQ(counter->load(), 0u);
}

TEST_F(RangeRequestTest, BytesBeyondTheRangeAreDropped) {
  std::string data = testing::pattern_bytes(1000);
  server->set(0, {data, Fault::Extra});
  ASSERT_TRUE(run(0, 0, 1000));
  // Comparing the whole file also shows that the surplus did not lengthen it past 1000 bytes.
  EXPECT_EQ(testing::read_file(part), data);
  EXPECT_EQ(counter->load(), 1000u);
}

TEST_F(RangeRequestTest, ShortRepliesNameTheSegmentAndKeepWhatArrived) {
  struct Case {
    FakeFile file;
    std::uint64_t from, to;
    std::string want;
    std::uint64_t counted;
  };
  std::string data = testing::pattern_bytes(1000);
  std::vector<Case> cases = {
      {{data, Fault::Short, 100}, 0, 1000, "段 0..1000 只收到 100 B", 100},
      {{data, Fault::Short, 0}, 0, 1000, "段 0..1000 只收到 0 B", 0},
      {{data, Fault::Text, 0, "bad index"}, 10, 1000, "段 10..1000 只收到 9 B", 9},
  };
  for (const auto& c : cases) {
    // The counter adds up over requests, so each case resets it.
    counter->store(0);
    make_part(1000);
    server->set(0, c.file);
    auto r = run(0, c.from, c.to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.want);
    EXPECT_EQ(counter->load(), c.counted);
  }
  // The text of a "bad index" reply is data like any other: it sits at `from`.
  EXPECT_EQ(testing::read_file(part).substr(10, 9), "bad index");
}

TEST_F(RangeRequestTest, ASilentServerStalls) {
  server->set(0, {testing::pattern_bytes(1000), Fault::Stall});
  auto r = run(0, 0, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "段 0..1000 停滞 30s（数据面不通）");
}

TEST_F(RangeRequestTest, AClosedConnectionFailsAtOnceWithItsError) {
  conn->close();
  auto start = std::chrono::steady_clock::now();
  auto r = run(0, 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "连接已关闭");
  // 80 ms is below both 100 ms limits, so an error that came only from a timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
}

TEST_F(RangeRequestTest, WaitsForAFreeStreamThenGivesUp) {
  server->stream_limit = 0;
  auto r = run(0, 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "10s 内没能开出新的双向流");
}

TEST_F(RangeRequestTest, AMissingPartFileIsTheSystemsError) {
  server->set(0, {testing::pattern_bytes(10)});
  // ENOENT can only come back if fetch_range opens the part file without creating it.
  std::filesystem::remove(part);
  auto r = run(0, 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), std::strerror(ENOENT));
}

// Large segments are written on a thread of their own; a failed write still ends the request
// with the system's error, ahead of whatever the stream did after it, and counts nothing.
TEST_F(RangeRequestTest, AFailedWriteIsTheSystemsErrorOnEitherRoad) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    std::size_t size;
    Fault fault;
    std::uint64_t short_at;
  };
  const std::vector<Case> cases = {
      {1000, Fault::None, 0},              // written in place
      {3u << 20, Fault::None, 0},          // handed to the writer
      {3u << 20, Fault::Short, 2u << 20},  // the reply ends short after the failed writes
  };
  // /dev/full can be opened but fails writes with ENOSPC, so the error arises at the write and not
  // at the open.
  part = "/dev/full";
  for (const auto& c : cases) {
    counter->store(0);
    server->set(0, {testing::pattern_bytes(c.size), c.fault, c.short_at});
    auto r = run(0, 0, c.size);
    ASSERT_FALSE(r) << c.size;
    EXPECT_EQ(r.error().full(), std::strerror(ENOSPC)) << c.size;
    EXPECT_EQ(counter->load(), 0u) << c.size;
  }
}

TEST_F(RangeRequestTest, TwoParallelHalvesRebuildTheFile) {
  const std::size_t n = 10u << 20;
  std::string data = testing::pattern_bytes(n, 7);
  server->set(4, {data});
  make_part(n);
  // The halves meet at 5 MiB and add to one counter. `&&` waits for both; a failed Result is a
  // value, not an exception, so it does not cancel the other half. The coroutine reads its
  // captures through `both`, which must live until block_on returns.
  auto both = [&]() -> asio::awaitable<Result<void>> {
    using namespace asio::experimental::awaitable_operators;
    auto both_job = fetch_range(conn, 4, 0, n / 2, part, counter, t) &&
                    fetch_range(conn, 4, n / 2, n, part, counter, t);
    auto [ra, rb] = co_await std::move(both_job);
    if (!ra) co_return ra;
    co_return rb;
  };
  ASSERT_TRUE(testing::test_runtime().block_on(both()));
  EXPECT_TRUE(testing::read_file(part) == data);
  EXPECT_EQ(counter->load(), n);
}

}  // namespace
}  // namespace zyv::varo
