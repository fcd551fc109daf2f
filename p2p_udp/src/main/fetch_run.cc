#include "main/fetch_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/output.h"
#include "base/runtime.h"
#include "main/fetch_file.h"
#include "tls/tls_config.h"
#include "transport/manifest.h"
#include "transport/range_quic.h"
#include "transport/stun.h"
#include "transport/udp_socket.h"
#include "zyv/platform/text.h"

// g++ 12 warns about Asio's coroutine frame allocator pairing (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {

using Clock = std::chrono::steady_clock;

std::vector<Endpoint> punch_target_list(const std::vector<Endpoint>& punch_targets,
                                        const std::vector<Endpoint>& sources) {
  std::vector<Endpoint> out = punch_targets;
  for (const auto& s : sources) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

FileIndex file_index_of(const Manifest& m) {
  FileIndex idx;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    idx[{m.files[i].path, m.files[i].sha256}] = i;
  }
  return idx;
}

namespace {

// Where an entry lands in the folder, so that "a/./b" and "a/b" count as one place. Paths the
// worker would refuse keep their own text (they never reach a part file).
std::string place_of(const std::string& path) {
  auto p = resolve_unit_path(std::filesystem::path("u"), path);
  if (!p) return "\x01" + path;
  return p->lexically_normal().string();
}

}  // namespace

SizePlan plan_sizes(const std::vector<FileEntry>& files) {
  SizePlan p;
  p.unstorable.assign(files.size(), false);
  constexpr std::uint64_t kLimit = INT64_MAX;  // the largest length a file can have
  std::uint64_t kept = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::uint64_t size = files[i].size;
    p.total += size;
    if (size > kLimit - kept) {
      p.unstorable[i] = true;
    } else {
      kept += size;
    }
  }
  return p;
}

std::string u128_text(U128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return {out.rbegin(), out.rend()};
}

Assignment assign_files(const std::vector<FileEntry>& wanted, const std::vector<FileIndex>& holders,
                        const std::vector<bool>& skip) {
  Assignment a;
  a.lists.resize(holders.size());
  a.loads.assign(holders.size(), 0);
  std::vector<bool> dup(wanted.size(), false);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (i < skip.size() && skip[i]) {
      dup[i] = true;  // never assigned, and no path of its own to claim
      continue;
    }
    if (!seen.insert(place_of(wanted[i].path)).second) {
      dup[i] = true;
      a.duplicates.push_back(i);
    }
  }
  std::vector<std::size_t> order(wanted.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return wanted[x].size > wanted[y].size; });
  for (std::size_t w : order) {
    if (dup[w]) continue;
    const auto key = std::make_pair(wanted[w].path, wanted[w].sha256);
    std::optional<std::size_t> chosen;
    std::uint64_t peer = 0;
    for (std::size_t h = 0; h < holders.size(); ++h) {
      auto it = holders[h].find(key);
      if (it == holders[h].end()) continue;
      if (!chosen || a.loads[h] < a.loads[*chosen]) {
        chosen = h;
        peer = it->second;
      }
    }
    if (!chosen) {
      a.no_source.push_back(w);
      continue;
    }
    a.lists[*chosen].emplace_back(w, peer);
    a.loads[*chosen] += wanted[w].size;
  }
  return a;
}

std::string progress_line(std::uint64_t t, std::uint64_t total, double rate_mib_s) {
  const double pct = total == 0 ? 0.0 : static_cast<double>(t) * 100.0 / static_cast<double>(total);
  return fmt::format("PROGRESS {}/{} {:.1f}% {:.2f} MiB/s", t, total, pct, rate_mib_s);
}

struct ProgressReporter::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

ProgressReporter::ProgressReporter(std::shared_ptr<std::atomic<std::uint64_t>> bytes,
                                   std::uint64_t total, std::chrono::nanoseconds every)
    : st_(std::make_shared<State>()) {
  try {
    st_->thread = std::thread([st = st_, bytes, total, every] {
      std::uint64_t prev = 0;
      auto prev_at = Clock::now();
      std::unique_lock<std::mutex> lk(st->mu);
      while (true) {
        if (st->cv.wait_for(lk, every, [&] { return st->stop; })) return;
        const std::uint64_t t = bytes->load(std::memory_order_relaxed);
        const double dt = std::chrono::duration<double>(Clock::now() - prev_at).count();
        const double rate =
            static_cast<double>(t > prev ? t - prev : 0) / 1048576.0 / std::max(dt, 0.001);
        log_line(progress_line(t, total, rate));
        prev = t;
        prev_at = Clock::now();
      }
    });
  } catch (const std::exception& e) {
    // Progress is for people watching the log; a fetch without it still works.
    log_err_line(fmt::format("WARN 进度线程起不来: {}", e.what()));
  }
}

