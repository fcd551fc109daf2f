// `fetch DIR --id ID (--tracker URL | --peer ADDR --fp FP) ...`: finds the wanted manifest and
// the candidate sources (from the tracker, or the one peer named), hands them to run_fetch,
// and with --seed-after leaves a seed of the unit running once every file arrived.
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/output.h"
#include "main/args.h"
#include "main/fetch_run.h"
#include "main/fetch_verb.h"
#include "main/verbs.h"
#include "tracker/tracker.h"
#include "transport/stun.h"
#include "zyv/platform/fd_io.h"
#include "zyv/platform/process.h"
#include "zyv/platform/text.h"

// g++ 12 warns about Asio's coroutine frame allocator pairing (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {

// The number must use up the whole text: "80x" stops before the end, and a lone "+" or an empty
// text leaves no digits, so all three fail. Only one "+" is dropped, so "++80" fails as well, and
// "-1" does because from_chars takes no minus sign for an unsigned type.
Result<std::uint16_t> parse_port_number(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Wider than the result on purpose: 70000 is read in full and refused by the 65535 test, where a
  // bare cast would turn it into 4464.
  unsigned long v = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, v);
  if (digits.empty() || ec != std::errc() || p != end || v > 65535) {
    return fail(fmt::format("端口不是 0 到 65535 的十进制数: {}", text));
  }
  return static_cast<std::uint16_t>(v);
}

// The order built here matters, since run_fetch tries the sources from front to back.
FetchPlan plan_from_tracker(const Manifest& wanted, const std::vector<Peer>& peers) {
  FetchPlan plan;
  plan.wanted = wanted;
  if (!wanted.cert_fp.empty()) {
    plan.default_fp = wanted.cert_fp;
  } else {
    for (const auto& p : peers) {
      if (!p.cert_fp.empty()) {
        plan.default_fp = p.cert_fp;
        break;
      }
    }
  }
  for (const auto& p : peers) {
    // One peer's addresses, priv_ip entries ahead of addr. Text that does not parse is left out,
    // so a peer with no readable address adds no source.
    std::vector<Endpoint> own;
    for (const auto& ip : p.priv_ip) {
      if (auto a = parse_socket_addr(ip)) {
        if (std::find(own.begin(), own.end(), *a) == own.end()) own.push_back(*a);
      }
    }
    if (auto a = parse_socket_addr(p.addr)) {
      if (std::find(own.begin(), own.end(), *a) == own.end()) own.push_back(*a);
    }
    for (const auto& a : own) {
      // An address keeps the place where it was first seen, but the two maps are written outside
      // this test. If peers A and B both list address X, X stays at A's position and carries B's
      // dev and cert_fp; a field that B leaves empty keeps A's value.
      if (std::find(plan.sources.begin(), plan.sources.end(), a) == plan.sources.end()) {
        plan.sources.push_back(a);
      }
      if (!p.dev.empty()) plan.device_by_addr[a] = p.dev;
      if (!p.cert_fp.empty()) plan.fp_by_addr[a] = p.cert_fp;
    }
  }
  return plan;
}

// The second count is the size of device_by_addr, so it counts addresses whose device is known:
// one device listed under three addresses adds three.
std::vector<std::string> info_lines(const FetchPlan& plan) {
  std::vector<std::string> out;
  out.push_back(fmt::format("INFO id={} 候选地址 {} 个 · 已知对端设备 {} 个", plan.wanted.id,
                            plan.sources.size(), plan.device_by_addr.size()));
  for (const auto& a : plan.sources) {
    auto it = plan.device_by_addr.find(a);
    out.push_back(
        fmt::format("  → {} {}", format_socket_addr(a),
                    it == plan.device_by_addr.end() ? std::string() : "dev=" + it->second));
  }
  return out;
}

// main_task reads the verb and the folder by position, so these two must stay in front of the
// options. The program path is not part of the list; verb_fetch sets it apart from the arguments.
std::vector<std::string> seed_child_args(const std::string& folder, const std::string& id,
                                         const std::optional<std::string>& tracker,
                                         const std::string& me,
                                         const std::optional<std::string>& seed_port) {
  std::vector<std::string> a = {"seed", folder, "--id", id};
  // Without --tracker the child only serves and announces itself to nobody.
  if (tracker) {
    a.push_back("--tracker");
    a.push_back(*tracker);
  }
  if (!me.empty()) {
    a.push_back("--dev");
    a.push_back(me);
  }
  a.push_back("--port");
  // The same number as verb_seed's own default. A given port is passed on as text, and the child
  // parses it and refuses a bad one.
  a.push_back(seed_port.value_or("49000"));
  return a;
}

namespace {

// The largest possible limit makes the prefix read take the whole file. An error carries only the
// system's text; verb_fetch puts the path in front of it.
Result<std::string> read_whole(const std::string& path) {
  // A folder given as the file fails at its first read (EISDIR).
  auto bytes = platform::read_file_prefix(path, std::numeric_limits<std::size_t>::max());
  if (!bytes) return fail(std::strerror(bytes.error().code.value()));
  return std::move(*bytes);
}

}  // namespace

