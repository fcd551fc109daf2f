// `selftest [--echo ADDR --echo-fp FP --echo-id ID] [--bind IP]`: serves a generated file to
// itself over QUIC on 127.0.0.1, probes the NAT, optionally fetches a unit from an echo peer,
// and prints the SELFTEST and RESULT lines. Only the local check decides the exit code (3 when
// it fails).
#include "main/selftest.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "base/output.h"
#include "base/runtime.h"
#include "main/args.h"
#include "main/fetch_run.h"
#include "main/verbs.h"
#include "tls/cert.h"
#include "transport/manifest.h"
#include "transport/seed_server.h"
#include "transport/udp_socket.h"
#include "zyv/platform/fd_io.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/system.h"

// g++ 12 warns about Asio's coroutine frame allocator pairing (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {

// The content is computed, so the sent file and the expected bytes come from the same vector and
// no test file has to be shipped.
std::vector<std::uint8_t> selftest_payload() {
  std::vector<std::uint8_t> out(262144);
  for (std::uint32_t i = 0; i < out.size(); ++i) {
    // The product needs 64 bits: at the last index it is about 4.0e11, far past 2^32. Byte 1 is
    // 1538481 >> 13 = 187; byte 2 is 375, which the mask cuts to 119.
    out[i] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(i) * 1538481u >> 13) & 0xFF);
  }
  return out;
}

// Creating the folder is not enough on its own, because the parent may be a temporary folder
// shared with other users. The entry is looked at again afterwards, and the caller writes into it
// only when that check passes.
Result<void> make_private_dir(const std::filesystem::path& dir) {
  if (const auto ec = platform::create_dir(dir, 0700)) {
    return fail(fmt::format("建目录 {} 失败", dir.string()), {std::strerror(ec.value())});
  }
  const auto st = platform::link_status(dir);
  if (!st) {
    return fail(fmt::format("建目录 {} 失败", dir.string()), {std::strerror(errno)});
  }
  // All three must hold: not a link, a folder, and owned by the user this process runs as.
  if (st->link || !st->dir || st->uid != platform::process_uid()) {
    return fail(fmt::format("目录 {} 被换成了符号链接或别人的东西，拒绝使用", dir.string()));
  }
  return {};
}

// An empty mapped list prints as "-", so the item keeps its shape for whoever reads the line:
// "UNKNOWN mapped=-".
std::string nat_item_of(const NatReport& r) {
  std::string kind = r.nat;
  for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mapped;
  for (std::size_t i = 0; i < r.mapped.size(); ++i) {
    if (i) mapped += ",";
    // The comma goes before each entry but the first, so none trails.
    mapped += r.mapped[i];
  }
  return fmt::format("{} mapped={}", kind, mapped.empty() ? std::string("-") : mapped);
}

std::string selftest_line(const SelftestResult& r) {
  return fmt::format("SELFTEST local={} nat={} relay={} can_upload={}", r.local ? "PASS" : "FAIL",
                     r.nat_item, r.relay, r.can_upload ? "true" : "false");
}

namespace {

void remove_tree(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);  // removes a link itself, never what it points to
}

// Each step reports through the same lambda, so the message names the file and the system's reason
// whichever step failed.
Result<void> write_payload(const std::filesystem::path& file,
                           const std::vector<std::uint8_t>& data) {
  auto failed = [&](const std::error_code& ec) {
    return fail(fmt::format("写 {} 失败", file.string()), {std::strerror(ec.value())});
  };
  auto fd = platform::create_new_file(file, 0600);
  if (!fd) return failed(fd.error());
  if (auto w = platform::write_all(fd->get(), data.data(), data.size()); !w)
    return failed(w.error());
  // The close is checked too, since some file systems report a failed write only then.
  if (const auto ec = platform::close_checked(*fd)) return failed(ec);
  return {};
}

bool file_equals(const std::filesystem::path& file, const std::vector<std::uint8_t>& want) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::vector<char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The sizes are compared first, which keeps memcmp from reading past a shorter file.
  return got.size() == want.size() && std::memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

