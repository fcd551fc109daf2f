// Whether this machine can take part in peer transfers: the inbound firewall rules for the
// transfer ports, the self-test of zyv-varo against an echo peer and its one-line verdict, and
// the tracker's ban question. Everything here blocks the calling background thread.
//
// The desktop's entry points on the core in the slot live in api/core/varo_api.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/core_state.h"
#include "state/varo_result.h"
#include "util/json.h"
#include "zyv/error.h"

namespace zyv::store {
struct Store;
}

namespace zyv::varo {

using state::VaroResult;

// --- firewall ------------------------------------------------------------------------------

struct FirewallRule {
  std::string_view name;
  std::string_view ports;  // one port or "first-last"
};

inline constexpr std::string_view kSeedPortDefault = "49000";
inline constexpr std::string_view kSharePortRange = "49000-49099";
inline constexpr FirewallRule kFirewallRules[] = {{"ZYV UDP P2P", kSeedPortDefault},
                                                  {"ZYV UDP Share", kSharePortRange}};

// Who runs the firewall commands and where they are looked for.
struct FirewallSetup {
  // Absent: whether this process runs as root. Root runs the commands itself; anyone else
  // through `sudo -n`, which fails rather than asks for a password.
  std::optional<bool> elevated;
  // Folders, ":"-separated, that nft, iptables and sudo are looked for in. Absent: PATH, then
  // /usr/local/sbin, /usr/sbin and /sbin (where the firewall tools live on Debian, outside an
  // ordinary user's PATH).
  std::optional<std::string> search_path;
};

struct FirewallOutcome {
  bool ok = false;   // no rule failed
  std::string text;  // one message per rule, joined by "; "
};

// Lets UDP in on the transfer ports: nftables, or iptables where nft is missing. A rule holds
// when every input base chain that drops or rejects carries an accept rule commented with the
// rule's name (so a ruleset that drops nothing holds already); otherwise such a rule is
// inserted at the top of each dropping input chain that lacks it. Messages: "{} 已存在",
// "{} 已添加", "{} 添加失败（可能不是管理员）". Never fails.
FirewallOutcome ensure_firewall_rules(const FirewallSetup& setup = {});

// --- self-test -----------------------------------------------------------------------------

// The built-in echo peer, its certificate fingerprint and the identity it serves.
inline constexpr std::string_view kEchoPeerDefault = "echo.zyv.example:49010";
inline constexpr std::string_view kEchoFpDefault =
    "5d0f3b8c2a61e4d79f08b1c6a3e2d5f4c7b9a0e1d2c3b4a5968778695a4b3c2d";
inline constexpr std::string_view kEchoIdDefault =
    "a3c1e5f7092b4d6f8e0a1c3e5b7d9f1a2c4e6b8d0f1a3c5e7b9d2f4a6c8e0b1d";

struct SelftestTimings {
  std::chrono::milliseconds poll{120};      // how often the running test is looked at
  std::chrono::milliseconds limit{120000};  // killed when still running this long after start
};

// udp_share::varo_program_in with the data root's "tools" folder and the data root itself
// first. The one-argument form takes the program folder (util::program_dir()).
std::optional<std::filesystem::path> locate_varo_exe(const store::Store& store);
std::optional<std::filesystem::path> locate_varo_exe(
    const store::Store& store, const std::optional<std::filesystem::path>& program_dir);

// The settings member `key` (a flat name) when it is a non-empty text, else `def`; trimmed.
std::string config_text(const store::Store& store, std::string_view key, std::string_view def);

// Runs `zyv-varo selftest --echo … --echo-fp … --echo-id …` and classifies what it printed.
// The child's output is read while it runs, so a talkative child never stalls on a full pipe.
// Never fails: every failure is a result with ok false and its text in detail.
VaroResult varo_echo_selftest(const store::Store& store, const SelftestTimings& timings = {});

// The rest of the first blank-separated piece of `line` that begins with "<key>="; empty when
// there is none.
std::string parse_selftest_field(std::string_view line, std::string_view key);

// {"ok","local","nat","relay","detail","ms"} (in that order in the desktop's ordered build).
Json varo_result_json(const VaroResult& r);

// --- the check of the core -----------------------------------------------------------------

struct UdpCheckOptions {
  FirewallSetup firewall;
  SelftestTimings selftest;
};

// Firewall rules, then the self-test on a copy of the core's store; when both failed the
// detail says that the rules could not be added. The result is kept as the core's last one.
VaroResult udp_check_worker(const state::CoreHandlePtr& core, const UdpCheckOptions& options);

// --- ban status ----------------------------------------------------------------------------

struct BanQueryTimings {
  long connect_timeout_ms = 30000;
  long total_timeout_ms = 45000;
};

inline constexpr std::string_view kBanUserAgent = "zyv-manager/1.0.0";

// GET <base without trailing "/">/banned?device=<device, percent-encoded>. The ban reason
// (or "服务器拉黑" when it is not a non-empty text) when the answer's "banned" is the boolean
// true; none otherwise. Errors: no device id, no connection, an answer that is not JSON.
Result<std::optional<std::string>> tracker_ban_query(std::string_view base, std::string_view device,
                                                     const BanQueryTimings& timings = {});

}  // namespace zyv::varo
