// The inbound rules for the transfer ports on nftables (iptables where nft is missing).
//
// Only input base chains that drop or reject something can keep the ports closed; a ruleset
// without one lets everything in already. Into each such chain that lacks it, an accept rule
// commented with the rule's name goes at the top, ahead of whatever drops.
#include <fmt/format.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/json_io.h"
#include "varo/varo.h"
#include "zyv/platform/env.h"
#include "zyv/platform/process.h"
#include "zyv/platform/system.h"

namespace zyv::varo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSbinFolders = "/usr/local/sbin:/usr/sbin:/sbin";

// Runs a firewall tool as root: itself when this process is root, else through `sudo -n`.
class Runner {
 public:
  explicit Runner(const FirewallSetup& setup) {
    elevated_ = setup.elevated.value_or(platform::is_elevated());
    if (setup.search_path) {
      path_ = *setup.search_path;
    } else {
      path_ = platform::env_var("PATH").value_or("");
      if (!path_.empty()) path_ += ":";
      path_ += kSbinFolders;
    }
    if (!elevated_) sudo_ = platform::find_program("sudo", path_);
  }

  std::optional<fs::path> find(const char* name) const {
    return platform::find_program(name, path_);
  }

  // Standard output when the command started and ended with exit code 0.
  std::optional<std::string> run(const fs::path& program, std::vector<std::string> args) const {
    platform::SpawnOptions o;
    if (elevated_) {
      o.program = program.string();
      o.args = std::move(args);
    } else {
      if (!sudo_) return std::nullopt;
      o.program = sudo_->string();
      o.args = {"-n", program.string()};
      o.args.insert(o.args.end(), args.begin(), args.end());
    }
    o.stdout_spec = platform::OutputSpec::capture();
    o.stderr_spec = platform::OutputSpec::null_device();
    // Tool output is parsed: keep it in the untranslated form.
    o.env_set = {{"LC_ALL", "C"}};
    auto ran = platform::run(std::move(o));
    if (!ran || !ran->status.success()) return std::nullopt;
    return std::move(ran->out);
  }

 private:
  bool elevated_ = false;
  std::string path_;
  std::optional<fs::path> sudo_;
};

// One input base chain that drops or rejects, and the names of the rules that accept in it.
struct DroppingChain {
  std::vector<std::string> address;  // nft: family, table, chain
  std::set<std::string> accepted;    // comments of accept rules
};

// What a backend saw: the dropping input chains.
using ChainList = std::vector<DroppingChain>;

bool holds(const ChainList& chains, std::string_view rule) {
  for (const auto& c : chains) {
    if (!c.accepted.contains(std::string(rule))) return false;
  }
  return true;
}