ProgressReporter::~ProgressReporter() { stop(); }

void ProgressReporter::stop() {
  {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->stop = true;
  }
  st_->cv.notify_all();
  if (st_->thread.joinable()) st_->thread.join();
}

namespace {

// The background punching of one fetch; stopped when the fetch ends.
struct Burst {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> stop{false};
};

asio::awaitable<void> punch_burst(std::vector<Endpoint> targets, std::shared_ptr<UdpSocket> sock,
                                  std::shared_ptr<Burst> burst, FetchTimeouts t) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const std::uint8_t zero = 0;
  for (unsigned pass = 0; pass < t.burst_passes; ++pass) {
    timer.expires_after(t.burst_every);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
    if (burst->stop.load()) co_return;
    std::uint64_t ok = 0;
    for (const auto& to : targets) {
      if (!sock->send_to({&zero, 1}, to)) ++ok;
    }
    burst->sent.fetch_add(ok);
  }
}

std::string with_causes(const Error& e) { return e.full(); }

}  // namespace

asio::awaitable<Result<Manifest>> fetch_source_manifest(std::shared_ptr<PeerConn> conn,
                                                        FetchTimeouts t) {
  const auto deadline = Clock::now() + t.manifest_exchange;
  auto left = [&] {
    return std::max(std::chrono::nanoseconds(0),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()));
  };
  const std::string too_slow =
      fmt::format("{}s 内没拿到清单",
                  std::chrono::duration_cast<std::chrono::seconds>(t.manifest_exchange).count());
  auto open_job = conn->open_stream(left());
  auto opened = co_await std::move(open_job);
  if (!opened) co_return std::unexpected(opened.error());
  if (!*opened) co_return fail(too_slow);
  std::unique_ptr<PeerStream> stream = std::move(*opened);
  static constexpr std::string_view kRequest = "{\"t\":\"manifest\"}\n";
  auto write_job = stream->write_all(kRequest, left());
  auto wrote = co_await std::move(write_job);
  if (!wrote) co_return std::unexpected(wrote.error());
  if (!*wrote) co_return fail(too_slow);

  std::string line;
  std::vector<std::uint8_t> buf(8192);
  while (true) {
    auto read_job = stream->read_some(buf, left());
    auto got = co_await std::move(read_job);
    if (!got) co_return std::unexpected(got.error());
    if (got->status == ReadStatus::Timeout) co_return fail(too_slow);
    if (got->status == ReadStatus::End) break;
    const char* p = reinterpret_cast<const char*>(buf.data());
    const std::string_view chunk(p, got->n);
    const auto nl = chunk.find('\n');
    line.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
    if (line.size() > t.manifest_cap) {
      co_return fail(fmt::format("清单超过 {} MiB", t.manifest_cap >> 20));
    }
    if (nl != std::string_view::npos) break;
  }
  auto m = parse_manifest(platform::trim_unicode(line));
  if (!m) co_return std::unexpected(m.error().context("对端清单解析失败"));
  co_return std::move(*m);
}

namespace {

struct Connected {
  Endpoint addr;
  std::shared_ptr<QuicPeerConn> conn;
};

struct Usable {
  Manifest manifest;
  Endpoint addr;
  std::shared_ptr<QuicPeerConn> conn;
  FileIndex index;
};

using Done = asio::experimental::concurrent_channel<void(std::error_code, std::size_t)>;

// The network side of every fetch of this process runs on one thread of its own.
asio::any_io_executor fetch_net_executor() {
  static const asio::any_io_executor ex = start_dedicated_io_thread();
  return ex;
}

// What the steps of one fetch share: its inputs, the socket and what the probe learned, the
// punch statistics and burst, and the endpoint.
struct FetchRun {
  FetchInputs in;
  FetchOptions opts;
  asio::any_io_executor ex;   // the fetch's own executor
  asio::any_io_executor net;  // the network thread
  std::shared_ptr<UdpSocket> sock;
  NatReport nat;
  PunchStats stats;
  std::shared_ptr<Burst> burst = std::make_shared<Burst>();
  std::shared_ptr<quic::Endpoint> ep;

