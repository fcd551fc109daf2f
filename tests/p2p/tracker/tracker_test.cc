// The tracker client against the fake tracker: exact request bytes, replies and fault modes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "doubles/tracker/fake_tracker.h"
#include "tracker/tracker.h"

namespace zyv::varo {
namespace {

using test::FakeTracker;
using Fault = FakeTracker::Fault;
using namespace std::chrono_literals;

// Short, so that tests which run into the timeout stay quick.
const TrackerTimeouts kFast{400ms};

// GoogleTest builds a new fixture for each test, so request logs, canned replies and faults don't
// carry over between tests.
class Tracker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables from the developer's shell would redirect the requests, and the debug
    // variable would add output to stderr. The environment belongs to the whole process, so tests
    // that set one unset it again.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                          "all_proxy", "NO_PROXY", "no_proxy", "ZYVUDPX_DEBUG"}) {
      ::unsetenv(v);
    }
  }

  // A valid baseline record that tests alter as needed. The certificate fingerprint is left unset
  // and therefore goes out as an empty string.
  AnnounceArgs args(std::string base) {
    AnnounceArgs a;
    a.tracker = std::move(base);
    a.manifest.name = "模型";
    a.manifest.id = "unit-1";
    a.manifest.total = 3;
    a.manifest.files = {{"a/b.txt", 3, std::string(64, 'f')}};
    a.port = 49000;
    a.pub_addr = "203.0.113.7:50312";
    a.dev = "dev-1";
    a.nat = "cone";
    a.complete = true;
    return a;
  }

  FakeTracker fake;
};

TEST_F(Tracker, AnnounceSendsExactlyTheRecord) {
  auto r = announce_blocking(args(fake.base()), kFast);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->you.empty());
  auto reqs = fake.requests_to("/announce");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/announce");
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("Accept"), "*/*");
  // HTTP client libraries often add these headers by themselves, so their absence is checked
  // explicitly.
  EXPECT_FALSE(q.has_header("User-Agent"));
  EXPECT_FALSE(q.has_header("Expect"));
  // The body is compared as a prefix and a suffix because the priv_ip list between them depends on
  // the adapters of the machine running the test.
  const std::string prefix =
      R"({"id":"unit-1","name":"模型","total":3,"port":49000,"cert_fp":"","files":[{"path":"a/b.txt","size":3,"sha256":")" +
      std::string(64, 'f') + R"("}],"priv_ip":[)";
  EXPECT_TRUE(q.body.starts_with(prefix)) << q.body;
  EXPECT_TRUE(q.body.ends_with(
      R"(],"pub_addr":"203.0.113.7:50312","dev":"dev-1","complete":true,"nat":"cone"})"))
      << q.body;

  // A second node sees the first as a peer, and the unit's manifest is served by id.
  auto second = args(fake.base());
  // The device id stays the same and the port differs. The second announce sees one peer, and the
  // manifest reply then lists both.
  second.port = 49001;
  second.complete = false;
  auto r2 = announce_blocking(second, kFast);
  ASSERT_TRUE(r2);
  ASSERT_EQ(r2->peers.size(), 1u);
  EXPECT_EQ(r2->peers[0].dev, "dev-1");
  auto m = fetch_tracker_manifest_blocking(fake.base(), "unit-1", kFast);
  ASSERT_TRUE(m) << m.error().full();
  ASSERT_TRUE(m->manifest);
  EXPECT_EQ(m->manifest->files.size(), 1u);
  EXPECT_EQ(m->peers.size(), 2u);
}

TEST_F(Tracker, BaseSlashesTrimmed) {
  // Zero, one and three trailing slashes must all produce the same request target.
  for (const std::string suffix : {"", "/", "///"}) {
    ASSERT_TRUE(announce_blocking(args(fake.base() + suffix), kFast));
  }
  for (const auto& q : fake.requests()) EXPECT_EQ(q.target, "/announce");
  EXPECT_EQ(trim_tracker_base("http://h///"), "http://h");
}

