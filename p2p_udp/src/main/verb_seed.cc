// `seed <folder>`: offers the folder as one unit. Without a tracker it only serves; with one it
// also probes the NAT, announces itself as a complete holder, punches towards the peers the
// tracker names and the --punch-to targets, and keeps announcing.
#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <charconv>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/output.h"
#include "base/runtime.h"
#include "main/args.h"
#include "main/verbs.h"
#include "tls/cert.h"
#include "tracker/tracker.h"
#include "transport/addr.h"
#include "transport/manifest.h"
#include "transport/seed_server.h"
#include "transport/stun.h"

// g++ 12 warns about Asio's coroutine frame allocator pairing (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {

inline constexpr std::uint16_t SEED_PORT_DEFAULT = 49000;

// The verb's intervals.
struct SeedTimings {
  std::chrono::milliseconds server_settle{400};  // serve before the unit is announced
  std::chrono::seconds punch_to_every{5};
  std::uint64_t poll_default_s = 30;
  std::uint64_t poll_min_s = 2;
};

// Unit keys: letters, digits and . - _ @.
bool valid_unit_id(std::string_view id);

namespace {

// Unsigned decimal with an optional leading "+", as the options take it.
template <class T>
Result<T> parse_unsigned(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(fmt::format("无效的数字 \"{}\"", text), {"没有数字"});
  T v{};
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range)
    return fail(fmt::format("无效的数字 \"{}\"", text), {"数值超出范围"});
  if (ec != std::errc() || p != digits.data() + digits.size())
    return fail(fmt::format("无效的数字 \"{}\"", text), {"含有非数字字符"});
  return v;
}

bool unit_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '@';
}

std::string target_list(const std::vector<Endpoint>& targets) {
  std::string out = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i) out += ", ";
    out += format_socket_addr(targets[i]);
  }
  return out + "]";
}

void print_peers(const std::vector<Peer>& peers) {
  for (const auto& p : peers) log_line(fmt::format("  peer {} seen={}", p.addr, p.seen));
}

// Punches every peer address that reads as a socket address; the others are skipped.
void punch_peers(UdpSocket& sock, const std::vector<Peer>& peers) {
  std::vector<Endpoint> targets;
  for (const auto& p : peers)
    if (auto ep = parse_socket_addr(p.addr)) targets.push_back(*ep);
  punch(sock, targets);
}

asio::awaitable<void> serve_task(std::shared_ptr<UdpSocket> sock, Manifest manifest,
                                 std::string folder, SelfCert identity) {
  auto job = serve(std::move(sock), std::move(manifest), std::move(folder), std::move(identity));
  auto r = co_await std::move(job);
  if (!r) log_err_line("serve 失败: " + r.error().full());
}

asio::awaitable<void> punch_to_loop(std::shared_ptr<UdpSocket> sock, std::vector<Endpoint> targets,
                                    std::chrono::seconds every) {
  for (;;) {
    punch(*sock, targets);
    auto wait = sleep_for(every);
    co_await std::move(wait);
  }
}

// The network side of every seed of this process runs on one thread of its own.
asio::any_io_executor seed_net_executor() {
  static const asio::any_io_executor ex = start_dedicated_io_thread();
  return ex;
}

// The unit's manifest, built off the network thread, under the --id given (if any).
asio::awaitable<Result<Manifest>> seed_manifest(std::string folder, std::string name) {
  auto job =
      spawn_blocking([folder, name]() -> Result<Manifest> { return build_manifest(folder, name); });
  auto built = co_await std::move(job);
  if (!built) co_return fail(std::move(built.error()));
  Manifest manifest = std::move(*built);
  if (auto id = arg_value("--id")) {
    if (id->size() < 2 || id->size() > 72 || !valid_unit_id(*id))
      co_return fail("--id 必须是 2-72 位的字母数字与 . - _ @（单元键）");
    manifest.id = *id;
  }
  log_line(fmt::format("INFO id={} files={} total={}", manifest.id, manifest.files.size(),
                       manifest.total));
  co_return manifest;
}

// The probe of the NAT on the seed's socket, printed.
asio::awaitable<NatReport> probe_and_print(std::shared_ptr<UdpSocket> sock) {
  auto probe = probe_nat(sock);
  NatReport report = co_await std::move(probe);
  const std::string pub = report.mapped.empty() ? std::string() : report.mapped.front();
  log_line("PUB " + (pub.empty() ? std::string("未取得（STUN 不通，只能靠私网/直连）") : pub));
  log_line(fmt::format("NAT {} can_upload={}", report.nat,
                       nat_can_upload(report.nat) ? "true" : "false"));
  co_return report;
}