  const FetchTimeouts& timeouts() const { return opts.timeouts; }
  std::string fp_for(const Endpoint& addr) const {
    auto it = in.fp_by_addr.find(addr);
    return it != in.fp_by_addr.end() && !it->second.empty() ? it->second : in.default_fp;
  }
};

// The socket and the probe, then the announce as a downloader.
asio::awaitable<Result<void>> probe_and_announce(FetchRun& r) {
  auto bound = UdpSocket::bind(r.net, r.in.local_port, r.in.bind);
  if (!bound) co_return std::unexpected(bound.error());
  r.sock = *bound;
  auto probe_job = probe_nat(r.sock);
  r.nat = co_await std::move(probe_job);
  const std::string pub = r.nat.mapped.empty() ? std::string() : r.nat.mapped.front();
  log_line(fmt::format("PUB {}", pub.empty() ? std::string("未取得") : pub));
  log_line(fmt::format("NAT {} can_upload={} — {}", r.nat.nat,
                       nat_can_upload(r.nat.nat) ? "true" : "false", r.nat.detail));

  if (r.in.tracker) {
    AnnounceArgs a;
    a.tracker = *r.in.tracker;
    a.manifest = r.in.wanted;
    a.manifest.cert_fp.clear();
    auto local = r.sock->local_endpoint();
    a.port = local ? local->port() : r.in.local_port;
    a.pub_addr = pub;
    a.dev = r.in.me;
    a.nat = r.nat.nat;
    a.complete = false;
    a.bind = r.in.bind;
    auto announce_job = announce(std::move(a), r.opts.tracker);
    auto ann = co_await std::move(announce_job);
    if (ann) {
      log_line(fmt::format("TRACKER you={} peers={}", ann->you, ann->peers.size()));
    } else {
      log_line(fmt::format("TRACKER announce 失败: {}", with_causes(ann.error())));
    }
  }
  co_return Result<void>{};
}

// Punching: one pass now, the burst in the background (the same socket object carries them;
// its sends are safe beside the endpoint).
void start_punching(FetchRun& r) {
  const std::vector<Endpoint> targets = punch_target_list(r.in.punch_targets, r.in.sources);
  if (targets.empty()) return;
  r.stats.punch_try += 1;
  r.stats.punch_pkts += punch(*r.sock, targets);
  asio::co_spawn(r.ex, punch_burst(targets, r.sock, r.burst, r.timeouts()), asio::detached);
  r.stats.punch_try += 60;
}

// Lanes of the fetch's endpoint: one per connection (two per source, whose second connection
// carries every other segment of a large file) up to four, which four seeds keep busy; more
// than the machine's threads would only take turns. They are threads of their own also for one
// source: its decryption then runs beside the socket's receiving instead of taking turns with
// it (a quarter more for a single seed on loopback).
unsigned fetch_lanes(std::size_t sources) {
  constexpr unsigned kMaxLanes = 4;
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(
      std::clamp<std::size_t>(2 * sources, 1, std::min<std::size_t>(kMaxLanes, hw)));
}

// The client endpoint on the socket itself.
Result<void> open_endpoint(FetchRun& r) {
  quic::EndpointOptions o = r.opts.endpoint;
  if (o.lanes == 0) {
    o.lanes = fetch_lanes(r.in.sources.size());
    o.own_lane_threads = true;
  }
  auto made = quic::Endpoint::create(r.sock, o);
  if (!made) return std::unexpected(made.error());
  r.ep = *made;
  auto local = r.sock->local_endpoint();
  log_line(local ? fmt::format("CONNECT start, ep local=Ok({})", format_socket_addr(*local))
                 : fmt::format("CONNECT start, ep local=Err({})", local.error().full()));
  return {};
}

// One source's addresses: consecutive addresses of one device, or an address of no known
// device on its own.
struct SourceGroup {
  std::vector<Endpoint> addrs;
  std::optional<std::string> dev;
};

std::vector<SourceGroup> source_groups(const FetchInputs& in) {
  std::vector<SourceGroup> out;
  for (const auto& addr : in.sources) {
    auto dev = in.device_by_addr.find(addr);
    std::optional<std::string> d;
    if (dev != in.device_by_addr.end()) d = dev->second;
    if (d && !out.empty() && out.back().dev == d) {
      out.back().addrs.push_back(addr);
    } else {
      out.push_back({{addr}, d});
    }
  }
  return out;
}

// The attempts on one source: started one every `connect_stagger` (or at once when none is
// running any more), each printing its CONNECT line; the first completed handshake wins and
// the others are abandoned without further lines.
struct Attempts {
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, std::size_t)>;
  std::mutex mu;
  std::vector<std::optional<ConnectOutcome>> outcomes;
  std::vector<std::shared_ptr<ConnectAbort>> aborts;
  bool decided = false;  // a winner exists: late outcomes close their connection themselves
  std::shared_ptr<Channel> channel;
};

