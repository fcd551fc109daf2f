// zyv-varo seed and fetch as separate processes on 127.0.0.1, with the fake tracker.
// g++ 12 with sanitizers sees std::regex internals as maybe uninitialized (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "doubles/tracker/fake_tracker.h"
#include "main/fetch_run.h"
#include "p2p/fetch/test_util.h"
#include "p2p/fetch/varo_process.h"
#include "transport/manifest.h"
#include "transport/records.h"

namespace zyv::varo {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::VaroProcess;

// Runs seeds and fetches over loopback and judges them by exit codes, printed lines, request
// bodies at the tracker and files on disk. A typical test builds a unit folder, starts a seed on
// port 0, waits for its announce or for the port and fingerprint it prints, and then starts the
// fetch. gtest makes a new fixture object per test, so the folder and the tracker's recorded
// requests are not shared between tests. Two tests call run_fetch in this process instead, to set
// timeouts or source addresses directly.
class FetchE2E : public ::testing::Test {
 protected:
  // A fetch run in this process probes its NAT like the child processes do: at a STUN server
  // that never answers, not the built-in ones.
  void SetUp() override { ::setenv("ZYVUDPX_STUN", "127.0.0.1:9", 1); }
  void TearDown() override { ::unsetenv("ZYVUDPX_STUN"); }
  std::filesystem::path make_unit(const std::string& name,
                                  const std::vector<std::pair<std::string, std::string>>& files) {
    auto d = dir.path() / name;
    std::filesystem::create_directories(d);
    for (const auto& [p, data] : files) testing::write_file(d / p, data);
    return d;
  }
  // Uses one fixed file name, so a second call in the same test replaces the earlier manifest.
  std::filesystem::path write_want(const Manifest& m) {
    auto p = dir.path() / "want.json";
    testing::write_file(p, write_manifest_json(m));
    return p;
  }
  // Waits until the tracker has an announce from `dev`.
  bool announced(const std::string& dev, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& r : tracker.requests_to("/announce")) {
        // Searches the raw JSON text. The closing quote is part of the needle, so "devA" does not
        // match a longer name that starts the same way.
        if (r.body.find("\"dev\":\"" + dev + "\"") != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Relies on the exit code of diff -r, which is 0 only if names and contents agree both ways; a
  // leftover partial file in either tree therefore fails it. The differences are added to the test
  // output. If diff cannot be run, the result is false as well.
  bool same_tree(const std::filesystem::path& a, const std::filesystem::path& b) {
    platform::SpawnOptions so;
    so.program = "diff";
    so.args = {"-r", a.string(), b.string()};
    so.stdout_spec = platform::OutputSpec::capture();
    auto r = platform::run(so);
    if (r && r->status.code() != 0) ADD_FAILURE() << r->out;
    return r && r->status.code() == 0;
  }
  static int count(const std::string& text, const std::string& needle) {
    int n = 0;
    // Advances by one character after a match, so overlapping matches count too: "aa" occurs twice
    // in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  TempDir dir;
  test::FakeTracker tracker;
};

TEST_F(FetchE2E, TrackerModeFetchesTheUnitAndReports) {
  auto src = make_unit(
      "src",
      {{"a.txt", "hello"}, {"sub/b.bin", testing::pattern_bytes(300000, 2)}, {"empty.dat", ""}});
  // Computed here independently of the seed process, which gets no --id. The fetch asks for m->id,
  // so it can succeed only if both sides derive the same id from the folder. The total is 5 +
  // 300000 + 0 = 300005 bytes.
  auto m = build_manifest(src, "src");
  ASSERT_TRUE(m);
  VaroProcess seed(
      dir, "seed",
      {"seed", src.string(), "--tracker", tracker.base(), "--dev", "devA", "--port", "0"});
  // The fetch learns its sources from the tracker, so it must not start before the seed is known
  // there.
  ASSERT_TRUE(announced("devA")) << seed.out() << seed.err();
  auto want = write_want(*m);
  auto out = dir.path() / "out";
  VaroProcess fetch(dir, "fetch",
                    {"fetch", out.string(), "--id", m->id, "--manifest", want.string(), "--tracker",
                     tracker.base(), "--me", "devB"});
  ASSERT_EQ(fetch.wait(), 0) << fetch.out() << fetch.err();
  EXPECT_TRUE(same_tree(src, out));
  const std::string log = fetch.out();
  EXPECT_THAT(log, HasSubstr("TRACKER you="));
  EXPECT_THAT(log, HasSubstr("GOT ["));
  EXPECT_THAT(log, HasSubstr(fmt::format("DONE {} B / ", m->total)));

  bool downloader_announced = false;
  for (const auto& r : tracker.requests_to("/announce")) {
    if (r.body.find("\"dev\":\"devB\"") != std::string::npos) {
      // Overwritten by each announce of devB, so the last one decides.
      downloader_announced = r.body.find("\"complete\":false") != std::string::npos;
    }
  }
  EXPECT_TRUE(downloader_announced);
  auto reports = tracker.requests_to("/report");
  ASSERT_EQ(reports.size(), 1u) << log;
  // Compared as text, which fixes the member order and spacing as well as the values. One uploader
  // delivered everything, so bytes is the whole total.
  EXPECT_EQ(reports[0].body, fmt::format("{{\"id\":\"{}\",\"downloader\":\"devB\",\"uploader\":"
                                         "\"devA\",\"bytes\":{}}}",
                                         m->id, m->total));
  auto punch = tracker.requests_to("/punch");
  ASSERT_EQ(punch.size(), 1u);
  auto body = nlohmann::json::parse(punch[0].body);
  EXPECT_EQ(body["dev"], "devB");
  EXPECT_EQ(body["udp_bytes"], m->total);
  // The empty file counts as a fetched file although it adds no bytes.
  EXPECT_EQ(body["udp_files"], 3);
  EXPECT_EQ(body["miss_files"], 0);
  EXPECT_EQ(body["conn_ok"], 1);
}

TEST_F(FetchE2E, AFileNobodyHoldsEndsWithExitOneAndTheRestArrives) {
  auto src = make_unit("src", {{"a.txt", "hello"}});
  auto m = build_manifest(src, "src");
  ASSERT_TRUE(m);
  VaroProcess seed(dir, "seed",
                   {"seed", src.string(), "--tracker", tracker.base(), "--dev", "devA", "--port",
                    "0", "--id", "unit1"});
  ASSERT_TRUE(announced("devA"));
  Manifest want = *m;
  // The seed's folder has no such path, so no source can offer it; size and digest are those of
  // "abc", which keeps the entry well formed.
  want.files.push_back({"missing.bin", 3, sha256_hex("abc")});
  auto out = dir.path() / "out";
  VaroProcess fetch(dir, "fetch",
                    {"fetch", out.string(), "--id", "unit1", "--manifest",
                     write_want(want).string(), "--tracker", tracker.base(), "--me", "devB"});
  // One absent file is enough for exit code 1, even though a.txt arrived and stays in place.
  EXPECT_EQ(fetch.wait(), 1);
  EXPECT_THAT(fetch.out(), HasSubstr("NO-SOURCE missing.bin（无人在线持有，转 HTTP）"));
  EXPECT_EQ(fetch.err(), "Error: 还有 1 个文件没从在线用户拿到（已下载的保留，交给 HTTP 补）\n");
  EXPECT_EQ(testing::read_file(out / "a.txt"), "hello");

  // A wanted manifest that cannot be read: the error report names the file and the cause.
  for (const auto& bad : {dir.path() / "nope.json", dir.path()}) {
    VaroProcess again(dir, "again",
                      {"fetch", out.string(), "--id", "unit1", "--manifest", bad.string(),
                       "--tracker", tracker.base()});
    EXPECT_EQ(again.wait(), 1);
    // The two paths fail differently: nope.json does not exist, which gives the ENOENT text, while
    // the folder itself is there but cannot be read as a file, which gives EISDIR.
    EXPECT_EQ(again.err(),
              fmt::format("Error: 读期望清单 {} 失败\n\nCaused by:\n    {}\n", bad.string(),
                          std::strerror(bad == dir.path() ? EISDIR : ENOENT)));
  }
}

TEST_F(FetchE2E, AWantedManifestThatIsNotUtf8FailsItsRead) {
  auto src = make_unit("src", {{"a.txt", "hello"}});
  auto m = build_manifest(src, "src");
  ASSERT_TRUE(m);
  VaroProcess seed(dir, "seed",
                   {"seed", src.string(), "--tracker", tracker.base(), "--dev", "devA", "--port",
                    "0", "--id", "unit1"});
  ASSERT_TRUE(announced("devA"));
  const std::string good = write_manifest_json(*m);
  auto bad_member = good;
  // Position 1 is just after the opening brace, so the JSON structure stays intact and the stray
  // byte 0xff is the only thing wrong.
  bad_member.insert(1, "\"note\":\"\xff\",");  // in a member nobody reads
  auto bad_name = good;
  // 0xC3 starts a two-byte sequence, but the closing quote follows it, so the character is cut
  // short inside a member that is read.
  bad_name.replace(bad_name.find("\"src\""), 5, "\"s\xc3\"");
  const std::string bom = "\xEF\xBB\xBF" + good;
  // Runs one fetch with the given manifest text and returns the path with the error output, since
  // the expected report quotes that path.
  auto run = [&](const std::string& text) {
    auto path = dir.path() / "want.json";
    testing::write_file(path, text);
    VaroProcess f(dir, "fetch",
                  {"fetch", (dir.path() / "out").string(), "--id", "unit1", "--manifest",
                   path.string(), "--tracker", tracker.base()});
    EXPECT_EQ(f.wait(), 1);
    return std::make_pair(path.string(), f.err());
  };
  for (const auto& text : {bad_member, bad_name}) {
    auto [path, err] = run(text);
    EXPECT_EQ(err,
              fmt::format("Error: 读期望清单 {} 失败\n\nCaused by:\n    文件内容不是有效的 UTF-8 "
                          "文本\n",
                          path));
  }
  // A byte-order mark is valid UTF-8: the record reader refuses it, with its own error alone.
  auto [path, err] = run(bom);
  // rfind with position 0 can match only at the start, so this is a "starts with" check.
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
  EXPECT_EQ(err.find("读期望清单"), std::string::npos) << err;
  EXPECT_EQ(err.find("Caused by"), std::string::npos) << err;
  // The seed was online and held a.txt; its absence shows that a refused manifest stops the run
  // before any file is placed.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "a.txt"));
}

TEST_F(FetchE2E, HostileSeedFolderPublishesAndServesOnlyItsOwnFiles) {
  const std::string b = testing::pattern_bytes(300000, 5);
  auto src = make_unit("src", {{"a.txt", "hello"}, {"sub/b.bin", b}});
  std::filesystem::create_symlink("/etc/shadow", src / "shadow");
  std::filesystem::create_directory_symlink("/etc/ssl", src / "ssl");
  // A FIFO is neither a regular file nor a link. It is left out without a WARN line, which is why
  // the list below does not name it and the listing must not contain "pipe".
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  testing::write_file(src / "line\nfeed.txt", "x");
  testing::write_file(src / "model.bin.zyvpart", "half a download");
  const std::vector<std::string> warns = {
      "WARN 链接指向单元目录之外，跳过: shadow",
      "WARN 链接指向单元目录之外，跳过: ssl",
      "WARN 名字里有冒号或控制字符，对端不会接受，跳过: line\\x0afeed.txt",
      "WARN 是下载留下的 .zyvpart 文件，不属于单元，跳过: model.bin.zyvpart",
  };

  VaroProcess hash(dir, "hash", {"hash", src.string()});
  ASSERT_EQ(hash.wait(), 0) << hash.err();
  const std::string listing = hash.out();
  // Only a.txt and sub/b.bin count: 5 + 300000 bytes.
  EXPECT_THAT(listing, HasSubstr("files=2 total=300005\n"));
  EXPECT_THAT(listing, HasSubstr("\n  a.txt "));
  EXPECT_THAT(listing, HasSubstr("\n  sub/b.bin "));
  for (const auto& w : warns) EXPECT_THAT(listing, HasSubstr(w + "\n"));
  EXPECT_EQ(listing.find("pipe"), std::string::npos) << listing;
  // Every line is one of the walk's: no name cut a line in two.
  std::stringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // These four prefixes cover the listing's lines. Had the line break in "line\nfeed.txt" been
    // printed raw, a line starting with "feed.txt" would turn up here.
    EXPECT_TRUE(line.starts_with("WARN ") || line.starts_with("id=") ||
                line.starts_with("files=") || line.starts_with("  "))
        << line;
  }

  VaroProcess seed(
      dir, "seed",
      {"seed", src.string(), "--tracker", tracker.base(), "--dev", "devA", "--port", "0"});
  ASSERT_TRUE(announced("devA")) << seed.out() << seed.err();
  for (const auto& w : warns) EXPECT_THAT(seed.out(), HasSubstr(w + "\n"));
  auto m = build_manifest(src, "src");
  ASSERT_TRUE(m);
  auto out = dir.path() / "out";
  // No --manifest is given, so what arrives in the folder reflects what the seed published.
  VaroProcess fetch(
      dir, "fetch",
      {"fetch", out.string(), "--id", m->id, "--tracker", tracker.base(), "--me", "devB"});
  ASSERT_EQ(fetch.wait(), 0) << fetch.out() << fetch.err();
  std::vector<std::string> got;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
    EXPECT_FALSE(e.is_symlink()) << e.path();
    if (!e.is_directory()) got.push_back(std::filesystem::relative(e.path(), out).string());
  }
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt", "sub/b.bin"}));
  EXPECT_EQ(testing::read_file(out / "sub/b.bin"), b);
}

TEST_F(FetchE2E, DeclaredSizesBeyondStorageAndTheMissingList) {
  auto src = make_unit("src", {{"a.txt", "hello"}, {"huge.bin", "h"}});
  auto m = build_manifest(src, "src");
  ASSERT_TRUE(m);
  VaroProcess seed(dir, "seed",
                   {"seed", src.string(), "--tracker", tracker.base(), "--dev", "devA", "--port",
                    "0", "--id", "unit1"});
  ASSERT_TRUE(announced("devA"));
  // The seed holds huge.bin by path and digest; the wanted manifest declares 2^64 - 1 bytes
  // for it. A file named to forge a line, and ten more that nobody holds.
  Manifest want;
  want.id = "unit1";
  want.files.push_back({"a.txt", 5, sha256_hex("hello")});
  // The second half of the name imitates a DONE line; printed unescaped it would look like the end
  // of a finished run.
  want.files.push_back({"evil\nDONE 0 B / 0.00s = 0.00 MiB/s", 0, sha256_hex("")});
  want.files.push_back({"huge.bin", UINT64_MAX, sha256_hex("h")});
  for (int i = 0; i < 10; ++i) want.files.push_back({fmt::format("m{}", i), 0, sha256_hex("")});
  auto out = dir.path() / "out";
  VaroProcess fetch(dir, "fetch",
                    {"fetch", out.string(), "--id", "unit1", "--manifest",
                     write_want(want).string(), "--tracker", tracker.base(), "--me", "devB"});
  EXPECT_EQ(fetch.wait(), 1);
  // Twelve are missing: the forged name, huge.bin and m0 to m9. Only a.txt arrives.
  EXPECT_EQ(fetch.err(), "Error: 还有 12 个文件没从在线用户拿到（已下载的保留，交给 HTTP 补）\n");
  const std::string log = fetch.out();
  EXPECT_EQ(testing::read_file(out / "a.txt"), "hello");
  // The exact total of every wanted file: 5 + 2^64 - 1.
  EXPECT_THAT(log, HasSubstr("\nDONE 18446744073709551620 B / "));
  EXPECT_THAT(
      log, HasSubstr(
               "\nWARN 清单里 huge.bin 的大小 18446744073709551615 B 存不下（不请求，转 HTTP）\n"));
  // The seed logs what it sends, so no SENT line shows that the oversized file was not served; no
  // partial file was created for it either.
  EXPECT_EQ(seed.out().find("SENT huge.bin"), std::string::npos) << seed.out();
  EXPECT_FALSE(std::filesystem::exists(out / "huge.bin.zyvpart"));
  EXPECT_THAT(
      log,
      HasSubstr("\nNO-SOURCE evil\\x0aDONE 0 B / 0.00s = 0.00 MiB/s（无人在线持有，转 HTTP）\n"));
  // The missing files in manifest order, ten by name, then how many more; no forged line.
  std::vector<std::string> miss;
  std::stringstream ss(log);
  for (std::string line; std::getline(ss, line);) {
    EXPECT_FALSE(line.starts_with("DONE 0 B")) << line;
    // Lines starting with "MISS [" name a source address and belong to single attempts; only the
    // closing summary is collected.
    if (line.starts_with("MISS ") && !line.starts_with("MISS [")) miss.push_back(line);
  }
  std::vector<std::string> want_miss = {"MISS evil\\x0aDONE 0 B / 0.00s = 0.00 MiB/s（转 HTTP 补）",
                                        "MISS huge.bin（转 HTTP 补）"};
  // Two names are already listed, so m0 to m7 fill the ten places and m8 and m9 become the "2
  // more" line.
  for (int i = 0; i < 8; ++i) want_miss.push_back(fmt::format("MISS m{}（转 HTTP 补）", i));
  want_miss.push_back("MISS 另有 2 个文件（不一一列出）");
  EXPECT_EQ(miss, want_miss) << log;
}

TEST_F(FetchE2E, ThreeSeedsWithOverlappingSubsets) {
  // One byte over 32 MiB, so the file does not divide evenly: 33554433 = 4 * 8388608 + 1.
  const std::string big = testing::pattern_bytes((32u << 20) + 1, 11);
  std::vector<std::pair<std::string, std::string>> all = {
      {"big.bin", big},
      {"f1.bin", testing::pattern_bytes(3u << 20, 1)},
      {"f2.bin", testing::pattern_bytes(2u << 20, 2)},
      {"f3.bin", testing::pattern_bytes(1u << 20, 3)},
      {"f4.bin", testing::pattern_bytes(700000, 4)}};
  auto full = make_unit("full", all);
  auto m = build_manifest(full, "full");
  ASSERT_TRUE(m);
  // Seed A holds big and f1, B holds f1, f2 and f3, C holds f3, f4 and big.
  auto a = make_unit("a", {all[0], all[1]});
  auto b = make_unit("b", {all[1], all[2], all[3]});
  auto c = make_unit("c", {all[3], all[4], all[0]});
  std::vector<std::unique_ptr<VaroProcess>> seeds;
  const std::vector<std::pair<std::filesystem::path, std::string>> plan = {
      {a, "devA"}, {b, "devB"}, {c, "devC"}};
  for (const auto& [d, dev] : plan) {
    seeds.push_back(std::make_unique<VaroProcess>(
        dir, dev,
        std::vector<std::string>{"seed", d.string(), "--tracker", tracker.base(), "--dev", dev,
                                 "--port", "0", "--id", "unitX"}));
    // Waiting here before the next seed starts fixes the order of the first announces as A, B, C.
    // Both A and C hold big.bin with nothing assigned yet, so the expected plan depends on A
    // coming first.
    ASSERT_TRUE(announced(dev)) << seeds.back()->err();
  }
  Manifest want = *m;
  want.id = "unitX";
  auto out = dir.path() / "out";
  VaroProcess fetch(dir, "fetch",
                    {"fetch", out.string(), "--id", "unitX", "--manifest",
                     write_want(want).string(), "--tracker", tracker.base(), "--me", "devZ"});
  ASSERT_EQ(fetch.wait(), 0) << fetch.out() << fetch.err();
  EXPECT_TRUE(same_tree(full, out));
  const std::string log = fetch.out();
  // Largest first, each to the least-loaded holder, earliest among equals:
  // big (32 MiB) -> A; f1 (3 MiB): A 32, B 0 -> B; f2 (2 MiB) -> B; f3 (1 MiB): B 5, C 0 -> C;
  // f4 -> C.
  const std::string lines[] = {"1 个文件 / 32.00 MiB", "2 个文件 / 5.00 MiB",
                               "2 个文件 / 1.67 MiB"};
  std::size_t pos = 0;
  for (const auto& want_line : lines) {
    // Each search starts where the previous line was found, so the three lines must also appear in
    // the order A, B, C.
    pos = log.find(want_line, pos);
    EXPECT_NE(pos, std::string::npos) << want_line << "\n" << log;
    if (pos == std::string::npos) break;
  }
  // The big file went out in four quarters from seed A.
  const std::string sent_a = seeds[0]->out();
  EXPECT_EQ(count(sent_a, "SENT big.bin/33554433 8388608 B"), 3) << sent_a;
  // The odd byte makes one quarter longer by one: 3 * 8388608 + 8388609 = 33554433.
  EXPECT_EQ(count(sent_a, "SENT big.bin/33554433 8388609 B"), 1) << sent_a;
  // Seed C holds big.bin too but was not assigned it, so it must not have sent any part.
  EXPECT_EQ(count(seeds[2]->out(), "SENT big.bin"), 0);
  // One report for each of the three uploaders, not one per file.
  EXPECT_EQ(tracker.requests_to("/report").size(), 3u);
}

TEST_F(FetchE2E, PeerModeAdoptsThePeersManifestAndSeedsAfter) {
  auto src = make_unit("src", {{"x/one.bin", testing::pattern_bytes(123456, 5)}, {"two", "2"}});
  VaroProcess seed(dir, "seed",
                   {"seed", src.string(), "--port", "0", "--bind", "127.0.0.1", "--id", "unitP"});
  // Port 0 lets the system pick a free port, so the real number can only be read from the seed's
  // output; the same goes for the certificate fingerprint.
  auto port = seed.wait_for("SEED port=(\\d+)");
  auto fp = seed.wait_for("cert_fp=([0-9a-f]{64})");
  ASSERT_TRUE(port && fp) << seed.err();
  auto out = dir.path() / "out";
  // Neither --tracker nor --manifest is given: the one source is named directly, and its file list
  // has to come from that peer.
  VaroProcess fetch(dir, "fetch",
                    {"fetch", out.string(), "--id", "unitP", "--peer", "127.0.0.1:" + *port, "--fp",
                     *fp, "--seed-after", "--seed-port", "0"});
  ASSERT_EQ(fetch.wait(), 0) << fetch.out() << fetch.err();
  EXPECT_TRUE(same_tree(src, out));
  const std::string log = fetch.out();
  EXPECT_THAT(log, HasSubstr("MANIFEST 采用对端清单 2 个文件（本机没有期望清单）"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("TRACKER")));
  auto child_pid = fetch.wait_for("SEED 已启动 pid=(\\d+)，本机从现在起也是供源者");
  ASSERT_TRUE(child_pid);
  // The seed started by --seed-after outlives the fetch, so no VaroProcess object here ends it.
  // The destructor kills it on every way out of the test, including a failed ASSERT that returns
  // early.
  struct KillChild {
    pid_t pid;
    ~KillChild() { ::kill(pid, SIGKILL); }
  } kill_child{static_cast<pid_t>(std::stoi(*child_pid))};
  // The child's own lines reach the fetch's output; its second SEED line names its port.
  auto child_port = fetch.wait_for("^SEED port=(\\d+)");
  auto child_fp = fetch.wait_for("^SEED port=\\d+ cert_fp=([0-9a-f]{64})");
  ASSERT_TRUE(child_port && child_fp) << fetch.out();
  EXPECT_TRUE(platform::process_alive(kill_child.pid));

  auto out2 = dir.path() / "out2";
  // Downloads from the child, which serves the folder the first fetch filled. Comparing out2 with
  // src therefore checks the whole chain from seed to fetcher to new seed.
  VaroProcess third(dir, "third",
                    {"fetch", out2.string(), "--id", "unitP", "--peer", "127.0.0.1:" + *child_port,
                     "--fp", *child_fp});
  ASSERT_EQ(third.wait(), 0) << third.out() << third.err();
  EXPECT_TRUE(same_tree(src, out2));
}

TEST_F(FetchE2E, BadBytesAndShortRepliesAreNeverPutInPlace) {
  auto src = make_unit("src", {{"bad.bin", testing::pattern_bytes(200000, 1)},
                               {"short.bin", testing::pattern_bytes(100000, 2)},
                               {"good.bin", testing::pattern_bytes(50000, 3)}});
  VaroProcess seed(dir, "seed",
                   {"seed", src.string(), "--port", "0", "--bind", "127.0.0.1", "--id", "unitB"});
  auto port = seed.wait_for("SEED port=(\\d+)");
  auto fp = seed.wait_for("cert_fp=([0-9a-f]{64})");
  ASSERT_TRUE(port && fp);
  // The seed's manifest is fixed at start; the disk now says something else.
  testing::write_file(src / "bad.bin", testing::pattern_bytes(200000, 9));
  // 40000 of the 100000 bytes in the manifest, so the reply ends early and the failure is found by
  // length, before any digest matters.
  testing::write_file(src / "short.bin", testing::pattern_bytes(40000, 2));
  auto out = dir.path() / "out";
  VaroProcess fetch(
      dir, "fetch",
      {"fetch", out.string(), "--id", "unitB", "--peer", "127.0.0.1:" + *port, "--fp", *fp});
  EXPECT_EQ(fetch.wait(), 1) << fetch.out();
  const std::string log = fetch.out();
  // Both kinds of failure are logged three times, once per attempt, before the file is given up
  // for this source.
  EXPECT_EQ(count(log, "bad.bin sha256 校验失败（收到的是坏数据）"), 3) << log;
  EXPECT_EQ(count(log, "段 0..100000 只收到 40000 B"), 3) << log;
  EXPECT_THAT(log, HasSubstr("MISS [127.0.0.1:" + *port + "] bad.bin（转 HTTP 补）"));
  EXPECT_THAT(log, HasSubstr("GOT [127.0.0.1:" + *port + "] good.bin 50000 B ok"));
  EXPECT_THAT(fetch.err(), HasSubstr("还有 2 个文件没从在线用户拿到"));
  EXPECT_FALSE(std::filesystem::exists(out / "bad.bin"));
  EXPECT_FALSE(std::filesystem::exists(out / "short.bin"));
  // The partial files must be gone as well, so that a later run does not build on rejected bytes.
  EXPECT_FALSE(std::filesystem::exists(out / "bad.bin.zyvpart"));
  EXPECT_FALSE(std::filesystem::exists(out / "short.bin.zyvpart"));
}

// The fetch runs in this process with short limits; the seeds are processes that get killed.
TEST_F(FetchE2E, AKilledSeedGivesRetryReconnectAndMissAndARerunCompletes) {
  auto a = make_unit("a", {{"a1.bin", testing::pattern_bytes(1u << 20, 1)}, {"a2.bin", "tiny"}});
  // 192 MiB, large enough that the transfer should still be running when the seed is killed
  // shortly after it starts.
  const std::string b1 = testing::pattern_bytes(192u << 20, 2);
  auto b = make_unit("b", {{"b1.bin", b1}});
  auto full = make_unit(
      "full",
      {{"a1.bin", testing::pattern_bytes(1u << 20, 1)}, {"a2.bin", "tiny"}, {"b1.bin", b1}});
  auto m = build_manifest(full, "full");
  ASSERT_TRUE(m);
  // Both seeds are started with this id, so the manifest built from the combined folder has to
  // carry it too.
  m->id = "unitK";
  // Starts a seed on a free port and returns the process with its address and fingerprint. The
  // caller must keep the process object as long as the seed is needed. A gtest ASSERT cannot be
  // used in a function that returns a value, so missing output is recorded with EXPECT and
  // replaced by port 0 and an empty fingerprint.
  auto start_seed = [&](const std::filesystem::path& d, const std::string& name) {
    auto p = std::make_unique<VaroProcess>(
        dir, name,
        std::vector<std::string>{"seed", d.string(), "--port", "0", "--bind", "127.0.0.1", "--id",
                                 "unitK"});
    auto port = p->wait_for("SEED port=(\\d+)");
    auto fp = p->wait_for("cert_fp=([0-9a-f]{64})");
    EXPECT_TRUE(port && fp);
    return std::make_tuple(std::move(p), *parse_socket_addr("127.0.0.1:" + port.value_or("0")),
                           fp.value_or(""));
  };
  auto [seed_a, addr_a, fp_a] = start_seed(a, "seedA");
  auto [seed_b, addr_b, fp_b] = start_seed(b, "seedB");
  auto out = dir.path() / "out";
  std::filesystem::create_directories(out);
  FetchOptions opts;
  // One second per step instead of the defaults, so that three failed attempts with reconnects fit
  // well within the 60 seconds allowed below.
  opts.timeouts.read_stall = std::chrono::seconds(1);
  opts.timeouts.stream_open = std::chrono::seconds(1);
  opts.timeouts.reconnect = std::chrono::seconds(1);
  opts.timeouts.retry_pause = std::chrono::milliseconds(10);
  // Seed A is the same in both runs, but B comes back with another address and fingerprint, so
  // only those are parameters.
  auto inputs = [&](const Endpoint& b_addr, const std::string& b_fp) {
    FetchInputs in;
    in.sources = {addr_a, b_addr};
    in.wanted = *m;
    in.folder = out;
    in.fp_by_addr = {{addr_a, fp_a}, {b_addr, b_fp}};
    in.bind = asio::ip::make_address_v4("127.0.0.1");
    return in;
  };
  const std::string b_shown = format_socket_addr(addr_b);
  {
    testing::CaptureStdout cap;
    std::promise<Result<PunchStats>> done;
    auto fut = done.get_future();
    // The fetch runs on the test runtime while this thread watches its output and kills the seed;
    // the promise carries the result back.
    asio::co_spawn(testing::test_runtime().io(), run_fetch(inputs(addr_b, fp_b), opts),
                   [&done](std::exception_ptr, Result<PunchStats> r) { done.set_value(r); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls for the line that announces b1.bin, because killing the seed earlier would test a
    // failed connection and not a broken transfer. The loop gives up after 20 seconds.
    while (cap.peek().find("FETCH [" + b_shown + "] b1.bin") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The line is printed around the start of the request, so a short wait lets some data flow
    // first.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    seed_b->kill();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = fut.get();
    const std::string log = cap.text();
    ASSERT_FALSE(r) << log;
    EXPECT_EQ(r.error().full(), "还有 1 个文件没从在线用户拿到（已下载的保留，交给 HTTP 补）");
    EXPECT_THAT(log, HasSubstr("RETRY [" + b_shown + "] b1.bin 第 1 次失败: "));
    EXPECT_THAT(log, HasSubstr("RECONNECT [" + b_shown + "] 失败: " + b_shown + ": 超时"));
    EXPECT_THAT(log, HasSubstr("RETRY [" + b_shown + "] b1.bin 第 3 次失败: "));
    EXPECT_THAT(log, HasSubstr("MISS [" + b_shown + "] b1.bin（转 HTTP 补）"));
    // Losing B must not disturb the other source: a1.bin from A is complete with 1048576 bytes,
    // which is 1 MiB.
    EXPECT_THAT(log, HasSubstr("GOT [" + format_socket_addr(addr_a) + "] a1.bin 1048576 B ok"));
  }
  EXPECT_EQ(testing::read_file(out / "a2.bin"), "tiny");
  // An interrupted download must not appear under its final name.
  EXPECT_FALSE(std::filesystem::exists(out / "b1.bin"));

  // B is back (a new process: new port, new certificate); the rerun skips what arrived.
  auto [seed_b2, addr_b2, fp_b2] = start_seed(b, "seedB2");
  testing::CaptureStdout cap;
  auto r = testing::test_runtime().block_on(run_fetch(inputs(addr_b2, fp_b2), opts));
  const std::string log = cap.text();
  ASSERT_TRUE(r) << r.error().full() << "\n" << log;
  // The files from A are checked against the manifest and not fetched again.
  EXPECT_THAT(log,
              HasSubstr("SKIP [" + format_socket_addr(addr_a) + "] a1.bin (已存在且校验通过)"));
  // 201326592 is 192 * 1048576, the full size of b1.bin.
  EXPECT_THAT(log, HasSubstr("GOT [" + format_socket_addr(addr_b2) + "] b1.bin 201326592 B ok"));
  EXPECT_TRUE(same_tree(full, out));
}

// A seed that announces two addresses nobody answers on before the one it is reached at: the
// attempts are staggered, so the reachable one wins long before an unanswered one would time
// out, and the abandoned ones end without a line of their own.
TEST_F(FetchE2E, StaggeredAttemptsOnOneSourceAndTheFirstHandshakeWins) {
  auto unit = make_unit("u", {{"f.bin", testing::pattern_bytes(200000, 3)}});
  VaroProcess seed(dir, "seed",
                   {"seed", unit.string(), "--port", "0", "--bind", "127.0.0.1", "--id", "unitP"});
  auto port = seed.wait_for("SEED port=(\\d+)");
  auto fp = seed.wait_for("cert_fp=([0-9a-f]{64})");
  ASSERT_TRUE(port && fp);
  // Bound and never read: datagrams to them vanish, like packets to a private address of
  // another network.
  asio::io_context local;
  const auto lo = asio::ip::make_address("127.0.0.1");
  // The sockets must stay open during the fetch. With a closed port the system could answer that
  // it is unreachable, and the attempt would fail quickly instead of staying unanswered.
  asio::ip::udp::socket quiet1(local, asio::ip::udp::endpoint(lo, 0));
  asio::ip::udp::socket quiet2(local, asio::ip::udp::endpoint(lo, 0));
  const Endpoint dead1 = quiet1.local_endpoint(), dead2 = quiet2.local_endpoint();
  const Endpoint live = *parse_socket_addr("127.0.0.1:" + *port);
  auto out = dir.path() / "out";
  std::filesystem::create_directories(out);
  FetchInputs in;
  // The live address comes last, so it is reached only if the attempts before it do not block the
  // way.
  in.sources = {dead1, dead2, live};
  in.folder = out;
  // Only the id is set and no files are listed, so the file list has to come from the peer.
  in.wanted.id = "unitP";
  in.default_fp = *fp;
  // All three addresses map to one device, which makes them alternatives for a single source; the
  // log must say 1 source and not 3.
  in.device_by_addr = {{dead1, "devS"}, {dead2, "devS"}, {live, "devS"}};
  in.bind = asio::ip::make_address_v4("127.0.0.1");
  testing::CaptureStdout cap;
  // Called without options, so the normal timeouts apply.
  auto r = testing::test_runtime().block_on(run_fetch(in));
  const std::string log = cap.text();
  ASSERT_TRUE(r) << r.error().full() << "\n" << log;
  for (const auto& a : {dead1, dead2, live})
    EXPECT_EQ(count(log, "CONNECT -> " + format_socket_addr(a) + "\n"), 1) << log;
  EXPECT_LT(log.find("CONNECT -> " + format_socket_addr(dead2)),
            log.find("CONNECT -> " + format_socket_addr(live)));
  EXPECT_THAT(log, HasSubstr("PEER connected " + format_socket_addr(live)));
  EXPECT_EQ(count(log, "PEER "), 1) << log;  // nothing about the abandoned attempts
  EXPECT_EQ(count(log, "SOURCES 1 个在线源"), 1);
  // Three attempts and one success: the two abandoned ones are counted as tried, but neither as
  // timeouts nor as failed handshakes.
  EXPECT_EQ(r->conn_try, 3u);
  EXPECT_EQ(r->conn_ok, 1u);
  EXPECT_EQ(r->conn_timeout, 0u);
  EXPECT_EQ(r->conn_hs_fail, 0u);
  EXPECT_TRUE(same_tree(unit, out));
}

// Gives the selftest process its own TMPDIR below the fixture's folder, so a test can check that
// the run removed its temporary files. env() creates that folder and must be called before
// tmp_is_empty(), since is_empty throws for a path that does not exist.
class SelftestE2E : public FetchE2E {
 protected:
  std::vector<std::pair<std::string, std::string>> env() {
    auto tmp = dir.path() / "tmp";
    std::filesystem::create_directories(tmp);
    return {{"TMPDIR", tmp.string()}};
  }
  bool tmp_is_empty() { return std::filesystem::is_empty(dir.path() / "tmp"); }
};

TEST_F(SelftestE2E, OfflineLocalCheckPasses) {
  VaroProcess st(dir, "st", {"selftest"}, env());
  ASSERT_EQ(st.wait(), 0) << st.out() << st.err();
  const std::string out = st.out();
  // Without an echo address the relay check is skipped, and the NAT type stays unknown. Neither
  // prevents the OK result, which here follows from the local check.
  EXPECT_THAT(out, HasSubstr("\nSELFTEST local=PASS nat=UNKNOWN mapped=- relay=SKIP "
                             "can_upload=false\nRESULT OK udp_p2p_ready=1 can_upload=false\n"));
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(SelftestE2E, RelayThroughAnEchoSeed) {
  auto echo = make_unit("echo", {{"e.bin", testing::pattern_bytes(77777, 8)}});
  VaroProcess seed(dir, "echo",
                   {"seed", echo.string(), "--port", "0", "--bind", "127.0.0.1", "--id", "echo1"});
  auto port = seed.wait_for("SEED port=(\\d+)");
  auto fp = seed.wait_for("cert_fp=([0-9a-f]{64})");
  ASSERT_TRUE(port && fp);
  const std::string addr = "127.0.0.1:" + *port;
  {
    VaroProcess st(dir, "st_ok",
                   {"selftest", "--echo", addr, "--echo-fp", *fp, "--echo-id", "echo1"}, env());
    ASSERT_EQ(st.wait(), 0) << st.err();
    EXPECT_THAT(st.out(), HasSubstr("SELFTEST local=PASS nat=UNKNOWN mapped=- relay=PASS "));
  }
  {
    // 64 hex digits, so the form is that of a real fingerprint and the run fails on the comparison
    // with the seed's certificate.
    std::string wrong(64, 'a');
    VaroProcess st(dir, "st_bad",
                   {"selftest", "--echo", addr, "--echo-fp", wrong, "--echo-id", "echo1"}, env());
    // A failed relay check is reported in the output but does not change the exit code; in the
    // next test a failed local check does.
    ASSERT_EQ(st.wait(), 0) << st.err();
    EXPECT_THAT(st.out(), HasSubstr("relay=FAIL"));
    EXPECT_THAT(st.err(), HasSubstr("relay 失败: "));
  }
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(SelftestE2E, ALocalFailureGivesExitThree) {
  // With just enough descriptors for the set-up, the local download cannot open its socket.
  int code = 1;
  std::string out, err;
  for (int n = 8; n < 40 && code == 1; ++n) {
    // The last argument is a command put in front of the program: prlimit lowers the number of
    // open files for this process alone.
    VaroProcess st(dir, "st" + std::to_string(n), {"selftest"}, env(),
                   {"prlimit", "--nofile=" + std::to_string(n)});
    code = st.wait();
    out = st.out();
    err = st.err();
  }
  // Checked after the loop, so it also fails if every limit from 8 to 39 gave 1, or if the first
  // other code was a success.
  ASSERT_EQ(code, 3) << out << err;
  EXPECT_THAT(out, HasSubstr("SELFTEST local=FAIL "));
  EXPECT_THAT(out, HasSubstr("\nRESULT FAIL udp_p2p_ready=0\n"));
  EXPECT_THAT(err, HasSubstr("local 失败: "));
}

}  // namespace
}  // namespace zyv::varo
