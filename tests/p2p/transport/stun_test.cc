// STUN probe against fake servers on 127.0.0.2-4, NAT classes and punching.
#include <gtest/gtest.h>

#include <chrono>

#include "base/runtime.h"
#include "doubles/stun/fake_stun.h"
#include "transport/stun.h"

namespace zyv::varo {
namespace {

using test::FakeStun;
using Mode = FakeStun::Mode;
using namespace std::chrono_literals;

// The wait for one server's answer. The timing checks below are computed from it, so changing it
// moves them too.
const StunTimeouts kFast{300ms};

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Runtime::build(2);
    ASSERT_TRUE(r);
    rt_ = std::move(*r);
  }

  NatReport probe(std::vector<std::string> servers, std::optional<asio::ip::address> bind = {}) {
    auto sock = UdpSocket::bind(rt_->executor(), 0, bind);
    EXPECT_TRUE(sock);
    // The socket and the list are coroutine parameters, so they live in the coroutine's frame
    // until it finishes; captures would live in the lambda object instead.
    auto task = [](std::shared_ptr<UdpSocket> s,
                   std::vector<std::string> list) -> asio::awaitable<Result<NatReport>> {
      auto p = probe_nat(s, std::move(list), kFast);
      co_return co_await std::move(p);
    };
    auto r = rt_->block_on(task(*sock, std::move(servers)));
    (*sock)->close();
    return r.value();
  }

  std::unique_ptr<Runtime> rt_;
};

