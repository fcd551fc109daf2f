// The transfer ports' firewall rules: stand-in tools for the decisions (root or sudo, nft or
// iptables, what the ruleset holds, failing commands), and the real nft in a network namespace
// of the test's own.
#include <gmock/gmock.h>

#include <unistd.h>

#include <cstdlib>

#include "varo/varo.h"
#include "varo_fixture.h"

namespace zyv::varo {
namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAre;
using testing::FirewallTools;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::VaroTest;
using testing::write_text;

using Calls = std::vector<std::vector<std::string>>;

// The listing call. It shows up twice in a full run, because the ruleset is read anew for each of
// the two port rules.
const std::vector<std::string> kList{"-j", "list", "ruleset"};

// The arguments expected for one inserted rule. The comment carries its own quotes, since nft
// joins its arguments and parses the result, and a name with blanks would fall apart without them.
std::vector<std::string> insert(const std::string& family, const std::string& table,
                                const std::string& chain, const std::string& ports,
                                const std::string& name) {
  return {
      "insert",          "rule", family, table, chain, "udp", "dport", ports, "accept", "comment",
      "\"" + name + "\""};
}

// An nft -j listing of these items.
std::string ruleset(const std::vector<Json>& items) {
  Json all = Json::array();
  // nft opens its listing with a metainfo item, so the reader has to pass over items that are
  // neither chain nor rule.
  all.push_back(Json{{"metainfo", {{"version", "1.0.6"}, {"json_schema_version", 1}}}});
  for (const auto& i : items) all.push_back(i);
  return Json{{"nftables", all}}.dump();
}

// A base chain as nft lists it. The decisions below turn on hook and policy; handle, type and prio
// are fixed filler.
Json chain(const std::string& family, const std::string& table, const std::string& name,
           const std::string& hook, const std::string& policy) {
  return Json{{"chain",
               {{"family", family},
                {"table", table},
                {"name", name},
                {"handle", 1},
                {"type", "filter"},
                {"hook", hook},
                {"prio", 0},
                {"policy", policy}}}};
}

// A rule that matches something and then gives its verdict, which nft writes as a key with a null
// value, such as {"drop": null}.
Json rule(const std::string& family, const std::string& table, const std::string& chain_name,
          const std::string& verdict, const std::string& comment = "") {
  Json r{{"family", family},
         {"table", table},
         {"chain", chain_name},
         {"handle", 5},
         {"expr",
          Json::array({Json{{"match", {{"op", "=="}, {"right", 22}}}}, Json{{verdict, nullptr}}})}};
  // The key is left out when there is no comment, so rules without a name are covered too.
  if (!comment.empty()) r["comment"] = comment;
  return Json{{"rule", r}};
}

class Firewall : public VaroTest {
 protected:
  FirewallTools tools{dir.path() / "bin"};
  // Whether the caller is root is stated here, not read from the process, so both ways can be
  // tested by whoever runs the tests.
  FirewallSetup as_root() const { return {true, tools.dir().string()}; }
  FirewallSetup as_user() const { return {false, tools.dir().string()}; }
};

TEST_F(Firewall, NothingDropsSoBothRulesHold) {
  // The output chain drops by policy, but only input chains matter for incoming packets, so it
  // must not lead to an insert.
  tools.add_nft(ruleset({chain("inet", "filter", "input", "input", "accept"),
                         rule("inet", "filter", "input", "accept"),
                         chain("inet", "filter", "output", "output", "drop")}));
  const auto r = ensure_firewall_rules(as_root());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "ZYV UDP P2P 已存在; ZYV UDP Share 已存在");
  // Two listings and no insert: "已存在" also stands for a rule that is not needed because nothing
  // drops.
  EXPECT_EQ(tools.calls("nft"), (Calls{kList, kList}));
}