// Both modes fill the same FetchPlan and meet again at info_lines and run_fetch. With --peer the
// one source comes from the command line, and a tracker can add nothing but the manifest.
asio::awaitable<Result<void>> verb_fetch(std::string folder) {
  const auto id = arg_value("--id");
  if (!id) co_return fail("fetch 需要 --id");
  const auto tracker = arg_value("--tracker");
  const std::string me = arg_value("--me").value_or("");
  const auto peer = arg_value("--peer");

  FetchPlan plan;
  if (!peer) {
    if (!tracker) co_return fail("fetch 需要 --tracker 或 --peer");
    // Asked even when --manifest supplies the file list, because the holders' addresses come from
    // this answer.
    auto resp_job = fetch_tracker_manifest(*tracker, *id);
    auto resp = co_await std::move(resp_job);
    if (!resp) co_return std::unexpected(resp.error());
    Manifest wanted;
    if (const auto path = arg_value("--manifest")) {
      auto text = read_whole(*path);
      // The file is read as UTF-8 text: bytes that are not fail the read itself, wherever
      // they stand (a byte-order mark is valid UTF-8 and left to the record reader).
      if (text && !platform::is_valid_utf8(*text)) text = fail("文件内容不是有效的 UTF-8 文本");
      if (!text)
        co_return std::unexpected(text.error().context(fmt::format("读期望清单 {} 失败", *path)));
      auto m = parse_manifest(*text);
      if (!m) co_return std::unexpected(m.error());
      wanted = std::move(*m);
      // The id inside the file gives way to --id, so the transfer runs under the same unit the
      // tracker was asked about.
      wanted.id = *id;
    } else if (resp->manifest) {
      wanted = *resp->manifest;
    } else {
      co_return fail("tracker 没给清单，也没给 --manifest");
    }
    if (resp->peers.empty()) co_return fail("服务器上没有在线且已完整持有该清单的用户");
    plan = plan_from_tracker(wanted, resp->peers);
  } else {
    const auto fp = arg_value("--fp");
    if (!fp) co_return fail("--peer 必须同时给 --fp");
    plan.default_fp = *fp;
    // Stands when no tracker supplies a manifest. run_fetch adopts a source's file list when the
    // wanted one holds no files.
    plan.wanted = manifest_for_id(*id);
    if (tracker) {
      auto resp_job = fetch_tracker_manifest(*tracker, *id);
      auto resp = co_await std::move(resp_job);
      if (!resp) {
        // A failed request is not fatal in this mode, as the peer itself can name its files. A
        // tracker that does answer, but without a manifest, ends the verb.
        log_line(fmt::format("WARN 从 tracker 拿清单失败（{}），改从对端拉", resp.error().full()));
      } else if (!resp->manifest) {
        co_return fail("tracker 没给清单");
      } else {
        plan.wanted = *resp->manifest;
      }
    }
    auto addr = parse_socket_addr_or_error(*peer);
    if (!addr) co_return std::unexpected(addr.error());
    plan.sources = {*addr};
    if (const auto up = arg_value("--up-dev")) plan.device_by_addr[*addr] = *up;
    // The named peer gets --fp as its own fingerprint, which comes before default_fp.
    plan.fp_by_addr[*addr] = *fp;
  }

  for (const auto& line : info_lines(plan)) log_line(line);

  // A missing --src-port becomes 0, which for a UDP bind means that the system picks a free port.
  auto port = parse_port_number(arg_value("--src-port").value_or("0"));
  if (!port) co_return std::unexpected(port.error());

  FetchInputs in;
  in.sources = plan.sources;
  in.wanted = plan.wanted;
  in.folder = std::filesystem::path(folder);
  in.punch_targets = parse_punch_to_value(arg_value("--punch-to").value_or(""));
  in.tracker = tracker;
  in.default_fp = plan.default_fp;
  in.me = me;
  in.device_by_addr = plan.device_by_addr;
  in.fp_by_addr = plan.fp_by_addr;
  in.local_port = *port;
  in.bind = bind_option();
  auto fetch_job = run_fetch(std::move(in));
  auto fetched = co_await std::move(fetch_job);
  // A single missing file ends the verb here, so --seed-after is reached only with the full list,
  // as it must be: a seed with a tracker announces itself as a complete holder.
  if (!fetched) co_return std::unexpected(fetched.error());

  if (has_flag("--seed-after")) {
    std::error_code ec;
    // The link names the running binary whatever argv[0] or PATH say, so the child is the same
    // program.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) co_return fail(ec.message());
    platform::SpawnOptions so;
    so.program = self.string();
    so.args = seed_child_args(folder, *id, tracker, me, arg_value("--seed-port"));
    so.stdin_spec = platform::StdinSpec::inherit();
    so.stdout_spec = platform::OutputSpec::inherit();
    so.stderr_spec = platform::OutputSpec::inherit();
    // Its own session: the seed keeps serving when the fetch's process group is stopped.
    so.new_session = true;
    auto child = platform::spawn(so);
    if (child) {
      log_line(fmt::format("SEED 已启动 pid={}，本机从现在起也是供源者", child->pid()));
      // The fetch does not wait for the seed, which is meant to outlive it.
      child->detach();
    } else {
      log_err_line(fmt::format("SEED 启动失败（只影响给别人供源，不影响本次下载）: {}",
                               child.error().full()));
    }
  }
  co_return Result<void>{};
}

}  // namespace zyv::varo