asio::awaitable<void> one_attempt(std::shared_ptr<Attempts> at, std::size_t k,
                                  std::shared_ptr<quic::Endpoint> ep, Endpoint addr, TlsConfig tls,
                                  std::chrono::nanoseconds limit) {
  auto job = connect_source(ep, addr, std::move(tls), limit, at->aborts[k]);
  ConnectOutcome out = co_await std::move(job);
  {
    std::lock_guard<std::mutex> g(at->mu);
    if (at->decided) {
      if (out.conn) out.conn->close();
      co_return;
    }
    at->outcomes[k] = std::move(out);
  }
  at->channel->try_send(std::error_code{}, k);
}

asio::awaitable<void> stagger_tick(std::shared_ptr<Attempts> at, std::size_t code,
                                   std::chrono::nanoseconds after) {
  auto wait = sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(after));
  co_await std::move(wait);
  at->channel->try_send(std::error_code{}, code);
}

// Connects to one source; the connection of the winning attempt, if any.
asio::awaitable<Result<std::optional<Connected>>> connect_group(FetchRun& r,
                                                                const SourceGroup& group,
                                                                std::optional<Error>& last_error) {
  const std::size_t n = group.addrs.size();
  auto at = std::make_shared<Attempts>();
  at->outcomes.resize(n);
  for (std::size_t k = 0; k < n; ++k) at->aborts.push_back(std::make_shared<ConnectAbort>());
  // Outcomes carry their index; a tick carries n + the number of attempts started when it
  // was set, so that a tick overtaken by an early start does nothing.
  at->channel = std::make_shared<Attempts::Channel>(r.ex, 4 * n + 4);
  std::size_t started = 0, ended = 0;
  std::optional<Connected> winner;

  auto start_next = [&]() -> Result<void> {
    const Endpoint& addr = group.addrs[started];
    log_line(fmt::format("CONNECT -> {}", format_socket_addr(addr)));
    auto tls = quic_client_config(r.fp_for(addr));
    if (!tls) return std::unexpected(tls.error());
    r.stats.conn_try += 1;
    asio::co_spawn(r.ex,
                   one_attempt(at, started, r.ep, addr, std::move(*tls), r.timeouts().connect),
                   asio::detached);
    ++started;
    if (started < n)
      asio::co_spawn(r.ex, stagger_tick(at, n + started, r.timeouts().connect_stagger),
                     asio::detached);
    return {};
  };

  if (auto s = start_next(); !s) co_return std::unexpected(s.error());
  while (!winner && ended < n) {
    auto next = at->channel->async_receive(asio::use_awaitable);
    const std::size_t msg = co_await std::move(next);
    if (msg >= n) {
      if (msg - n == started && started < n) {
        if (auto s = start_next(); !s) co_return std::unexpected(s.error());
      }
      continue;
    }
    ConnectOutcome out;
    {
      std::lock_guard<std::mutex> g(at->mu);
      out = std::move(*at->outcomes[msg]);
    }
    ++ended;
    const std::string shown = format_socket_addr(group.addrs[msg]);
    switch (out.status) {
      case ConnectStatus::Refused:
        r.stats.conn_hs_fail += 1;
        last_error = Error(fmt::format("{}: {}", shown, out.error.full()));
        break;
      case ConnectStatus::Connected:
        r.stats.conn_ok += 1;
        log_line(fmt::format("PEER connected {}", shown));
        winner = Connected{group.addrs[msg], out.conn};
        break;
      case ConnectStatus::TimedOut:
        r.stats.conn_timeout += 1;
        log_line(fmt::format("PEER {} 超时（可能没打洞成功）", shown));
        last_error = Error(fmt::format("{}: 超时", shown));
        break;
      case ConnectStatus::Failed:
        r.stats.conn_hs_fail += 1;
        log_line(fmt::format("PEER {} 握手失败: {}", shown, out.error.full()));
        last_error = Error(fmt::format("{}: {}", shown, out.error.full()));
        break;
      case ConnectStatus::Abandoned:
        break;
    }
    // Nothing runs any more: the next address need not wait for its turn.
    if (!winner && ended == started && started < n) {
      if (auto s = start_next(); !s) co_return std::unexpected(s.error());
    }
  }
  if (winner) {
    std::lock_guard<std::mutex> g(at->mu);
    at->decided = true;
    for (std::size_t k = 0; k < n; ++k) {
      // Finished meanwhile but not yet read: a second connection is closed as well.
      if (at->outcomes[k] && at->outcomes[k]->conn) at->outcomes[k]->conn->close();
      if (k < started) abandon_connect(r.ep, at->aborts[k]);
    }
  }
  co_return winner;
}

