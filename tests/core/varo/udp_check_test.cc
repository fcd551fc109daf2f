// The check on the core handle: with stand-ins for the firewall hint, and end to end with the
// real zyv-varo against STUN doubles (one fixed mapping: a cone NAT) and a real echo seed.
#include <gmock/gmock.h>

#include <regex>
#include <thread>

#include "api/core/varo_api.h"
#include "doubles/stun/fake_stun.h"
#include "util/json_io.h"
#include "varo/varo.h"
#include "varo_fixture.h"

namespace zyv::varo {
namespace {

namespace fs = std::filesystem;

using api::core_udp_check;
using api::core_varo_status;
using test::FakeStun;
using ::testing::EndsWith;
using testing::FirewallTools;
using testing::read_text;
using ::testing::StartsWith;
using testing::VaroTest;
using testing::write_text;

class UdpCheck : public VaroTest {
 protected:
  FirewallTools tools{dir.path() / "bin"};

  // The slot outlives the test, so a core left in it would be seen by the next one.
  void TearDown() override { state::core_slot_set(nullptr); }

  // The core goes into the slot for the core_ functions, which look there, and is returned for
  // tests that read its state or call the worker directly.
  state::CoreHandlePtr start_core(store::Store store) {
    auto core = std::make_shared<state::CoreHandle>(state::core_state_new(std::move(store)));
    state::core_slot_set(core);
    return core;
  }
  // Firewall commands only ever reach the stand-ins.
  void use_tools(bool elevated) {
    options = UdpCheckOptions{FirewallSetup{elevated, tools.dir().string()}, {}};
  }
  UdpCheckOptions options;
};

TEST_F(UdpCheck, NothingWithoutACoreOrBeforeTheFirstCheck) {
  state::core_slot_set(nullptr);
  EXPECT_EQ(core_udp_check(options), "");
  EXPECT_EQ(core_varo_status(), "");
  EXPECT_EQ(api::core_udp_check_result(), std::nullopt);
  EXPECT_EQ(api::core_varo_result(), std::nullopt);
  // A core that has not checked yet answers just like no core at all.
  start_core(open_store());
  EXPECT_EQ(core_varo_status(), "");
  EXPECT_EQ(api::core_varo_result(), std::nullopt);
}

TEST_F(UdpCheck, TheFirewallHintOnlyWhenBothFailed) {
  auto core = start_core(open_store());
  fake_varo("echo 'SELFTEST local=FAIL nat=UNKNOWN relay=SKIP'; exit 3");

  // Not root, no sudo: both rules fail.
  use_tools(false);
  const std::string text = core_udp_check(options);
  // The lambda returns a copy, so the result can be compared after with() has ended.
  const auto last = core->with([](auto& s) { return s.last_udp_check; });
  ASSERT_TRUE(last);
  // The time differs from run to run, so it is taken from the stored result. That also ties the
  // returned text to what the core keeps.
  EXPECT_EQ(text,
            R"({"ok":false,"local":"FAIL","nat":"UNKNOWN","relay":"SKIP","detail":")"
            R"(本机 UDP 传输不可用（安全软件/端口占用）；防火墙规则未能添加（需要管理员）","ms":)" +
                std::to_string(last->ms) + "}");
  EXPECT_EQ(core_varo_status(), text);
  EXPECT_EQ(api::core_varo_result(), last);  // the same result, not made into text

  // The rules hold: the test's own text alone.
  tools.add_nft(R"({"nftables":[]})");
  use_tools(true);
  // The worker returns the result itself, where core_udp_check gives JSON text, and it stores the
  // result in the core too.
  const VaroResult r = udp_check_worker(core, options);
  EXPECT_EQ(r.detail, "本机 UDP 传输不可用（安全软件/端口占用）");
  EXPECT_EQ(core->with([](auto& s) { return s.last_udp_check; }), r);

  // A passing test needs no hint, whatever the firewall did.
  fs::remove(tools.dir() / "nft");
  fake_varo("echo 'SELFTEST local=PASS nat=CONE relay=SKIP'; exit 0");
  EXPECT_EQ(udp_check_worker(core, options).detail, "UDP 直传可用");
}

// --- the real program ----------------------------------------------------------------------

fs::path varo_from_build() {
  // Without the variable the path is taken from the current folder.
  const char* bin = std::getenv("ZYV_TEST_BIN_DIR");
  return fs::path(bin ? bin : ".") / "p2p_udp" / "zyv-varo";
}

