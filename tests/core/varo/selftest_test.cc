// The self-test run and its verdict, with stand-in programs for every way it can end.
#include <gmock/gmock.h>

#include "util/json_io.h"
#include "varo/varo.h"
#include "varo_fixture.h"

namespace zyv::varo {
namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::VaroTest;
using testing::write_text;

TEST(SelftestField, PiecesSplitAtWhiteSpace) {
  struct Row {
    std::string line, key, want;
  };
  const std::string full =
      "SELFTEST local=PASS nat=CONE mapped=1.2.3.4:5 relay=SKIP can_upload=true";
  // The key has to match a whole piece up to its first "=", so neither localx nor xlocal answers
  // for local, and a=b=c gives b=c. The first of two equal keys wins. The ideographic space U+3000
  // separates like a blank, and a key with no value looks the same as a missing one.
  const Row rows[] = {
      {full, "local", "PASS"},
      {full, "nat", "CONE"},
      {full, "relay", "SKIP"},
      {full, "mapped", "1.2.3.4:5"},
      {full, "missing", ""},
      {"SELFTEST local= nat=X", "local", ""},
      {"SELFTEST  \t local=PASS\t\tnat=CONE  ", "nat", "CONE"},
      {"SELFTEST localx=1 local=2", "local", "2"},
      {"SELFTEST local=1 local=2", "local", "1"},
      {"SELFTEST a=b=c", "a", "b=c"},
      {"SELFTEST local=PASS\u3000nat=CONE", "nat", "CONE"},
      {"SELFTEST xlocal=PASS", "local", ""},
      {"", "local", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_selftest_field(r.line, r.key), r.want) << r.line;
}

TEST(SelftestResult, CompactJsonInFieldOrder) {
  // JsonOrder::document keeps the order in which the fields were put in, so the comparison covers
  // the order as well.
  VaroResult r{true, "PASS", "CONE", "SKIP", "UDP 直传可用", 1234};
  EXPECT_EQ(util::dump_compact(varo_result_json(r), JsonOrder::document),
            R"({"ok":true,"local":"PASS","nat":"CONE","relay":"SKIP","detail":"UDP 直传可用",)"
            R"("ms":1234})");
  // A result that was never filled still writes every key, so a reader need not deal with missing
  // ones.
  EXPECT_EQ(util::dump_compact(varo_result_json(VaroResult{}), JsonOrder::document),
            R"({"ok":false,"local":"","nat":"","relay":"","detail":"","ms":0})");
}

TEST_F(VaroTest, ConfigTextIsTrimmedAndFallsBack) {
  auto store = open_store();
  store.config["p2p.echo"] = "  127.0.0.1:5 \t";
  // A blank setting was still set: it gives empty text and not the default. Only a missing value
  // or one that is not text falls back.
  store.config["p2p.echo_fp"] = "   ";
  store.config["p2p.echo_id"] = 42;
  // Settings are flat, with the dot as part of the key, so this nested object must not be taken
  // for p2p.echo.
  store.config["p2p"] = Json{{"echo", "nested"}};
  EXPECT_EQ(config_text(store, "p2p.echo", "d"), "127.0.0.1:5");
  EXPECT_EQ(config_text(store, "p2p.echo_fp", "d"), "");
  // The default is trimmed as well: " d " comes back as "d".
  EXPECT_EQ(config_text(store, "p2p.echo_id", " d "), "d");
  EXPECT_EQ(config_text(store, "missing", "d"), "d");
}

TEST_F(VaroTest, CandidateOrder) {
  auto store = open_store();
  const fs::path prog = dir.path() / "prog";
  // First the two places under the data root, then the three under the program folder. The index
  // check below relies on that split.
  const std::vector<fs::path> order{root() / "tools" / "zyv-varo", root() / "zyv-varo",
                                    prog / "zyv-varo", prog / "service" / "zyv-varo",
                                    prog / "tools" / "zyv-varo"};
  for (const auto& p : order) write_text(p, "x");
  // Remove from the front: the next one in the order is found each time.
  for (std::size_t i = 0; i < order.size(); ++i) {
    // At turn i the files before i are gone and all later ones still exist, so the match shows
    // that order[i] goes ahead of them.
    EXPECT_EQ(locate_varo_exe(store, prog), order[i]) << i;
    // Without a program folder only the data root counts.
    EXPECT_EQ(locate_varo_exe(store, std::nullopt),
              i < 2 ? std::optional<fs::path>(order[i]) : std::nullopt)
        << i;
    fs::remove(order[i]);
  }
  EXPECT_EQ(locate_varo_exe(store, prog), std::nullopt);
  // A folder of that name is no program; a link to one is.
  fs::create_directories(prog / "tools" / "zyv-varo");
  EXPECT_EQ(locate_varo_exe(store, prog), std::nullopt);
  write_text(dir.path() / "real-varo", "x");
  fs::create_symlink(dir.path() / "real-varo", root() / "zyv-varo");
  // The link itself is returned, not the file it points to.
  EXPECT_EQ(locate_varo_exe(store, prog), root() / "zyv-varo");
}

// One way for the program to end: the shell script that plays it and the verdict and fields
// expected from it.
struct Row {
  const char* name;
  std::string script;
  bool ok;
  std::string detail;
  std::string local, nat, relay;
};

// googletest picks this up to print a parameter, so a failure shows the row's name and not the
// bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Classify : public VaroTest, public ::testing::WithParamInterface<Row> {};

TEST_P(Classify, Verdict) {
  const Row& row = GetParam();
  fake_varo(row.script);
  auto store = open_store();
  // The run limit of 30 seconds leaves the rows with megabytes of output time to finish; no row is
  // meant to reach it.
  const VaroResult r = varo_echo_selftest(
      store, SelftestTimings{std::chrono::milliseconds(120), std::chrono::seconds(30)});
  EXPECT_EQ(r.ok, row.ok);
  EXPECT_EQ(r.detail, row.detail);
  EXPECT_EQ(r.local, row.local);
  EXPECT_EQ(r.nat, row.nat);
  EXPECT_EQ(r.relay, row.relay);
}

// A line that passes on its own, so a row that adds a failing exit shows what the exit alone
// changes.
const std::string kGood = "echo 'SELFTEST local=PASS nat=CONE mapped=- relay=SKIP can_upload=true'";

// A missing line or a local other than PASS decides first, even over exit code 3. A NAT other than
// exactly CONE fails, so "cone" does too, and so does relay FAIL. With a good line the exit code
// still counts: stderr gives its first two lines joined by " | ", or without stderr the code is
// named. Signal 9 reads as 128 + 9 = 137. "RESULT OK" changes nothing, and the first SELFTEST line
// wins.
INSTANTIATE_TEST_SUITE_P(
    Rows, Classify,
    ::testing::Values(
        Row{"cone", kGood + "; echo 'RESULT OK'; exit 0", true, "UDP 直传可用", "PASS", "CONE",
            "SKIP"},
        Row{"public",
            "echo 'SELFTEST local=PASS nat=PUBLIC mapped=- relay=PASS can_upload=true'; exit 0",
            false, "NAT 类型不适合直连：PUBLIC（对称 NAT 无法打洞）", "PASS", "PUBLIC", "PASS"},
        Row{"symmetric", "echo 'SELFTEST local=PASS nat=SYMMETRIC relay=SKIP'; exit 0", false,
            "NAT 类型不适合直连：SYMMETRIC（对称 NAT 无法打洞）", "PASS", "SYMMETRIC", "SKIP"},
        Row{"lower_case_cone", "echo 'SELFTEST local=PASS nat=cone relay=SKIP'; exit 0", false,
            "NAT 类型不适合直连：cone（对称 NAT 无法打洞）", "PASS", "cone", "SKIP"},
        Row{"relay_fail", "echo 'SELFTEST local=PASS nat=CONE relay=FAIL'; exit 0", false,
            "公网回连失败（路由器/安全组拦 UDP 入站）", "PASS", "CONE", "FAIL"},
        Row{"exit3_silent", kGood + "; exit 3", false, "自检未通过（exit=3）", "PASS", "CONE",
            "SKIP"},
        Row{"exit1_stderr", kGood + "; printf 'Error: one\\r\\ntwo\\nthree\\n' >&2; exit 1", false,
            "Error: one | two", "PASS", "CONE", "SKIP"},
        Row{"no_line", "echo 'RESULT OK'; exit 0", false,
            "本机 UDP 传输不可用（安全软件/端口占用）", "", "", ""},
        Row{"prefix_without_blank", "echo 'SELFTESTlocal=PASS nat=CONE'; exit 0", false,
            "本机 UDP 传输不可用（安全软件/端口占用）", "", "", ""},
        Row{"local_fail", "echo 'SELFTEST local=FAIL nat=CONE relay=SKIP'; exit 3", false,
            "本机 UDP 传输不可用（安全软件/端口占用）", "FAIL", "CONE", "SKIP"},
        Row{"crlf_and_noise_first",
            "printf 'starting\\r\\nSELFTEST local=PASS nat=CONE relay=SKIP\\r\\nSELFTEST "
            "local=FAIL\\r\\n'; exit 0",
            true, "UDP 直传可用", "PASS", "CONE", "SKIP"},
        Row{"signal", kGood + "; kill -9 $$", false, "自检未通过（exit=137）", "PASS", "CONE",
            "SKIP"},
        // Megabytes of diagnostics before the line: the pipes are read while the child runs.
        Row{"chatty_stderr",
            "head -c 4000000 /dev/zero | tr '\\000' e >&2; head -c 3000000 /dev/zero; echo; " +
                kGood + "; exit 0",
            true, "UDP 直传可用", "PASS", "CONE", "SKIP"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VaroTest, StillRunningAtTheLimitIsKilled) {
  // exec puts sleep in the place of the shell, so the kill hits the process that waits. A separate
  // sleep could live on and hold the pipes open.
  fake_varo(kGood + "; exec sleep 60");
  auto store = open_store();
  const auto t0 = std::chrono::steady_clock::now();
  const VaroResult r = varo_echo_selftest(
      store, SelftestTimings{std::chrono::milliseconds(120), std::chrono::seconds(1)});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "自检超时（网络或安全软件拦截）");
  EXPECT_EQ(r.local, "PASS");  // what it printed before it was killed is read
  // The time is measured, so it is at least the limit of 1 second.
  EXPECT_GE(r.ms, 1000u);
  // Far below the 60 seconds of the sleep: the call came back because of the kill and did not wait
  // for the script.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(VaroTest, ArgumentsFromTheSettings) {
  fake_varo(kGood);
  auto store = open_store();
  // The blanks around the address must be gone in the argument list.
  store.config["p2p.echo"] = " 127.0.0.1:7 ";
  store.config["p2p.echo_fp"] = std::string(64, 'f');
  store.config["p2p.echo_id"] = "echo1";
  (void)varo_echo_selftest(store);
  EXPECT_THAT(fake_varo_args(), ElementsAre("selftest", "--echo", "127.0.0.1:7", "--echo-fp",
                                            std::string(64, 'f'), "--echo-id", "echo1"));

  // Blanks: the built-in echo peer; a blank fingerprint is passed as an empty argument.
  store.config["p2p.echo"] = "   ";
  store.config["p2p.echo_fp"] = "  ";
  // Erased and not blanked, so this one takes the route of a missing key to its default.
  store.config.erase("p2p.echo_id");
  (void)varo_echo_selftest(store);
  EXPECT_THAT(fake_varo_args(),
              ElementsAre("selftest", "--echo", std::string(kEchoPeerDefault), "--echo-fp", "",
                          "--echo-id", std::string(kEchoIdDefault)));
}

TEST_F(VaroTest, NoProgramOrOneThatCannotStart) {
  auto store = open_store();
  // Compares the whole result: nothing ran, so the fields are empty and the time is 0.
  EXPECT_EQ(varo_echo_selftest(store),
            (VaroResult{false, "", "", "", "缺少 zyv-varo.exe（分发包不完整）", 0}));

  // A folder of that name is no program; a file that cannot run is found and fails to start.
  fs::create_directories(root() / "tools" / "zyv-varo");
  EXPECT_EQ(varo_echo_selftest(store).detail, "缺少 zyv-varo.exe（分发包不完整）");
  fs::remove(root() / "tools" / "zyv-varo");
  write_text(root() / "tools" / "zyv-varo", "not a program");
  // Without an execute bit the file still passes the search, which asks for a file and not for a
  // program that can run, and fails at the start.
  fs::permissions(root() / "tools" / "zyv-varo", fs::perms::owner_read | fs::perms::owner_write);
  const VaroResult r = varo_echo_selftest(store);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.detail, StartsWith("启动自检失败："));
  // Longer than the prefix, so a cause follows it; its wording depends on the system and is not
  // compared.
  EXPECT_GT(r.detail.size(), std::string("启动自检失败：").size());
  EXPECT_EQ(r.ms, 0u);
  // The joined text is empty only if all three fields are.
  EXPECT_EQ(r.local + r.nat + r.relay, "");
}

}  // namespace
}  // namespace zyv::varo