TEST_F(Firewall, RulesGoIntoEveryDroppingInputChain) {
  // Two of these chains need the rules: filter input for its drop policy and other inp for its
  // reject rule, although its policy accepts. The chain in table quiet drops nothing, and forward
  // and ingress are not input hooks.
  tools.add_nft(
      ruleset({chain("inet", "filter", "input", "input", "drop"),
               chain("ip", "other", "inp", "input", "accept"), rule("ip", "other", "inp", "reject"),
               chain("ip6", "quiet", "in", "input", "accept"),
               chain("inet", "filter", "forward", "forward", "drop"),
               chain("netdev", "edge", "ingress", "ingress", "drop")}));
  const auto r = ensure_firewall_rules(as_root());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "ZYV UDP P2P 已添加; ZYV UDP Share 已添加");
  // For each port rule one listing, then one insert for each of the two chains: six calls, with
  // the P2P rule finished before the Share rule starts.
  EXPECT_EQ(tools.calls("nft"),
            (Calls{kList, insert("inet", "filter", "input", "49000", "ZYV UDP P2P"),
                   insert("ip", "other", "inp", "49000", "ZYV UDP P2P"), kList,
                   insert("inet", "filter", "input", "49000-49099", "ZYV UDP Share"),
                   insert("ip", "other", "inp", "49000-49099", "ZYV UDP Share")}));
}

TEST_F(Firewall, ARuleAlreadyThereIsNotAddedTwice) {
  // The P2P rule is accepted by name in both dropping chains, so it holds. The Share name is
  // missing in the first chain, and in the second it stands on a drop rule, which does not count,
  // so both chains get it.
  tools.add_nft(ruleset({chain("inet", "filter", "input", "input", "drop"),
                         rule("inet", "filter", "input", "accept", "ZYV UDP P2P"),
                         chain("ip", "two", "input", "input", "drop"),
                         rule("ip", "two", "input", "accept", "ZYV UDP P2P"),
                         rule("ip", "two", "input", "drop", "ZYV UDP Share")}));
  const auto r = ensure_firewall_rules(as_root());
  EXPECT_EQ(r.text, "ZYV UDP P2P 已存在; ZYV UDP Share 已添加");
  EXPECT_EQ(tools.calls("nft"),
            (Calls{kList, kList, insert("inet", "filter", "input", "49000-49099", "ZYV UDP Share"),
                   insert("ip", "two", "input", "49000-49099", "ZYV UDP Share")}));
}

TEST_F(Firewall, FailingCommands) {
  tools.add_nft(ruleset({chain("inet", "filter", "input", "input", "drop")}));
  // Listing works and only the insert fails. The text names both rules, so a failure of the first
  // does not stop the second from being tried.
  tools.set_insert_code(1);
  auto r = ensure_firewall_rules(as_root());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text,
            "ZYV UDP P2P 添加失败（可能不是管理员）; ZYV UDP Share 添加失败（可能不是管理员）");

  // A listing that fails says nothing about the chains: nothing is inserted.
  tools.set_list_code(1);
  tools.set_insert_code(0);
  // Clears the call log, so that the count below covers the second run alone.
  fs::remove(tools.dir() / "nft.calls");
  r = ensure_firewall_rules(as_root());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text,
            "ZYV UDP P2P 添加失败（可能不是管理员）; ZYV UDP Share 添加失败（可能不是管理员）");
  EXPECT_EQ(tools.calls("nft"), (Calls{kList, kList}));
}

// nft parses its joined arguments, so a ";" in a table name would end the command and begin
// another. Such a chain gets no insert, but it still drops, so the rules may not be reported as
// added even though filter input has a plain name.
TEST_F(Firewall, ChainNamesThatAreNotPlainWordsAreLeftAlone) {
  tools.add_nft(ruleset({chain("inet", "filter", "input", "input", "drop"),
                         chain("inet", "odd;table", "in put", "input", "drop")}));
  const auto r = ensure_firewall_rules(as_root());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text,
            "ZYV UDP P2P 添加失败（可能不是管理员）; ZYV UDP Share 添加失败（可能不是管理员）");
  // Looks through every argument of every call, listings included, for a trace of the odd table
  // name.
  for (const auto& call : tools.calls("nft")) {
    for (const auto& arg : call) EXPECT_EQ(arg.find("odd"), std::string::npos);
  }
}