// The --punch-to targets, punched every few seconds in the background.
void start_punch_to(asio::any_io_executor ex, std::shared_ptr<UdpSocket> punch_sock,
                    const SeedTimings& timings) {
  auto targets = parse_punch_to_value(arg_value("--punch-to").value_or(""));
  if (targets.empty()) return;
  log_line("PUNCH 目标: " + target_list(targets));
  asio::co_spawn(ex, punch_to_loop(std::move(punch_sock), targets, timings.punch_to_every),
                 asio::detached);
}

// The announce interval: --poll seconds (unreadable: the default), at least the minimum.
std::uint64_t poll_interval(const SeedTimings& timings) {
  std::uint64_t poll_s = timings.poll_default_s;
  if (auto v = arg_value("--poll")) {
    if (auto p = parse_unsigned<std::uint64_t>(*v)) poll_s = *p;
  }
  // A value too large to wait for means "practically never", not an overflow.
  return std::clamp<std::uint64_t>(poll_s, timings.poll_min_s, 10ull * 365 * 86400);
}

// Announces again every `poll_s` seconds and punches the peers each answer names.
asio::awaitable<void> keep_announcing(AnnounceArgs args, std::shared_ptr<UdpSocket> punch_sock,
                                      std::uint64_t poll_s) {
  for (;;) {
    {
      auto wait = sleep_for(std::chrono::seconds(poll_s));
      co_await std::move(wait);
    }
    auto again_job = announce(args);
    auto again = co_await std::move(again_job);
    if (!again) {
      log_err_line("announce 失败: " + again.error().full());
      continue;
    }
    log_line(fmt::format("KEEPALIVE peers={}", again->peers.size()));
    print_peers(again->peers);
    punch_peers(*punch_sock, again->peers);
  }
}

}  // namespace

bool valid_unit_id(std::string_view id) {
  for (char c : id)
    if (!unit_id_char(c)) return false;
  return true;
}

asio::awaitable<Result<void>> verb_seed(std::string folder) {
  const SeedTimings timings;
  std::string name = arg_value("--name").value_or(folder_display_name(folder));
  auto port = parse_unsigned<std::uint16_t>(
      arg_value("--port").value_or(std::to_string(SEED_PORT_DEFAULT)));
  if (!port) co_return fail(std::move(port.error()));
  const std::string dev = arg_value("--dev").value_or("");

  auto manifest_job = seed_manifest(folder, name);
  auto made = co_await std::move(manifest_job);
  if (!made) co_return std::unexpected(made.error());
  Manifest manifest = std::move(*made);

  const auto tracker = arg_value("--tracker");
  auto ex = co_await asio::this_coro::executor;
  auto identity = make_self_cert();
  if (!identity) co_return fail(std::move(identity.error()));
  const auto bind_ip = bind_option();

  // Without a tracker: serve only.
  if (!tracker) {
    auto sock = UdpSocket::bind(seed_net_executor(), *port, bind_ip);
    if (!sock) co_return fail(std::move(sock.error()));
    auto run = serve(*sock, std::move(manifest), folder, std::move(*identity));
    co_return co_await std::move(run);
  }

  manifest.cert_fp = identity->fp;
  auto sock = UdpSocket::bind(seed_net_executor(), *port, bind_ip);
  if (!sock) co_return fail(std::move(sock.error()));
  // With --port 0 the option says nothing reachable: peers are told the port actually bound.
  auto local = (*sock)->local_endpoint();
  if (!local) co_return fail(std::move(local.error()));
  const std::uint16_t bound_port = local->port();

  auto probe_job = probe_and_print(*sock);
  NatReport report = co_await std::move(probe_job);

  // Serve first, then tell the tracker. Punches go out through the same socket object (its
  // sends are safe beside the endpoint).
  std::shared_ptr<UdpSocket> punch_sock = *sock;
  asio::co_spawn(ex, serve_task(*sock, manifest, folder, *identity), asio::detached);
  {
    auto settle = sleep_for(timings.server_settle);
    co_await std::move(settle);
  }

  AnnounceArgs args;
  args.tracker = *tracker;
  args.manifest = manifest;
  args.port = bound_port;
  args.pub_addr = report.mapped.empty() ? std::string() : report.mapped.front();
  args.dev = dev;
  args.nat = report.nat;
  args.complete = true;
  args.bind = bind_ip;

  auto first_job = announce(args);
  auto first = co_await std::move(first_job);
  if (!first) co_return fail(std::move(first.error()));
  log_line(fmt::format("TRACKER you={} peers={}", first->you, first->peers.size()));
  print_peers(first->peers);
  punch_peers(*punch_sock, first->peers);

  start_punch_to(ex, punch_sock, timings);
  auto keep_job = keep_announcing(std::move(args), punch_sock, poll_interval(timings));
  co_await std::move(keep_job);
  co_return Result<void>{};
}

}  // namespace zyv::varo