// A running `zyv-varo seed` serving a small unit as "echo1" on 127.0.0.1.
class EchoSeed {
 public:
  // Starts the seed and waits until it has printed its port and fingerprint. Failure does not
  // throw: port_ stays empty and ready() is false, so a test has to ask that first.
  explicit EchoSeed(const fs::path& dir) : out_(dir / "echo.out") {
    write_text(dir / "echo_unit" / "e.bin", std::string(70000, 'e'));
    platform::SpawnOptions o;
    o.program = varo_from_build().string();
    // Port 0 lets the system choose a free one, which is why the real port must be read from the
    // output.
    o.args = {"seed", (dir / "echo_unit").string(), "--bind", "127.0.0.1", "--port", "0", "--id",
              "echo1"};
    // A file and not a pipe: it can be read again from the start on each try, and nobody has to
    // drain it while the seed runs.
    o.stdout_spec = platform::OutputSpec::to_file(out_);
    o.stderr_spec = platform::OutputSpec::to_file(dir / "echo.err");
    auto c = platform::spawn(o);
    if (!c) {
      // ASSERT needs to return from a void function and cannot be used in a constructor, so the
      // failure is recorded and the constructor left by hand.
      ADD_FAILURE() << c.error().full();
      return;
    }
    child_ = std::move(*c);
    const std::regex line("SEED port=(\\d+) cert_fp=([0-9a-f]{64})");
    // Up to 1000 tries 20 ms apart, about 20 seconds, ending as soon as the line is there.
    for (int i = 0; i < 1000 && port_.empty(); ++i) {
      std::smatch m;
      // A named string, because the matches point into it until they are copied to the members.
      const std::string text = read_text(out_);
      if (std::regex_search(text, m, line)) {
        port_ = m[1];
        fp_ = m[2];
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~EchoSeed() {
    // The child is not valid if the start failed. After the kill, wait collects it, so no zombie
    // is left.
    if (child_.valid()) {
      child_.kill();
      child_.wait();
    }
  }
  std::string address() const { return "127.0.0.1:" + port_; }
  const std::string& fp() const { return fp_; }
  bool ready() const { return !port_.empty(); }

 private:
  fs::path out_;
  platform::Child child_;
  std::string port_, fp_;
};

class RealSelftest : public UdpCheck {
 protected:
  void SetUp() override {
    UdpCheck::SetUp();
    ASSERT_TRUE(fs::exists(varo_from_build())) << varo_from_build();
    fs::create_directories(root() / "tools");
    // Placed where locate_varo_exe looks first.
    fs::copy_file(varo_from_build(), root() / "tools" / "zyv-varo");
    env.set("TMPDIR", dir.path().string());
    tools.add_nft(R"({"nftables":[]})");
    use_tools(true);
  }
  // The fingerprint is passed apart from the seed, so a test can pair a running seed with a wrong
  // one.
  state::CoreHandlePtr core_for(const EchoSeed& echo, const std::string& fp) {
    auto store = open_store();
    store.config["p2p.echo"] = echo.address();
    store.config["p2p.echo_fp"] = fp;
    store.config["p2p.echo_id"] = "echo1";
    return start_core(std::move(store));
  }
};

TEST_F(RealSelftest, ConeNatAndAWorkingEchoPeer) {
  // A cone NAT shows the same mapping to different destinations, so it takes two servers to
  // recognise one.
  FakeStun a("127.0.0.2", FakeStun::Mode::Fixed), b("127.0.0.3", FakeStun::Mode::Fixed);
  // Set before the check, because the program gets its environment when it is started.
  env.set("ZYVUDPX_STUN", a.address() + "," + b.address());
  EchoSeed echo(dir.path());
  ASSERT_TRUE(echo.ready());
  core_for(echo, echo.fp());

  const std::string text = core_udp_check(options);
  EXPECT_THAT(text, StartsWith(R"({"ok":true,"local":"PASS","nat":"CONE","relay":"PASS",)"
                               R"("detail":"UDP 直传可用","ms":)"));
  EXPECT_THAT(text, EndsWith("}"));
  // The time is not known beforehand, so the text is parsed and the number only checked to be
  // above 0.
  const auto parsed = util::parse_json_strict(text);
  ASSERT_TRUE(parsed);
  EXPECT_GT((*parsed)["ms"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(core_varo_status(), text);
  // Counts both servers together, without requiring a share from each.
  EXPECT_GE(a.requests() + b.requests(), 2);
}

TEST_F(RealSelftest, AWrongEchoFingerprint) {
  FakeStun a("127.0.0.2", FakeStun::Mode::Fixed), b("127.0.0.3", FakeStun::Mode::Fixed);
  env.set("ZYVUDPX_STUN", a.address() + "," + b.address());
  EchoSeed echo(dir.path());
  ASSERT_TRUE(echo.ready());
  // Well formed but not the seed's, so the peer is there and still must not count as reached.
  core_for(echo, std::string(64, 'a'));

  const auto parsed = util::parse_json_strict(core_udp_check(options));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["ok"], false);
  EXPECT_EQ((*parsed)["relay"], "FAIL");
  EXPECT_EQ((*parsed)["detail"], "公网回连失败（路由器/安全组拦 UDP 入站）");
}

// The echo peer runs and its fingerprint is right, so the NAT type alone makes this check fail.
TEST_F(RealSelftest, NoStunAnswers) {
  // A STUN list that names a port nobody answers on, so nothing leaves the machine.
  env.set("ZYVUDPX_STUN", "127.0.0.1:9");
  EchoSeed echo(dir.path());
  ASSERT_TRUE(echo.ready());
  core_for(echo, echo.fp());

  const auto parsed = util::parse_json_strict(core_udp_check(options));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["ok"], false);
  EXPECT_EQ((*parsed)["local"], "PASS");
  EXPECT_EQ((*parsed)["nat"], "UNKNOWN");
  EXPECT_EQ((*parsed)["detail"], "NAT 类型不适合直连：UNKNOWN（对称 NAT 无法打洞）");
}

}  // namespace
}  // namespace zyv::varo