TEST_F(Firewall, NotRootRunsThroughSudoWithoutAPassword) {
  tools.add_nft(ruleset({chain("inet", "filter", "input", "input", "drop")}));
  // Without sudo nothing can run.
  auto r = ensure_firewall_rules(as_user());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text,
            "ZYV UDP P2P 添加失败（可能不是管理员）; ZYV UDP Share 添加失败（可能不是管理员）");
  // nft is not tried directly without root: its log stays empty.
  EXPECT_THAT(tools.calls("nft"), IsEmpty());

  tools.add_sudo();
  r = ensure_firewall_rules(as_user());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "ZYV UDP P2P 已添加; ZYV UDP Share 已添加");
  const std::string nft = (tools.dir() / "nft").string();
  const auto sudo = tools.calls("sudo");
  // One listing and one insert for each of the two rules, each run through sudo.
  ASSERT_EQ(sudo.size(), 4u);
  // With -n sudo fails instead of waiting for a password. The tool is passed by its full path, so
  // sudo does not search for it.
  std::vector<std::string> want{"-n", nft};
  want.insert(want.end(), kList.begin(), kList.end());
  EXPECT_EQ(sudo[0], want);
  EXPECT_EQ(sudo[1][0], "-n");
  // Index 0 is -n and 1 the path of nft, so 2 is the first argument that nft itself gets.
  EXPECT_EQ(sudo[1][2], "insert");
  EXPECT_EQ(tools.calls("nft").size(), 4u);
}

TEST_F(Firewall, IptablesWhereNftIsMissing) {
  tools.add_iptables("-P INPUT DROP\n-A INPUT -i lo -j ACCEPT\n");
  auto r = ensure_firewall_rules(as_root());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "ZYV UDP P2P 已添加; ZYV UDP Share 已添加");
  // Only the INPUT chain is read, and again before each rule, as with nft. iptables writes the
  // port range with a colon, 49000:49099, where nft uses a dash.
  const std::vector<std::string> list{"-S", "INPUT"};
  EXPECT_EQ(tools.calls("iptables"),
            (Calls{list,
                   {"-I", "INPUT", "-p", "udp", "-m", "udp", "--dport", "49000", "-m", "comment",
                    "--comment", "ZYV UDP P2P", "-j", "ACCEPT"},
                   list,
                   {"-I", "INPUT", "-p", "udp", "-m", "udp", "--dport", "49000:49099", "-m",
                    "comment", "--comment", "ZYV UDP Share", "-j", "ACCEPT"}}));

  struct Row {
    std::string rules, text;
  };
  // An accept policy with no dropping rule needs nothing. One REJECT is enough to call for both
  // rules, even though it only matches tcp. A rule found by its comment holds when it accepts; the
  // same name on a DROP does not count.
  const Row rows[] = {
      {"-P INPUT ACCEPT\n", "ZYV UDP P2P 已存在; ZYV UDP Share 已存在"},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -j REJECT --reject-with icmp-port-unreachable\n",
       "ZYV UDP P2P 已添加; ZYV UDP Share 已添加"},
      {"-P INPUT DROP\n-A INPUT -p udp -m udp --dport 49000 -m comment --comment \"ZYV UDP P2P\" "
       "-j ACCEPT\n",
       "ZYV UDP P2P 已存在; ZYV UDP Share 已添加"},
      {"-P INPUT DROP\n-A INPUT -p udp -m comment --comment \"ZYV UDP Share\" -j DROP\n",
       "ZYV UDP P2P 已添加; ZYV UDP Share 已添加"},
  };
  for (const auto& row : rows) {
    tools.add_iptables(row.rules);
    EXPECT_EQ(ensure_firewall_rules(as_root()).text, row.text) << row.rules;
  }
}

TEST_F(Firewall, NoFirewallToolAtAll) {
  // Without a tool the state of the firewall is unknown, so the outcome is a failure and not
  // "already there", even for root.
  const auto r = ensure_firewall_rules(as_root());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text,
            "ZYV UDP P2P 添加失败（可能不是管理员）; ZYV UDP Share 添加失败（可能不是管理员）");
}

