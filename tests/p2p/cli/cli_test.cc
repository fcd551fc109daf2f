// zyv-varo as a program: usage, exit codes, the error report, `hash` and `nat`.
#include <gtest/gtest.h>

#include "doubles/stun/fake_stun.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace zyv::varo {
namespace {

using test::FakeStun;
using test::run_program;
using test::TempDir;
using Mode = FakeStun::Mode;

// Expected standard error, compared byte for byte. Adjacent literals join without a break, so
// `--fp ` and the fingerprint placeholder stay on one output line; only `\n` ends a line.
const std::string kUsage =
    "用法:\n"
    "  zyv-varo hash   <目录>\n"
    "  zyv-varo seed   <目录> [--name N] [--port 49000] [--tracker http://IP:18082]\n"
    "  zyv-varo fetch  <目录> --id <ID> [--tracker http://IP:18082] [--peer 1.2.3.4:49000 --fp "
    "<证书指纹>]\n"
    "  zyv-varo nat    [--bind 本机IP]                                        # 只报本出口的 NAT "
    "能力，JSON\n"
    "  zyv-varo selftest [--echo 1.2.3.4:49010 --echo-fp <HEX> --echo-id <ID>]   # 退出码 3 = "
    "门禁不通过\n";

// Runs the binary with a default STUN setting that a test can replace. `env` is a by-value copy,
// so adding to it leaves the caller's map alone.
test::RunResult varo(const std::vector<std::string>& args,
                     std::map<std::string, std::string> env = {}) {
  // emplace keeps an entry that is already there, so a caller's own STUN list wins. The default is
  // a loopback address, which keeps these runs off public servers.
  env.emplace("ZYVUDPX_STUN", "127.0.0.2:9");
  return run_program(ZYV_VARO_BIN, args, env);
}

TEST(Cli, UsageAndExitCode2) {
  // Counts bytes, not characters: each Chinese character takes three in UTF-8. Any edit of the
  // text has to change this number too.
  ASSERT_EQ(kUsage.size(), 446u);
  // No verb, wrong case, unknown verb, an empty string as verb (not the same as no argument), then
  // each verb that needs a folder without one.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"HASH", "x"}, {"bogus"}, {""}, {"hash"}, {"seed"}, {"fetch"}}) {
    auto r = varo(args);
    EXPECT_EQ(r.code, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, HashMissingFolderIsTheErrorReport) {
  TempDir d;
  const std::string missing = (d / "nope").string();
  auto r = varo({"hash", missing});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: 读目录失败 " + missing +
                       "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(Cli, HashEmptyFolder) {
  TempDir d;
  auto r = varo({"hash", d.path().string()});
  EXPECT_EQ(r.code, 0);
  // The id is the SHA-256 of zero bytes: with no files, nothing else enters the hash.
  EXPECT_EQ(r.out,
            "id=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "files=0 total=0\n");
  EXPECT_EQ(r.err, "");
}

TEST(Cli, HashListing) {
  TempDir d;
  // 74 characters, wider than the 60-character column: the name must come out whole, followed by a
  // single space.
  const std::string long_name = std::string(70, 'L') + ".bin";
  d.write("a.txt", "abc");
  d.write("模型/权重.bin", std::string(1234567, 'w'));
  // Written last but expected first: the listing goes by name, where `L` sorts before `a` and both
  // before the UTF-8 bytes of the Chinese name.
  d.write(long_name, "");
  auto r = varo({"hash", d.path().string()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string id, counts, l1, l2, l3;
  std::getline(lines, id);
  std::getline(lines, counts);
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  EXPECT_EQ(id.size(), 3u + 64);
  // 3 + 1234567 + 0 bytes.
  EXPECT_EQ(counts, "files=3 total=1234570");
  // Path padded to 60 characters (not bytes), size right-aligned in 12, 16 hex digits.
  EXPECT_EQ(l1, "  " + long_name + " " + "           0" + " e3b0c44298fc1c14");
  EXPECT_EQ(l2, "  a.txt" + std::string(55, ' ') + " " + "           3" + " ba7816bf8f01cfea");
  // The path has 9 characters but 17 bytes; 9 + 51 fills the 60 columns, while padding by bytes
  // would leave only 43 spaces. The six spaces before the size are one separator and five of right
  // alignment.
  EXPECT_TRUE(l3.starts_with("  模型/权重.bin" + std::string(51, ' ') + "      1234567 ")) << l3;
}

// `--id` is taken as a relative folder name, so the run fails on reading it (exit code 1) instead
// of printing the usage (2).
TEST(Cli, ArgumentThatLooksLikeAnOptionIsTheFolder) {
  TempDir d;
  auto r = run_program(ZYV_VARO_BIN, {"hash", "--id", "X"}, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: 读目录失败 --id\n")) << r.err;
}

struct NatCase {
  // Becomes the suffix of the test's name, where gtest accepts only letters, digits and
  // underscores.
  const char* name;
  // One fake server per entry, at most three, the number of addresses the test has.
  std::vector<Mode> modes;
  const char* bind;  // nullptr: no --bind
  const char* nat;
  bool can_upload;
};

class NatVerb : public ::testing::TestWithParam<NatCase> {};

TEST_P(NatVerb, PrintsTheJsonLine) {
  const auto& c = GetParam();
  std::vector<std::unique_ptr<FakeStun>> fakes;
  std::string list;
  const char* ips[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (std::size_t i = 0; i < c.modes.size(); ++i) {
    fakes.push_back(std::make_unique<FakeStun>(ips[i], c.modes[i]));
    // 1000, 2000, 3000: a different offset for each server, so two PortOffset fakes don't share
    // one.
    fakes.back()->port_offset = 1000 * static_cast<int>(i + 1);
    list += (i ? "," : "") + fakes.back()->address();
  }
  std::vector<std::string> args{"nat"};
  if (c.bind) {
    args.push_back("--bind");
    args.push_back(c.bind);
  }
  auto r = run_program(ZYV_VARO_BIN, args, {{"ZYVUDPX_STUN", list}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string expect_start =
      std::string("{\"can_upload\":") + (c.can_upload ? "true" : "false") + ",\"detail\":\"";
  EXPECT_TRUE(r.out.starts_with(expect_start)) << r.out;
  // Together with the start check this fixes the key order; the wording of `detail` and the mapped
  // addresses are left open here.
  EXPECT_TRUE(r.out.ends_with(std::string("],\"nat\":\"") + c.nat + "\"}\n")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

// `unknown_one` shows that one usable answer out of two decides nothing. `bind_hostname_ignored`
// expects `cone`, the result without `--bind`, because `localhost` is not an IP literal.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NatVerb,
    ::testing::Values(
        NatCase{"cone", {Mode::Observed, Mode::Observed, Mode::Observed}, nullptr, "cone", true},
        NatCase{"symmetric", {Mode::PortOffset, Mode::PortOffset}, nullptr, "symmetric", false},
        NatCase{"cgnat", {Mode::Observed, Mode::OtherIp}, nullptr, "cgnat", false},
        NatCase{"unknown_silent", {Mode::Silence}, nullptr, "unknown", false},
        NatCase{"unknown_one", {Mode::Observed, Mode::WrongTxid}, nullptr, "unknown", false},
        NatCase{"public", {Mode::Observed, Mode::PortOffset}, "127.0.0.1", "public", true},
        NatCase{
            "bind_hostname_ignored", {Mode::Observed, Mode::Observed}, "localhost", "cone", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, NatExactLineAndBindFailure) {
  // Fixed fakes give the same mapped address on every run, so the whole line can be compared.
  FakeStun a("127.0.0.2", Mode::Fixed), b("127.0.0.3", Mode::Fixed);
  auto r =
      run_program(ZYV_VARO_BIN, {"nat"}, {{"ZYVUDPX_STUN", a.address() + " , " + b.address()}});
  EXPECT_EQ(r.out,
            "{\"can_upload\":true,\"detail\":\"这个网络的 NAT 对同一个本地端口只用一个公网出口，"
            "可以给别的用户供源。\",\"mapped\":[\"203.0.113.7:50312\",\"203.0.113.7:50312\"],"
            "\"nat\":\"cone\"}\n");
  // An address reserved for documentation, which no local interface should have, so the bind
  // fails. The verb still exits with 0 and reports the failure inside the JSON.
  auto bad = varo({"nat", "--bind", "192.0.2.1"});
  EXPECT_EQ(bad.code, 0);
  EXPECT_EQ(bad.out,
            "{\"can_upload\":false,\"detail\":\"本机 UDP 端口开不起来：Cannot assign requested "
            "address (os error 99)\",\"mapped\":[],\"nat\":\"unknown\"}\n");
}

}  // namespace
}  // namespace zyv::varo
