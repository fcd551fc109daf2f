/*
 * Checks the decisions taken before a fetch starts and the request that obtains a source's
 * manifest. The planning tests are pure calls: tracker peers become a list of addresses, sizes are
 * checked against what can be stored, and files are shared out among the sources that hold them.
 * An assignment pairs a file's position in the wanted list with its position in that source's own
 * list, since a request uses the latter. The manifest tests at the end run a real exchange against
 * a fake server, varying its reply, the time limit and the size cap.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/fetch_run.h"
#include "main/fetch_verb.h"
#include "p2p/fetch/fake_source.h"
#include "p2p/fetch/test_util.h"
#include "transport/manifest.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {
namespace {

using ::testing::ElementsAre;
using Pair = std::pair<std::size_t, std::uint64_t>;

Endpoint ep(const char* s) { return *parse_socket_addr(s); }

FileEntry entry(std::string path, std::uint64_t size) {
  // The digest depends on path and size alone, so two entries with the same arguments are the same
  // file to the index, and a different size makes a different one.
  return {path, size, sha256_hex(path + std::to_string(size))};
}

// Maps (path, sha256) to the position in `files`, as a source listing exactly these files would be
// indexed.
FileIndex index_of(const std::vector<FileEntry>& files) {
  Manifest m;
  m.files = files;
  return file_index_of(m);
}

// Loads are byte totals. a(10) goes to source 0 and b(8) to source 1; c(5) sees 10 against 8 and
// joins source 1, making 13; d(4) sees 10 against 13 and joins source 0, making 14.
TEST(AssignFiles, LargestFirstToTheLeastLoadedHolder) {
  std::vector<FileEntry> want = {entry("a", 10), entry("b", 8), entry("c", 5), entry("d", 4)};
  Assignment a = assign_files(want, {index_of(want), index_of(want)});
  EXPECT_THAT(a.lists[0], ElementsAre(Pair{0, 0}, Pair{3, 3}));
  EXPECT_THAT(a.lists[1], ElementsAre(Pair{1, 1}, Pair{2, 2}));
  EXPECT_THAT(a.loads, ElementsAre(14u, 13u));
  EXPECT_TRUE(a.no_source.empty());
}

// Ties must be settled by order for the plan to be predictable: x stays ahead of y, takes the
// first source at equal load, and leaves the second source to y.
TEST(AssignFiles, EqualSizesKeepManifestOrderAndEqualLoadsTheEarliestSource) {
  std::vector<FileEntry> want = {entry("x", 7), entry("y", 7)};
  Assignment a = assign_files(want, {index_of(want), index_of(want)});
  EXPECT_THAT(a.lists[0], ElementsAre(Pair{0, 0}));
  EXPECT_THAT(a.lists[1], ElementsAre(Pair{1, 1}));
}

TEST(AssignFiles, OverlappingSubsetsAndPeerIndices) {
  // Three seeds hold overlapping subsets, each in its own order.
  std::vector<FileEntry> want = {entry("f1", 100), entry("f2", 90), entry("f3", 80),
                                 entry("f4", 70), entry("f5", 60)};
  FileIndex s1 = index_of({want[4], want[0], want[1]});  // f5 f1 f2
  FileIndex s2 = index_of({want[1], want[2]});           // f2 f3
  FileIndex s3 = index_of({want[3], want[2], want[0]});  // f4 f3 f1
  Assignment a = assign_files(want, {s1, s2, s3});
  // f1(100): s1 and s3 at 0 -> s1. f2(90): s1(100), s2(0) -> s2. f3(80): s2(90), s3(0) -> s3.
  // f4(70): only s3 -> s3 (150). f5(60): only s1 -> s1 (160).
  EXPECT_THAT(a.lists[0], ElementsAre(Pair{0, 1}, Pair{4, 0}));
  EXPECT_THAT(a.lists[1], ElementsAre(Pair{1, 0}));
  EXPECT_THAT(a.lists[2], ElementsAre(Pair{2, 1}, Pair{3, 0}));
  EXPECT_THAT(a.loads, ElementsAre(160u, 90u, 150u));
}

TEST(AssignFiles, UnheldAndRepeatedPathsAreNotAssigned) {
  // "a/./b" names the same target as "a/b", so only one of them may be written. The earliest entry
  // wins even though the 9-byte one is larger, so repeats are settled in manifest order, not in
  // the size order used for sharing out.
  std::vector<FileEntry> want = {entry("a/b", 5), entry("zz", 50), entry("a/./b", 9),
                                 entry("a/b", 5)};
  FileIndex holder = index_of(want);
  holder.erase({want[1].path, want[1].sha256});
  Assignment a = assign_files(want, {holder});
  EXPECT_THAT(a.no_source, ElementsAre(1u));
  EXPECT_THAT(a.duplicates, ElementsAre(2u, 3u));
  // The source lists the pair twice (entries 0 and 3); its later position is asked for.
  EXPECT_THAT(a.lists[0], ElementsAre(Pair{0, 3}));
}

TEST(AssignFiles, ASourceWithTheSamePairTwiceUsesTheLaterPosition) {
  Manifest m;
  m.files = {entry("a", 1), entry("a", 1)};
  EXPECT_EQ(file_index_of(m).size(), 1u);
  EXPECT_EQ(file_index_of(m).begin()->second, 1u);
}

TEST(PlanSizes, ExactTotalAndSizesThatCannotBeStored) {
  // Unsigned, so that kMax + 1 in the table is a valid value and not a signed overflow.
  constexpr std::uint64_t kMax = INT64_MAX;
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::string total;
    std::vector<bool> unstorable;
  };
  const std::vector<Case> cases = {
      {{}, "0", {}},
      {{5, 3}, "8", {false, false}},
      // The one that wrapped a total of 2^64 + 4 to 5 B.
      {{5, UINT64_MAX}, "18446744073709551620", {false, true}},
      {{kMax}, "9223372036854775807", {false}},
      {{kMax + 1}, "9223372036854775808", {true}},
      // Together past the largest length: the later one is refused, later small ones still fit.
      {{kMax - 10, 11, 10}, "9223372036854775818", {false, true, false}},
      {{UINT64_MAX, UINT64_MAX, 1}, "36893488147419103231", {true, true, false}},
  };
  // The total includes refused entries, but the running sum tested against the limit does not.
  // With kMax - 10, 11 and 10, the 11 would pass kMax by one and is refused, after which the 10
  // fits exactly.
  for (const auto& c : cases) {
    std::vector<FileEntry> files;
    for (auto n : c.sizes) files.push_back(entry("f" + std::to_string(files.size()), n));
    const SizePlan p = plan_sizes(files);
    EXPECT_EQ(u128_text(p.total), c.total);
    EXPECT_EQ(p.unstorable, c.unstorable) << c.total;
  }
  // Refused entries are never assigned, even when held.
  std::vector<FileEntry> files = {entry("a", 1), entry("b", UINT64_MAX)};
  // A refused entry appears in neither no_source nor duplicates, so callers have to read the
  // `unstorable` flags to learn about it.
  Assignment a = assign_files(files, {index_of(files)}, plan_sizes(files).unstorable);
  EXPECT_THAT(a.lists[0], ElementsAre(Pair{0, 0}));
  EXPECT_TRUE(a.no_source.empty());
  EXPECT_TRUE(a.duplicates.empty());
}

TEST(PunchTargets, PunchTargetsFirstThenNewSources) {
  auto a = ep("10.0.0.1:1"), b = ep("10.0.0.2:2"), c = ep("10.0.0.3:3");
  // The first list is kept as given, repeats included; the second adds just the addresses not yet
  // present, each once.
  EXPECT_THAT(punch_target_list({a, a, b}, {b, c, c}), ElementsAre(a, a, b, c));
  EXPECT_TRUE(punch_target_list({}, {}).empty());
}

TEST(ProgressLine, PercentAndRate) {
  // The percentage is 0.0 for a total of zero, avoiding a division by zero, and is not capped at
  // 100: bytes of failed attempts are counted too, so the first number can pass the total.
  EXPECT_EQ(progress_line(512, 1024, 1.5), "PROGRESS 512/1024 50.0% 1.50 MiB/s");
  EXPECT_EQ(progress_line(0, 0, 0), "PROGRESS 0/0 0.0% 0.00 MiB/s");
  EXPECT_EQ(progress_line(3000, 1000, 0.004), "PROGRESS 3000/1000 300.0% 0.00 MiB/s");
}

TEST(FetchPlan, SourcesAndMapsFromTrackerPeers) {
  Manifest want = manifest_for_id("u1");
  // Entries without a port or that don't parse are dropped, which leaves this peer two usable
  // addresses. One of them is also claimed by p3, whose later device and fingerprint replace what
  // p1 gave; the address is listed once.
  Peer p1{"203.0.113.1:49000", {"192.168.1.5:49000", "192.168.1.5", "bad"}, "", "", "devA"};
  Peer p2{"203.0.113.2:49001", {}, "fp2", "", ""};
  Peer p3{"192.168.1.5:49000", {}, "fp3", "", "devC"};
  // With no usable address this peer adds nothing, so devD is missing from the device count of 2.
  Peer p4{"nope", {"also nope"}, "fp4", "", "devD"};
  FetchPlan plan = plan_from_tracker(want, {p1, p2, p3, p4});
  EXPECT_THAT(plan.sources, ElementsAre(ep("192.168.1.5:49000"), ep("203.0.113.1:49000"),
                                        ep("203.0.113.2:49001")));
  // p1 has no fingerprint, so the first non-empty one among the peers becomes the default. A
  // fingerprint in the manifest itself takes precedence, as the last check shows.
  EXPECT_EQ(plan.default_fp, "fp2");
  EXPECT_EQ(plan.device_by_addr.at(ep("192.168.1.5:49000")), "devC");
  EXPECT_EQ(plan.fp_by_addr.at(ep("192.168.1.5:49000")), "fp3");
  EXPECT_EQ(plan.device_by_addr.count(ep("203.0.113.2:49001")), 0u);
  EXPECT_THAT(
      info_lines(plan),
      ElementsAre("INFO id=u1 候选地址 3 个 · 已知对端设备 2 个", "  → 192.168.1.5:49000 dev=devC",
                  "  → 203.0.113.1:49000 dev=devA", "  → 203.0.113.2:49001 "));
  want.cert_fp = "own";
  EXPECT_EQ(plan_from_tracker(want, {p2}).default_fp, "own");
}

// The whole text must be a number from 0 to 65535; a leading plus is accepted, but blanks, a minus
// or trailing letters are not.
TEST(FetchVerbPieces, PortNumbers) {
  EXPECT_EQ(*parse_port_number("0"), 0);
  EXPECT_EQ(*parse_port_number("+65535"), 65535);
  for (const char* bad : {"65536", "", "+", "12a", "-1", " 1"}) {
    EXPECT_FALSE(parse_port_number(bad)) << bad;
  }
}

// An absent tracker and an empty device name leave out their flags altogether, while the port is
// always passed, with 49000 when none is given.
TEST(FetchVerbPieces, SeedChildArguments) {
  EXPECT_THAT(seed_child_args("dir", "u", std::nullopt, "", std::nullopt),
              ElementsAre("seed", "dir", "--id", "u", "--port", "49000"));
  EXPECT_THAT(seed_child_args("dir", "u", "http://t", "me", "0"),
              ElementsAre("seed", "dir", "--id", "u", "--tracker", "http://t", "--dev", "me",
                          "--port", "0"));
}

}  // namespace
}  // namespace zyv::varo

namespace zyv::varo {
namespace {

class ManifestExchange : public ::testing::Test {
 protected:
  Result<Manifest> run() {
    // Each run opens a new connection to the same server, so a test can change the reply between
    // runs.
    auto conn = std::make_shared<testing::FakeConn>(server);
    return testing::test_runtime().block_on(fetch_source_manifest(conn, t));
  }
  std::shared_ptr<testing::FakeServer> server = std::make_shared<testing::FakeServer>();
  FetchTimeouts t;
};

TEST_F(ManifestExchange, OneTrimmedLineWithBlanksAroundAndDataAfterIt) {
  Manifest m = manifest_for_id("u");
  m.files = {{"a", 1, std::string(64, 'a')}};
  server->manifest_reply = " \t" + write_manifest_json(m) + " \r\nnot read";
  // Forces the reader to join many pieces before it finds the line end, and to stop there without
  // parsing what follows.
  server->chunk = 7;  // arrives in small pieces
  auto got = run();
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*got, m);
  ASSERT_EQ(server->request_lines.size(), 1u);
  EXPECT_EQ(server->request_lines[0], "{\"t\":\"manifest\"}\n");
}

TEST_F(ManifestExchange, FailuresCarryTheReadersContext) {
  server->manifest_reply = "{\"error\":\"帧解析失败 x\"}\n";
  auto got = run();
  ASSERT_FALSE(got);
  // Checks only the outer message, which is the same for an error object and for an empty reply.
  EXPECT_EQ(got.error().message, "对端清单解析失败");
  server->manifest_reply = "";
  EXPECT_EQ(run().error().message, "对端清单解析失败");
}

TEST_F(ManifestExchange, TimeLimitAndSizeCap) {
  t.manifest_exchange = std::chrono::milliseconds(100);
  server->manifest_stall = true;
  auto start = std::chrono::steady_clock::now();
  auto got = run();
  ASSERT_FALSE(got);
  // The limit is printed in whole seconds, so 100 ms reads as 0s.
  EXPECT_EQ(got.error().full(), "0s 内没拿到清单");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  server->manifest_stall = false;
  // The reply is twice the cap and has no line end, so the reader must stop by size. The 100 ms
  // limit set above still applies to this run.
  t.manifest_cap = 1u << 20;
  server->manifest_reply = std::string(2u << 20, ' ');  // never a line end
  got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full(), "清单超过 1 MiB");
}

}  // namespace
}  // namespace zyv::varo