TEST_F(Tracker, ManifestIdPercentEncoded) {
  // An unescaped '&' would end the id parameter early. The base's trailing slash is there to show
  // that trimming applies to this call too.
  auto r = fetch_tracker_manifest_blocking(fake.base() + "/", "a b&c", kFast);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tracker 说没有这个种: 没有这个 id");
  auto reqs = fake.requests_to("/manifest");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/manifest?id=a%20b%26c");
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_FALSE(reqs[0].has_header("Content-Type"));
  // Letters, digits and "-._~" pass through, '/' becomes %2F, and a non-ASCII character is escaped
  // byte by byte: one Chinese character gives three escapes.
  EXPECT_EQ(percent_encode_query_value("Az09-._~/模"), "Az09-._~%2F%E6%A8%A1");
}

TEST_F(Tracker, RepliesJudgedByOkNotStatus) {
  // A 500 whose body says ok succeeds, while the 200 replies below fail without it.
  fake.set_reply("/announce", 500, R"({"ok":true,"you":"x"})");
  auto ok = announce_blocking(args(fake.base()), kFast);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->you, "x");
  // A missing ok counts as false, and a missing error text leaves the message ending right after
  // its colon.
  for (const char* body : {"{}", R"({"ok":false})"}) {
    fake.set_reply("/announce", 200, body);
    auto r = announce_blocking(args(fake.base()), kFast);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "tracker 拒绝: ");
    EXPECT_TRUE(r.error().causes.empty());
  }
  fake.set_reply("/announce", 200, R"({"ok":false,"error":"满了"})");
  EXPECT_EQ(announce_blocking(args(fake.base()), kFast).error().message, "tracker 拒绝: 满了");
  // A null manifest under ok is a successful answer without a manifest, which callers must tell
  // apart from a refusal.
  fake.set_reply("/manifest", 200, R"({"ok":true,"manifest":null,"peers":[]})");
  auto none = fetch_tracker_manifest_blocking(fake.base(), "x", kFast);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->manifest);
}

TEST_F(Tracker, FaultModes) {
  struct Case {
    Fault fault;
    const char* announce_msg;  // outermost message of announce and fetch_tracker_manifest
  };
  // A tracker that never answers is reported as unreachable. Once headers have arrived, a stalled
  // body is reported like any other body that is not JSON.
  const std::vector<Case> cases = {
      {Fault::Hang, "连不上 tracker "},
      {Fault::StallAfterHeaders, "tracker 返回不是 JSON"},
      {Fault::Status500, "tracker 返回不是 JSON"},
      {Fault::Html, "tracker 返回不是 JSON"},
      {Fault::Empty, "tracker 返回不是 JSON"},
  };
  for (const auto& c : cases) {
    fake.set_fault(c.fault);
    const auto t0 = std::chrono::steady_clock::now();
    auto a = announce_blocking(args(fake.base()), kFast);
    auto m = fetch_tracker_manifest_blocking(fake.base(), "unit-1", kFast);
    // Two calls of at most 400 ms each plus 1 s of slack give a bound of 1.8 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2 * kFast.total + 1s);
    ASSERT_FALSE(a);
    ASSERT_FALSE(m);
    EXPECT_TRUE(a.error().message.starts_with(c.announce_msg)) << a.error().full();
    EXPECT_TRUE(m.error().message.starts_with(c.announce_msg)) << m.error().full();
    EXPECT_FALSE(a.error().causes.empty());
    // The unreachable message names the full URL, with the manifest id masked as ***.
    if (c.fault == Fault::Hang) {
      EXPECT_EQ(a.error().message, "连不上 tracker " + fake.base() + "/announce");
      EXPECT_EQ(m.error().message, "连不上 tracker " + fake.base() + "/manifest?id=***");
      auto rt = report_transfer_blocking(fake.base(), "i", "d", "u", 1, kFast);
      ASSERT_FALSE(rt);
      EXPECT_EQ(rt.error().message, "连不上 tracker " + fake.base() + "/report");
    }
  }
}