TEST_F(Probe, ConeWhenAllSeeOneAddress) {
  FakeStun a("127.0.0.2"), b("127.0.0.3"), c("127.0.0.4");
  auto r = probe({a.address(), b.address(), c.address()});
  EXPECT_EQ(r.nat, "cone");
  ASSERT_EQ(r.mapped.size(), 3u);
  EXPECT_EQ(r.mapped[0], r.mapped[1]);
  EXPECT_TRUE(r.mapped[0].starts_with("127.0.0.1:")) << r.mapped[0];
  EXPECT_TRUE(nat_can_upload(r.nat));
  // One 20-byte request per server, each with its own random transaction id.
  ASSERT_EQ(a.received().size(), 1u);
  const auto ra = a.received()[0], rb = b.received()[0];
  ASSERT_EQ(ra.size(), 20u);
  // A Binding request with no attributes: type 0x0001, length 0, then the magic cookie 0x2112A442.
  // The remaining 12 bytes are the transaction id, compared next between two servers.
  EXPECT_EQ(std::vector<std::uint8_t>(ra.begin(), ra.begin() + 8),
            (std::vector<std::uint8_t>{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_NE(std::vector<std::uint8_t>(ra.begin() + 8, ra.end()),
            std::vector<std::uint8_t>(rb.begin() + 8, rb.end()));
}

TEST_F(Probe, SymmetricWhenPortsDiffer) {
  FakeStun a("127.0.0.2", Mode::PortOffset), b("127.0.0.3", Mode::PortOffset);
  // Gives the second server another shift, so both answers name the same IP but different ports.
  b.port_offset = 2000;
  auto r = probe({a.address(), b.address()});
  EXPECT_EQ(r.nat, "symmetric");
  EXPECT_EQ(r.mapped.size(), 2u);
  EXPECT_FALSE(nat_can_upload(r.nat));
}

TEST_F(Probe, CgnatWhenIpsDiffer) {
  // Differing IPs decide for "cgnat" before the ports are looked at.
  FakeStun a("127.0.0.2"), b("127.0.0.3", Mode::OtherIp);
  auto r = probe({a.address(), b.address()});
  EXPECT_EQ(r.nat, "cgnat");
  EXPECT_TRUE(r.mapped[1].starts_with("198.51.100.9:"));
}

TEST_F(Probe, UnknownWithOneOrNoAnswer) {
  FakeStun a("127.0.0.2"), b("127.0.0.3", Mode::Silence), c("127.0.0.4", Mode::Silence);
  auto one = probe({a.address(), b.address(), c.address()});
  EXPECT_EQ(one.nat, "unknown");
  EXPECT_EQ(one.mapped.size(), 1u);
  EXPECT_EQ(one.detail,
            "只有一台 STUN 回了话，判断不了 NAT 类型；只影响给别人供源，不影响正常使用。");
  // The same servers are probed again with the first one silenced too, so the second probe has to
  // sit out every wait.
  a.set_mode(Mode::Silence);
  const auto t0 = std::chrono::steady_clock::now();
  auto none = probe({a.address(), b.address(), c.address()});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(none.nat, "unknown");
  EXPECT_TRUE(none.mapped.empty());
  // The servers are waited for one after another: three waits of 300 ms, less 50 ms of slack, make
  // at least 850 ms.
  EXPECT_GE(took, 3 * kFast.wait - 50ms);
  EXPECT_EQ(b.requests(), 2);  // no retransmission: one request per probe
}

TEST_F(Probe, PublicWhenBoundToTheMappedAddress) {
  // The two servers report different ports, which would mean "symmetric" on an unspecified bind.
  // The mapped IP equals the bound one, and that match is tested first.
  FakeStun a("127.0.0.2"), b("127.0.0.3", Mode::PortOffset);
  auto r = probe({a.address(), b.address()}, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(r.nat, "public");
  EXPECT_EQ(r.detail, "本机直接在公网上，可以给别的用户供源。");
}

TEST_F(Probe, BrokenAnswersCountAsSilence) {
  struct Case {
    Mode mode;
    bool answers;
  };
  // With a single server, a rejected answer leaves `mapped` empty and an accepted one leaves
  // exactly one entry. Rejected answers are not errors of the probe: it still returns a report.
  for (auto [mode, answers] :
       {Case{Mode::WrongTxid, false}, Case{Mode::ErrorResponse, false}, Case{Mode::Ipv6Only, false},
        Case{Mode::FromOtherSocket, false}, Case{Mode::MappedOnly, true}}) {
    FakeStun a("127.0.0.2", mode);
    auto r = probe({a.address()});
    EXPECT_EQ(r.mapped.size(), answers ? 1u : 0u) << static_cast<int>(mode);
  }
}

TEST_F(Probe, FirstAddressAttributeWins) {
  FakeStun a("127.0.0.2", Mode::BothMappedFirst);
  auto r = probe({a.address()});
  ASSERT_EQ(r.mapped.size(), 1u);
  EXPECT_EQ(r.mapped[0], "203.0.113.7:50312");
}

TEST_F(Probe, UnusableServersAreSkippedAtOnce) {
  FakeStun a("127.0.0.2");
  const auto t0 = std::chrono::steady_clock::now();
  // An IPv6 server on an IPv4 socket (send fails), a bad entry, then a working one.
  auto r = probe({"[::1]:3478", "no port here:x", a.address()});
  // Waiting out both unusable servers would alone take 600 ms, so staying under that shows that
  // they did not each cost a full wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kFast.wait * 2);
  EXPECT_EQ(r.mapped.size(), 1u);
}

TEST(ClassifyNat, Rules) {
  struct Case {
    std::vector<std::string> mapped;
    // The address the socket is bound to, or nullopt when it is not known.
    std::optional<std::string> local;
    const char* nat;
  };
  // The rows fix the order of the rules. No answer is "unknown" whatever the local address; a
  // mapped IP equal to the local one is "public", even from a single answer. Otherwise one answer
  // is too few, differing IPs give "cgnat" whether or not the ports differ, and only then do
  // differing ports give "symmetric".
  const std::vector<Case> cases = {
      {{}, "1.2.3.4", "unknown"},
      {{"1.2.3.4:5"}, "0.0.0.0", "unknown"},
      {{"1.2.3.4:5"}, "1.2.3.4", "public"},
      {{"1.2.3.4:5", "9.9.9.9:1"}, "1.2.3.4", "public"},
      {{"1.2.3.4:5", "1.2.3.4:5"}, std::nullopt, "cone"},
      {{"1.2.3.4:5", "1.2.3.4:6"}, "0.0.0.0", "symmetric"},
      {{"1.2.3.4:5", "1.2.3.5:5"}, "0.0.0.0", "cgnat"},
      {{"1.2.3.4:5", "1.2.3.5:6"}, "0.0.0.0", "cgnat"},
  };
  for (const auto& c : cases) {
    auto r = classify_nat(c.mapped, c.local);
    EXPECT_EQ(r.nat, c.nat);
    EXPECT_EQ(r.mapped, c.mapped);
    EXPECT_FALSE(r.detail.empty());
  }
  // The kind is matched exactly, case included, and anything unrecognised counts as unable to
  // upload.
  for (auto [kind, up] : std::vector<std::pair<const char*, bool>>{{"cone", true},
                                                                   {"public", true},
                                                                   {"Cone", false},
                                                                   {"PUBLIC", false},
                                                                   {"symmetric", false},
                                                                   {"cgnat", false},
                                                                   {"unknown", false},
                                                                   {"", false}}) {
    EXPECT_EQ(nat_can_upload(kind), up) << kind;
  }
}

TEST(BindingResponse, AttributeWalk) {
  UdpSocket::TransactionId id{};
  for (int i = 0; i < 12; ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  // Builds a success response around `attrs` with the shared transaction id. `declared` overrides
  // the length field so that it can disagree with the bytes present; -1 writes the true length.
  auto hdr = [&](std::vector<std::uint8_t> attrs, int declared = -1) {
    std::vector<std::uint8_t> v(20 + attrs.size(), 0);
    const std::uint8_t head[8] = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 8; ++i) v[i] = head[i];
    for (int i = 0; i < 12; ++i) v[8 + i] = id[i];
    const std::size_t len = declared < 0 ? attrs.size() : static_cast<std::size_t>(declared);
    // The length goes out in network byte order, high byte first.
    v[2] = static_cast<std::uint8_t>(len >> 8);
    v[3] = static_cast<std::uint8_t>(len);
    for (std::size_t i = 0; i < attrs.size(); ++i) v[20 + i] = attrs[i];
    return v;
  };
  // SOFTWARE (3 bytes, padded to 4), then MAPPED-ADDRESS 10.0.0.1:258.
  auto v = hdr({0x80, 0x22, 0, 3, 'a', 'b', 'c', 0, 0, 1, 0, 8, 0, 1, 1, 2, 10, 0, 0, 1});
  // The walk must step over the pad byte: 4 header bytes, 3 of value and 1 of padding put the next
  // attribute at offset 8. Port bytes 1, 2 read as 1 * 256 + 2 = 258.
  auto m = parse_binding_response(UdpSocket::Bytes(v), id);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "10.0.0.1:258");
  // Declared length shorter than the attribute header: nothing usable.
  auto cut = hdr({0, 1, 0, 8, 0, 1, 1, 2, 10, 0, 0, 1}, 2);
  EXPECT_FALSE(parse_binding_response(UdpSocket::Bytes(cut), id));
  // Value runs past the datagram.
  auto trunc = hdr({0, 1, 0, 8, 0, 1, 1, 2, 10}, 12);
  // The attribute claims 8 value bytes, but only 5 follow its header.
  EXPECT_FALSE(parse_binding_response(UdpSocket::Bytes(trunc), id));
  auto other = id;
  // One flipped bit in the id is enough to make the same valid datagram a stranger's answer.
  other[0] ^= 1;
  EXPECT_FALSE(parse_binding_response(UdpSocket::Bytes(v), other));
}

TEST(PunchTo, ParsesLikeTheOption) {
  // Entries that do not parse are dropped without an error, while order and duplicates are kept.
  // The trimming also covers U+3000, the ideographic space.
  auto list = parse_punch_to_value(" 1.2.3.4:5 ,word,[::1]:7,,1.2.3.4:5\u3000");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(format_socket_addr(list[0]), "1.2.3.4:5");
  EXPECT_EQ(format_socket_addr(list[1]), "[::1]:7");
  EXPECT_EQ(format_socket_addr(list[2]), "1.2.3.4:5");
  EXPECT_TRUE(parse_punch_to_value("").empty());
  EXPECT_TRUE(parse_punch_to_value("1.2.3.4,01.2.3.4:5,1.2.3.4:65536,1.2.3.4:+5").empty());
}

}  // namespace
}  // namespace zyv::varo