// Connect, one source after the other, to at most four devices (each source's addresses in
// staggered attempts). When none connects, the punch statistics go to the tracker and the
// last failure is the result.
asio::awaitable<Result<std::vector<Connected>>> connect_sources(FetchRun& r) {
  std::vector<Connected> connected;
  std::vector<std::string> connected_devs;
  std::optional<Error> last_error;
  for (const auto& group : source_groups(r.in)) {
    if (connected.size() >= 4) break;
    if (group.dev && std::find(connected_devs.begin(), connected_devs.end(), *group.dev) !=
                         connected_devs.end()) {
      continue;
    }
    auto group_job = connect_group(r, group, last_error);
    auto got = co_await std::move(group_job);
    if (!got) co_return std::unexpected(got.error());
    if (!*got) continue;
    connected.push_back(std::move(**got));
    if (group.dev) connected_devs.push_back(*group.dev);
  }
  if (connected.empty()) {
    r.stats.punch_pkts += r.burst->sent.load();
    auto report_job = report_punch_stats(r.in.tracker, r.in.wanted.id, r.in.me, r.nat.nat, r.stats,
                                         r.opts.tracker);
    co_await std::move(report_job);
    if (last_error) co_return std::unexpected(*last_error);
    co_return fail("全部地址都连不上");
  }
  log_line(fmt::format("SOURCES {} 个在线源", connected.size()));
  co_return connected;
}

// Each source's manifest; a source whose manifest is unusable is closed and skipped.
asio::awaitable<std::vector<Usable>> take_manifests(std::vector<Connected> connected,
                                                    const FetchRun& r) {
  std::vector<Usable> usable;
  for (auto& c : connected) {
    const std::string shown = format_socket_addr(c.addr);
    auto manifest_job = fetch_source_manifest(c.conn, r.timeouts());
    auto m = co_await std::move(manifest_job);
    if (!m) {
      log_line(fmt::format("SKIP [{}] 拉清单失败: {}", shown, with_causes(m.error())));
      c.conn->close();
      continue;
    }
    if (m->id != r.in.wanted.id) {
      log_line(fmt::format("SKIP [{}] 单元不一致：本地 {} 对端 {}", shown, r.in.wanted.id, m->id));
      c.conn->close();
      continue;
    }
    FileIndex idx = file_index_of(*m);
    if (idx.empty()) {
      log_line(fmt::format("SKIP [{}] 一个文件都没有", shown));
      c.conn->close();
      continue;
    }
    log_line(fmt::format("SOURCE [{}] 持有 {} 个文件", shown, idx.size()));
    usable.push_back({std::move(*m), c.addr, c.conn, std::move(idx)});
  }
  co_return usable;
}

// The wanted list: ours, or (when we have none) the longest list a source offers.
Manifest wanted_files(const FetchInputs& in, const std::vector<Usable>& usable) {
  Manifest wanted = in.wanted;
  if (wanted.files.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < usable.size(); ++i) {
      if (usable[i].manifest.files.size() > usable[best].manifest.files.size()) best = i;
    }
    wanted = usable[best].manifest;
    wanted.id = in.wanted.id;
    log_line(
        fmt::format("MANIFEST 采用对端清单 {} 个文件（本机没有期望清单）", wanted.files.size()));
  }
  log_line(fmt::format("SOURCES {} 个可用源（含部分持有）", usable.size()));
  return wanted;
}