TEST_F(Tracker, ReplyBodyIsCapped) {
  // A reply far beyond the cap ends the read at the cap: the same failure as any body that is
  // not the tracker's JSON, with the reason as its cause.
  fake.set_fault(Fault::Huge);
  // The fake offers 64 MiB against a cap of 1 MiB.
  fake.set_huge_size(64u << 20);
  // The second field is the reply cap in bytes. The longer 5 s limit keeps the timeout from
  // striking before the cap does.
  const TrackerTimeouts capped{5s, 1u << 20};
  auto a = announce_blocking(args(fake.base()), capped);
  auto m = fetch_tracker_manifest_blocking(fake.base(), "unit-1", capped);
  for (const auto* e : {&a.error(), &m.error()}) {
    EXPECT_EQ(e->message, "tracker 返回不是 JSON");
    EXPECT_EQ(e->causes, std::vector<std::string>{"回复超过 1 MiB"}) << e->full();
  }
  // Within the cap the reply is read whole (and judged as JSON).
  fake.set_huge_size(1000);
  // 1000 bytes fit under the cap, so the outer message is the same but the cause comes from the
  // JSON parser. That difference shows which of the two limits ended the attempt.
  auto small = announce_blocking(args(fake.base()), capped);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message, "tracker 返回不是 JSON");
  EXPECT_NE(small.error().full().find("EOF while parsing a string"), std::string::npos)
      << small.error().full();
}

TEST_F(Tracker, BindAddressIsTheOnlyPrivateAddress) {
  const auto ip = [](const char* s) { return std::optional(asio::ip::make_address(s)); };
  EXPECT_EQ(announce_priv_ip(std::nullopt), gather_priv_ip());
  EXPECT_EQ(announce_priv_ip(ip("0.0.0.0")), gather_priv_ip());
  EXPECT_EQ(announce_priv_ip(ip("10.1.2.3")), std::vector<std::string>{"10.1.2.3"});
  // Loopback, link-local and IPv6 addresses give an empty list rather than falling back to the
  // gathered one.
  for (const char* none : {"127.0.0.1", "169.254.9.9", "::1", "2001:db8::5"}) {
    EXPECT_TRUE(announce_priv_ip(ip(none)).empty()) << none;
  }
  // The announce itself: bound to loopback, no adapter's address goes out.
  auto a = args(fake.base());
  a.bind = asio::ip::make_address("127.0.0.1");
  ASSERT_TRUE(announce_blocking(a, kFast));
  auto reqs = fake.requests_to("/announce");
  ASSERT_EQ(reqs.size(), 1u);
  // The trailing comma in the pattern ties the empty list to its place in the middle of the
  // record.
  EXPECT_NE(reqs[0].body.find(R"("priv_ip":[],)"), std::string::npos) << reqs[0].body;
}

TEST_F(Tracker, PunchStatsLines) {
  // Filled by position with distinct values, so a swapped field shows up in the output. The third
  // member is the connection tries and the fourth the successes, printed as conn=4/3. Reordering
  // the struct's members breaks this test.
  PunchStats s{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  testing::internal::CaptureStdout();
  report_punch_stats_blocking(fake.base(), "unit-1", "dev-1", "cone", s, kFast);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "PUNCHSTAT ok try=1 pkts=2 conn=4/3 timeout=5 hs_fail=6 udp=7B miss=8B\n");
  auto reqs = fake.requests_to("/punch");
  ASSERT_EQ(reqs.size(), 1u);
  // The keys come in alphabetical order, unlike the announce record. The file counts 9 and 10
  // appear here but not in the printed line.
  EXPECT_EQ(reqs[0].body,
            R"({"conn_hs_fail":6,"conn_ok":4,"conn_timeout":5,"conn_try":3,"dev":"dev-1",)"
            R"("id":"unit-1","miss_bytes":8,"miss_files":10,"nat":"cone","punch_pkts":2,)"
            R"("punch_try":1,"udp_bytes":7,"udp_files":9})");

  // Without a tracker: silence. Without a device id: the failure line, nothing sent.
  testing::internal::CaptureStdout();
  // Two calls but one expected line: the missing tracker prints nothing, and the empty device id
  // accounts for the text.
  report_punch_stats_blocking(std::nullopt, "unit-1", "dev-1", "cone", s, kFast);
  report_punch_stats_blocking(fake.base(), "unit-1", "", "cone", s, kFast);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "PUNCHSTAT 上报失败（不影响下载）: 没有设备 ID（--me 未传），统计无法归到设备上\n");
  // Still the single request from the first report above.
  EXPECT_EQ(fake.requests_to("/punch").size(), 1u);

  // A refusal carries the reply text; a base without a scheme fails at sending.
  fake.set_fault(Fault::Html);
  // This function returns nothing to check, so its failures are observed through stdout. Both
  // calls are captured together and searched for separately.
  testing::internal::CaptureStdout();
  report_punch_stats_blocking(fake.base(), "unit-1", "dev-1", "cone", s, kFast);
  report_punch_stats_blocking("127.0.0.1:1", "unit-1", "dev-1", "cone", s, kFast);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("PUNCHSTAT 上报失败（不影响下载）: tracker 拒绝打洞统计: <html>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("PUNCHSTAT 上报失败（不影响下载）: 连不上 tracker 127.0.0.1:1/punch: "),
            std::string::npos)
      << out;
}