// nft reads its arguments as one command text; names that are not plain words could change
// what that text says, so such chains are left alone (and the rule reported as not added).
bool plain_nft_name(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  const auto first = static_cast<unsigned char>(s[0]);
  if (!std::isalpha(first) && first != '_') return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

bool has_key(const Json& expr, std::string_view key) {
  return expr.is_object() && expr.contains(std::string(key));
}

class NftBackend {
 public:
  NftBackend(const Runner& runner, fs::path nft) : runner_(runner), nft_(std::move(nft)) {}

  std::optional<ChainList> list() const {
    auto out = runner_.run(nft_, {"-j", "list", "ruleset"});
    if (!out) return std::nullopt;
    auto doc = util::parse_json_strict(*out);
    if (!doc || !doc->is_object()) return std::nullopt;
    const Json* items = util::json_member(*doc, "nftables");
    if (items == nullptr || !items->is_array()) return std::nullopt;

    // Input base chains by (family, table, name), in the order listed.
    std::map<std::vector<std::string>, DroppingChain> chains;
    std::map<std::vector<std::string>, bool> dropping;
    std::vector<std::vector<std::string>> order;
    for (const Json& item : *items) {
      const Json* chain = util::json_member(item, "chain");
      if (chain == nullptr) continue;
      const std::string family = util::json_str(*chain, "family");
      if (util::json_str(*chain, "hook") != "input" ||
          (family != "ip" && family != "ip6" && family != "inet")) {
        continue;
      }
      std::vector<std::string> key{family, util::json_str(*chain, "table"),
                                   util::json_str(*chain, "name")};
      chains[key].address = key;
      dropping[key] = util::json_str(*chain, "policy") == "drop";
      order.push_back(key);
    }
    for (const Json& item : *items) {
      const Json* rule = util::json_member(item, "rule");
      if (rule == nullptr) continue;
      std::vector<std::string> key{util::json_str(*rule, "family"), util::json_str(*rule, "table"),
                                   util::json_str(*rule, "chain")};
      auto it = chains.find(key);
      if (it == chains.end()) continue;
      const Json* expr = util::json_member(*rule, "expr");
      if (expr == nullptr || !expr->is_array()) continue;
      bool accepts = false;
      for (const Json& e : *expr) {
        if (has_key(e, "drop") || has_key(e, "reject")) dropping[key] = true;
        if (has_key(e, "accept")) accepts = true;
      }
      const std::string comment = util::json_str(*rule, "comment");
      if (accepts && !comment.empty()) it->second.accepted.insert(comment);
    }
    ChainList out_chains;
    for (const auto& key : order) {
      if (dropping[key]) out_chains.push_back(chains[key]);
    }
    return out_chains;
  }

  bool add(const DroppingChain& chain, const FirewallRule& rule) const {
    for (const auto& piece : chain.address) {
      if (!plain_nft_name(piece)) return false;
    }
    return runner_
        .run(nft_, {"insert", "rule", chain.address[0], chain.address[1], chain.address[2], "udp",
                    "dport", std::string(rule.ports), "accept", "comment",
                    fmt::format("\"{}\"", rule.name)})
        .has_value();
  }

 private:
  const Runner& runner_;
  fs::path nft_;
};

// The INPUT chain of iptables' filter table (IPv4).
class IptablesBackend {
 public:
  IptablesBackend(const Runner& runner, fs::path iptables)
      : runner_(runner), iptables_(std::move(iptables)) {}

  std::optional<ChainList> list() const {
    auto out = runner_.run(iptables_, {"-S", "INPUT"});
    if (!out) return std::nullopt;
    DroppingChain chain;
    chain.address = {"INPUT"};
    bool drops = false;
    std::size_t pos = 0;
    while (pos < out->size()) {
      std::size_t nl = out->find('\n', pos);
      if (nl == std::string::npos) nl = out->size();
      const std::string line = out->substr(pos, nl - pos);
      pos = nl + 1;
      if (line == "-P INPUT DROP") drops = true;
      if (!line.starts_with("-A INPUT ")) continue;
      if (line.ends_with(" -j DROP") || line.ends_with(" -j REJECT") ||
          line.find(" -j REJECT ") != std::string::npos) {
        drops = true;
      }
      if (line.ends_with(" -j ACCEPT")) {
        for (const auto& rule : kFirewallRules) {
          if (line.find(fmt::format("--comment \"{}\" ", rule.name)) != std::string::npos) {
            chain.accepted.insert(std::string(rule.name));
          }
        }
      }
    }
    ChainList chains;
    if (drops) chains.push_back(std::move(chain));
    return chains;
  }

  bool add(const DroppingChain&, const FirewallRule& rule) const {
    std::string ports(rule.ports);
    for (auto& c : ports) {
      if (c == '-') c = ':';
    }
    return runner_
        .run(iptables_, {"-I", "INPUT", "-p", "udp", "-m", "udp", "--dport", ports, "-m", "comment",
                         "--comment", std::string(rule.name), "-j", "ACCEPT"})
        .has_value();
  }

 private:
  const Runner& runner_;
  fs::path iptables_;
};

template <class Backend>
std::string ensure_rule(const Backend& backend, const FirewallRule& rule) {
  auto chains = backend.list();
  if (chains && holds(*chains, rule.name)) return fmt::format("{} 已存在", rule.name);
  bool added = chains.has_value();
  if (added) {
    for (const auto& chain : *chains) {
      if (chain.accepted.contains(std::string(rule.name))) continue;
      if (!backend.add(chain, rule)) added = false;
    }
  }
  return added ? fmt::format("{} 已添加", rule.name)
               : fmt::format("{} 添加失败（可能不是管理员）", rule.name);
}

}  // namespace

FirewallOutcome ensure_firewall_rules(const FirewallSetup& setup) {
  const Runner runner(setup);
  std::vector<std::string> messages;
  if (auto nft = runner.find("nft")) {
    const NftBackend backend(runner, *nft);
    for (const auto& rule : kFirewallRules) messages.push_back(ensure_rule(backend, rule));
  } else if (auto iptables = runner.find("iptables")) {
    const IptablesBackend backend(runner, *iptables);
    for (const auto& rule : kFirewallRules) messages.push_back(ensure_rule(backend, rule));
  } else {
    for (const auto& rule : kFirewallRules) {
      messages.push_back(fmt::format("{} 添加失败（可能不是管理员）", rule.name));
    }
  }
  FirewallOutcome out;
  out.ok = true;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out.text += "; ";
    out.text += messages[i];
    if (messages[i].find("失败") != std::string::npos) out.ok = false;
  }
  return out;
}

}  // namespace zyv::varo