// The assignment of files to sources; what cannot be fetched from anyone is counted missing.
Assignment plan_work(const Manifest& wanted, const SizePlan& sizes,
                     const std::vector<Usable>& usable, FetchShared& shared) {
  for (std::size_t w = 0; w < wanted.files.size(); ++w) {
    if (!sizes.unstorable[w]) continue;
    log_line(fmt::format("WARN 清单里 {} 的大小 {} B 存不下（不请求，转 HTTP）",
                         wanted.files[w].path, wanted.files[w].size));
    shared.add_miss(w);
  }
  std::vector<FileIndex> holders;
  for (const auto& u : usable) holders.push_back(u.index);
  Assignment plan = assign_files(wanted.files, holders, sizes.unstorable);
  for (std::size_t w : plan.duplicates) {
    log_line(fmt::format("WARN 清单里路径重复 {}（不重复下载，转 HTTP）", wanted.files[w].path));
    shared.add_miss(w);
  }
  for (std::size_t w : plan.no_source) {
    log_line(fmt::format("NO-SOURCE {}（无人在线持有，转 HTTP）", wanted.files[w].path));
    shared.add_miss(w);
  }
  for (std::size_t h = 0; h < usable.size(); ++h) {
    if (plan.lists[h].empty()) continue;
    log_line(fmt::format("ASSIGN [{}] {} 个文件 / {:.2f} MiB", format_socket_addr(usable[h].addr),
                         plan.lists[h].size(), static_cast<double>(plan.loads[h]) / 1048576.0));
  }
  return plan;
}

// Workers, all at once; then wait for every one. A source with nothing to do is closed.
asio::awaitable<void> run_workers(const FetchRun& r, std::vector<Usable> usable, Assignment plan,
                                  const Manifest& wanted, std::shared_ptr<FetchShared> shared) {
  const FetchTimeouts& t = r.timeouts();
  std::size_t workers = 0;
  auto done = std::make_shared<Done>(r.ex, usable.size());
  for (std::size_t h = 0; h < usable.size(); ++h) {
    if (plan.lists[h].empty()) {
      usable[h].conn->close();
      continue;
    }
    WorkerInput w;
    w.source = usable[h].addr;
    w.conn = usable[h].conn;
    w.reconnect = [ep = r.ep, addr = usable[h].addr, fp = r.fp_for(usable[h].addr),
                   limit = t.reconnect]() { return reconnect_source(ep, addr, fp, limit); };
    w.second = w.reconnect;
    w.assigned = std::move(plan.lists[h]);
    w.files = wanted.files;
    w.folder = r.in.folder;
    w.shared = shared;
    w.timeouts = t;
    // On its connection's lane: every request's calls into the connection then stay on one
    // thread (on the socket's, each of them woke the lane and back, which a run of small
    // files paid for many times per file).
    asio::any_io_executor ex = w.conn->executor();
    if (!ex) ex = r.net;
    asio::co_spawn(ex, source_worker(std::move(w)),
                   [done, h](std::exception_ptr) { done->try_send(std::error_code{}, h); });
    ++workers;
  }
  usable.clear();
  for (std::size_t i = 0; i < workers; ++i) {
    auto next = done->async_receive(asio::use_awaitable);
    co_await std::move(next);
  }
}