TEST_F(Tracker, TransferReport) {
  testing::internal::CaptureStdout();
  auto r = report_transfer_blocking(fake.base(), "unit-1", "me", "them", 12345, kFast);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "REPORT ok downloader=me uploader=them bytes=12345\n");
  // The key order is part of the expected body, since it is compared as text.
  EXPECT_EQ(fake.requests_to("/report")[0].body,
            R"({"id":"unit-1","downloader":"me","uploader":"them","bytes":12345})");
  // An empty 204 reply is enough for both reports; they don't need the JSON ok field that announce
  // requires.
  fake.set_reply("/report", 204, "");
  fake.set_reply("/punch", 204, "");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(report_transfer_blocking(fake.base(), "unit-1", "me", "them", 1, kFast));
  report_punch_stats_blocking(fake.base(), "unit-1", "me", "cone", {}, kFast);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("REPORT ok"), std::string::npos);
  EXPECT_NE(out.find("PUNCHSTAT ok"), std::string::npos);
  fake.set_reply("/report", 403, "nope");
  auto refused = report_transfer_blocking(fake.base(), "unit-1", "me", "them", 1, kFast);
  ASSERT_FALSE(refused);
  // The refusal carries the reply body as its reason.
  EXPECT_EQ(refused.error().message, "tracker 拒绝上报: nope");
}

TEST_F(Tracker, BadBases) {
  // An empty base leaves just the path as the URL, which fails at sending and not with a separate
  // error for bad input.
  auto empty = announce_blocking(args(""), kFast);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "连不上 tracker /announce");
  // User info never reaches a message.
  auto secret = announce_blocking(args("http://user:pw@127.0.0.1:1"), kFast);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message, "连不上 tracker http://127.0.0.1:1/announce");
  // The user info is dropped and the id value masked, while the empty x, the bare y and the
  // fragment stay as they were.
  EXPECT_EQ(url_for_display("https://u@h:1/p?id=abc&x=&y#f"), "https://h:1/p?id=***&x=&y#f");
}

TEST_F(Tracker, DebugDumpOnlyWhenSet) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(announce_blocking(args(fake.base()), kFast));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ::setenv("ZYVUDPX_DEBUG", "", 1);
  // The variable is now set to an empty string: its presence turns the dump on, whatever its
  // value.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(announce_blocking(args(fake.base()), kFast));
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("ZYVUDPX_DEBUG");
  // back() picks the second announce, the one sent while the variable was set.
  EXPECT_EQ(err, "announce body = " + fake.requests_to("/announce").back().body + "\n");
}

TEST_F(Tracker, UpperCaseProxyVariableIsUsed) {
  ::setenv("HTTP_PROXY", fake.base().c_str(), 1);
  // The .invalid domain is reserved and never resolves, so the request can reach the fake only
  // through the proxy variable. Whether the announce succeeds is not checked.
  auto r = announce_blocking(args("http://tracker.invalid"), kFast);
  ::unsetenv("HTTP_PROXY");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A plain HTTP request through a proxy carries the absolute URL in its request line, which
  // proves the route taken.
  EXPECT_EQ(reqs[0].target, "http://tracker.invalid/announce");
}

TEST(PrivIp, FilterSortDedupe) {
  using A = std::array<std::uint8_t, 4>;
  EXPECT_EQ(private_ipv4_list({A{127, 0, 0, 1}, A{169, 254, 3, 4}, A{192, 168, 1, 20},
                               A{10, 0, 0, 5}, A{192, 168, 1, 20}, A{9, 8, 7, 6}}),
            (std::vector<std::string>{"10.0.0.5", "192.168.1.20", "9.8.7.6"}));
  EXPECT_TRUE(private_ipv4_list({}).empty());
}

}  // namespace
}  // namespace zyv::varo