// The steps collect into one SelftestResult, whose defaults (local false, UNKNOWN, SKIP) stand for
// whatever did not run. A set-up error returns early and prints no SELFTEST line.
asio::awaitable<Result<void>> verb_selftest() {
  auto ex = co_await asio::this_coro::executor;
  const auto tmp = std::filesystem::temp_directory_path();
  const std::string pid = std::to_string(platform::process_id());
  // The process id keeps two selftests running at once out of each other's folders.
  const auto base = tmp / ("zyvudpx_st_" + pid);
  const auto src = base / "src";
  const auto out = base / "out";
  const auto payload = selftest_payload();

  // 1. Set-up of the local check.
  remove_tree(base);
  if (auto r = make_private_dir(base); !r) co_return r;
  if (auto r = make_private_dir(src); !r) co_return r;
  if (auto r = make_private_dir(out); !r) co_return r;
  if (auto r = write_payload(src / "selftest.bin", payload); !r) co_return r;
  auto manifest = build_manifest(src, "selftest");
  if (!manifest) co_return std::unexpected(manifest.error());
  auto cert = make_self_cert();
  if (!cert) co_return std::unexpected(cert.error());
  // Port 0 lets the system choose a free port; local_endpoint then tells which one, and the
  // download below connects to it.
  auto sock = UdpSocket::bind(ex, 0, asio::ip::make_address_v4("127.0.0.1"));
  if (!sock) co_return std::unexpected(sock.error());
  auto local = (*sock)->local_endpoint();
  if (!local) co_return std::unexpected(local.error());

  // 2. The server, stopped once the local download is over.
  auto server = SeedServer::start(*sock, *manifest, src, *cert);
  // Only logged: the download still runs and decides the local result, and the NAT and relay parts
  // are still reported.
  if (!server) log_err_line(fmt::format("serveselftest 失败: {}", server.error().full()));
  auto settle = sleep_for(std::chrono::milliseconds(400));
  co_await std::move(settle);

  SelftestResult res;
  {
    FetchInputs in;
    in.sources = {Endpoint(asio::ip::make_address_v4("127.0.0.1"), local->port())};
    in.wanted = *manifest;
    // A folder apart from src, so the file compared later is the copy that went over QUIC.
    in.folder = out;
    // The download is given the fingerprint of the certificate made above, the one the server was
    // started with.
    in.default_fp = cert->fp;
    in.bind = asio::ip::make_address_v4("127.0.0.1");
    auto job = run_fetch(std::move(in));
    auto got = co_await std::move(job);
    // Stopped on success and failure alike, before the folder it serves from is removed.
    if (server) (*server)->stop();
    if (!got) {
      log_err_line(fmt::format("local 失败: {}", got.error().full()));
    } else {
      // A fetch without an error is not yet a pass: the arrived bytes must equal the generated
      // ones.
      res.local = file_equals(out / "selftest.bin", payload);
    }
  }
  remove_tree(base);

  // 3. The NAT probe on all interfaces.
  if (auto probe_sock = UdpSocket::bind(ex, 0, std::nullopt)) {
    auto probe_job = probe_nat(*probe_sock);
    NatReport nat = co_await std::move(probe_job);
    (*probe_sock)->close();
    // If the socket could not be bound, this is skipped and the line shows UNKNOWN and
    // can_upload=false.
    res.nat_item = nat_item_of(nat);
    res.can_upload = nat_can_upload(nat.nat);
  }

  // 4. The relay check through an echo peer.
  const auto echo = arg_value("--echo");
  const auto echo_fp = arg_value("--echo-fp");
  // Both options are needed. With one missing, or an address that does not parse, relay stays
  // SKIP.
  if (echo && echo_fp) {
    if (auto addr = parse_socket_addr(*echo)) {
      const auto relay_dir = tmp / ("zyvudpx_relay_" + pid);
      remove_tree(relay_dir);
      if (auto r = make_private_dir(relay_dir); !r) co_return r;
      FetchInputs in;
      in.sources = {*addr};
      // No file list is known here, only an id, so the fetch depends on the echo peer's own
      // manifest.
      in.wanted = manifest_for_id(arg_value("--echo-id").value_or(""));
      in.wanted.cert_fp = *echo_fp;
      in.folder = relay_dir;
      in.default_fp = *echo_fp;
      // Follows --bind, unlike the local check, which is pinned to 127.0.0.1.
      in.bind = bind_option();
      auto job = run_fetch(std::move(in));
      auto got = co_await std::move(job);
      // Removed whatever the result; only the fact that the fetch succeeded is kept.
      remove_tree(relay_dir);
      if (got) {
        res.relay = "PASS";
      } else {
        res.relay = "FAIL";
        log_err_line(fmt::format("relay 失败: {}", got.error().full()));
      }
    }
  }

  // 5. The lines and the gate.
  log_line(selftest_line(res));
  // A relay failure or an unknown NAT does not lead here; they only show in the SELFTEST line.
  if (!res.local) {
    log_line("RESULT FAIL udp_p2p_ready=0");
    std::fflush(stdout);
    std::fflush(stderr);
    // Returning an error would make main exit with 1, so code 3 is set here. _Exit does not flush
    // stdio, hence the two fflush calls before it.
    std::_Exit(3);
  }
  log_line(
      fmt::format("RESULT OK udp_p2p_ready=1 can_upload={}", res.can_upload ? "true" : "false"));
  co_return Result<void>{};
}

}  // namespace zyv::varo