// Reports to the tracker (each uploader's bytes, then the punch statistics) and the result:
// the statistics when every file arrived, else the missing files named and the error.
asio::awaitable<Result<PunchStats>> report_end(FetchRun& r, const Manifest& wanted,
                                               const FetchShared& shared) {
  PunchStats& stats = r.stats;
  if (r.in.tracker) {
    for (const auto& [addr, bytes] : shared.uploaded_snapshot()) {
      const std::string shown = format_socket_addr(addr);
      auto dev = r.in.device_by_addr.find(addr);
      if (dev == r.in.device_by_addr.end() || dev->second.empty()) {
        log_line(fmt::format("REPORT 跳过 {}：对端没有设备 ID（老版本做种端）", shown));
        continue;
      }
      if (r.in.me.empty() || r.in.me == dev->second || bytes == 0) continue;
      auto report_job =
          report_transfer(*r.in.tracker, wanted.id, r.in.me, dev->second, bytes, r.opts.tracker);
      auto rep = co_await std::move(report_job);
      if (!rep) {
        log_line(fmt::format("REPORT {} 失败（不影响已下载的文件）: {}", shown,
                             with_causes(rep.error())));
      }
    }
  }
  const std::vector<std::size_t> missing = shared.miss_snapshot();
  for (const auto& [addr, bytes] : shared.uploaded_snapshot()) stats.udp_bytes += bytes;
  const std::set<std::size_t> miss_set(missing.begin(), missing.end());
  for (std::size_t i = 0; i < wanted.files.size(); ++i) {
    if (miss_set.count(i)) {
      stats.miss_files += 1;
      // Declared sizes are the manifest's word: the sum stops at the largest count.
      stats.miss_bytes = wanted.files[i].size > UINT64_MAX - stats.miss_bytes
                             ? UINT64_MAX
                             : stats.miss_bytes + wanted.files[i].size;
    }
  }
  stats.udp_files =
      wanted.files.size() >= stats.miss_files ? wanted.files.size() - stats.miss_files : 0;
  stats.punch_pkts += r.burst->sent.load();
  auto stats_job =
      report_punch_stats(r.in.tracker, wanted.id, r.in.me, r.nat.nat, stats, r.opts.tracker);
  co_await std::move(stats_job);

  if (!missing.empty()) {
    // Which files the HTTP download still has to bring, for whoever reads the log.
    std::size_t listed = 0;
    for (std::size_t w : miss_set) {
      if (listed == kMissListed) break;
      log_line(fmt::format("MISS {}（转 HTTP 补）", wanted.files[w].path));
      ++listed;
    }
    if (miss_set.size() > listed) {
      log_line(fmt::format("MISS 另有 {} 个文件（不一一列出）", miss_set.size() - listed));
    }
    co_return fail(fmt::format("还有 {} 个文件没从在线用户拿到（已下载的保留，交给 HTTP 补）",
                               missing.size()));
  }
  co_return stats;
}

}  // namespace

asio::awaitable<Result<PunchStats>> run_fetch(FetchInputs in, FetchOptions opts) {
  if (in.sources.empty()) co_return fail("没有可用地址");
  FetchRun r;
  r.in = std::move(in);
  r.opts = std::move(opts);
  r.ex = co_await asio::this_coro::executor;
  r.net = fetch_net_executor();

  auto probed_job = probe_and_announce(r);
  if (auto probed = co_await std::move(probed_job); !probed)
    co_return std::unexpected(probed.error());

  start_punching(r);
  // Whatever way the fetch ends, the burst sends nothing more.
  struct StopBurst {
    std::shared_ptr<Burst> b;
    ~StopBurst() { b->stop.store(true); }
  } stop_burst{r.burst};

  if (auto opened = open_endpoint(r); !opened) co_return std::unexpected(opened.error());
  struct Shutdown {
    std::shared_ptr<quic::Endpoint> ep;
    ~Shutdown() {
      if (ep) ep->post([ep = ep] { ep->shutdown(); });
    }
  } shutdown_on_exit{r.ep};

  auto connect_job = connect_sources(r);
  auto connected = co_await std::move(connect_job);
  if (!connected) co_return std::unexpected(connected.error());

  auto manifests_job = take_manifests(std::move(*connected), r);
  std::vector<Usable> usable = co_await std::move(manifests_job);
  if (usable.empty()) co_return fail("没有在线用户持有该单元的任何文件");
  const Manifest wanted = wanted_files(r.in, usable);

  // Progress from here on; the assignment, then the workers.
  auto shared = std::make_shared<FetchShared>();
  const SizePlan sizes = plan_sizes(wanted.files);
  const std::uint64_t total_u64 =
      sizes.total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(sizes.total);
  ProgressReporter reporter(shared->progress_bytes, total_u64, r.timeouts().progress_every);
  const auto started = Clock::now();
  Assignment plan = plan_work(wanted, sizes, usable, *shared);
  auto workers_job = run_workers(r, std::move(usable), std::move(plan), wanted, shared);
  co_await std::move(workers_job);

  // Done: no more progress or punching from here on.
  reporter.stop();
  r.burst->stop.store(true);
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  log_line(fmt::format("DONE {} B / {:.2f}s = {:.2f} MiB/s", u128_text(sizes.total), secs,
                       static_cast<double>(sizes.total) / 1048576.0 / std::max(secs, 0.001)));
  {
    auto close_job = shutdown_endpoint(r.ep, 0, "done");
    co_await std::move(close_job);
    shutdown_on_exit.ep.reset();
  }

  auto report_job = report_end(r, wanted, *shared);
  co_return co_await std::move(report_job);
}

}  // namespace zyv::varo