// --- the real nft, in a network namespace that ends with the child ---------------------------

struct ChildRun {
  // Stays -1 until the child's own exit code replaces it.
  int code = -1;
  std::string out, err;
};

// An empty result means that the namespace cannot be had here. A child that ran and failed comes
// back with its code and stderr, so the caller can tell a skip from a failure.
std::optional<ChildRun> run_in_namespace(const std::vector<std::string>& child_args) {
  // The sbin folders are named because nft often sits there and they may be absent from an
  // ordinary user's PATH.
  if (!platform::find_program("nft", std::string("/usr/sbin:/sbin:/usr/bin:/bin"))) {
    return std::nullopt;
  }
  auto unshare = platform::find_program("unshare");
  if (!unshare) return std::nullopt;
  const char* bin = std::getenv("ZYV_TEST_BIN_DIR");
  const fs::path child = fs::path(bin ? bin : ".") / "tests" / "core" / "varo" / "varo_fw_child";
  platform::SpawnOptions o;
  o.program = unshare->string();
  // Root gets a plain new network namespace; anyone else a user namespace mapped to root.
  if (::geteuid() == 0) {
    o.args = {"--net"};
  } else {
    o.args = {"--net", "--map-root-user"};
  }
  // The options of unshare come before the program; what follows it belongs to the child.
  o.args.push_back(child.string());
  o.args.insert(o.args.end(), child_args.begin(), child_args.end());
  o.stdout_spec = platform::OutputSpec::capture();
  o.stderr_spec = platform::OutputSpec::capture();
  auto r = platform::run(std::move(o), std::chrono::seconds(60));
  if (!r) return std::nullopt;
  ChildRun out{r->status.code(), r->out, r->err};
  // unshare puts its own name in its error messages, so a failed run that mentions it is taken as
  // a refused namespace and not as a failing child.
  if (out.code != 0 && out.err.find("unshare") != std::string::npos) return std::nullopt;
  return out;
}

TEST_F(VaroTest, RealNftInANamespace) {
  // An empty ruleset drops nothing: both hold, nothing is added.
  auto empty = run_in_namespace({});
  // Only the first run may skip. Once a namespace has worked, the second run must work too, hence
  // the ASSERT on it.
  if (!empty) GTEST_SKIP() << "no network namespace with nft here";
  ASSERT_EQ(empty->code, 0) << empty->err;
  // The child ensures the rules twice and prints a line for each. Nothing follows the dashes, so
  // the ruleset is still empty.
  EXPECT_EQ(empty->out,
            "ok=1 ZYV UDP P2P 已存在; ZYV UDP Share 已存在\n"
            "ok=1 ZYV UDP P2P 已存在; ZYV UDP Share 已存在\n---\n");

  // A dropping input chain as root: both added, listed by nft, then already there.
  write_text(dir.path() / "drop.nft",
             "table inet filter {\n  chain input {\n    type filter hook input priority 0; "
             "policy drop;\n    ct state invalid drop\n  }\n}\n");
  // The child loads this file first, so its first pass meets a dropping chain and its second pass
  // finds the rules of the first.
  auto dropping = run_in_namespace({(dir.path() / "drop.nft").string()});
  ASSERT_TRUE(dropping);
  ASSERT_EQ(dropping->code, 0) << dropping->err;
  EXPECT_THAT(dropping->out,
              ::testing::StartsWith("ok=1 ZYV UDP P2P 已添加; ZYV UDP Share 已添加\n"
                                    "ok=1 ZYV UDP P2P 已存在; ZYV UDP Share 已存在\n---\n"));
  EXPECT_THAT(dropping->out, HasSubstr("udp dport 49000 accept comment \"ZYV UDP P2P\""));
  EXPECT_THAT(dropping->out, HasSubstr("udp dport 49000-49099 accept comment \"ZYV UDP Share\""));
  // Inserted ahead of what drops.
  EXPECT_LT(dropping->out.find("ZYV UDP P2P\""), dropping->out.find("ct state invalid drop"));
}

}  // namespace
}  // namespace zyv::varo
