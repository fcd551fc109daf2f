// The seed server and the fetch of zyv-varo with a chosen congestion controller, for the
// namespace lab's comparison (bench/netlab/run.sh); everything else as the program runs.
//
//   zyv_varo_cc_bench seed DIR PORT CC     serves DIR as unit "cc.bench" on 0.0.0.0:PORT
//   zyv_varo_cc_bench fetch OUT ADDR FP CC fetches it into OUT; prints the DONE line
//
// CC is cubic, bbr or bbr2.
#include <cstdio>
#include <iostream>
#include <string>

#include "base/runtime.h"
#include "main/fetch_run.h"
#include "tls/cert.h"
#include "transport/addr.h"
#include "transport/manifest.h"
#include "transport/seed_server.h"

// g++ 12 warns about Asio's coroutine frame allocator pairing (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {
namespace {

Result<quic::CongestionControl> cc_named(const std::string& name) {
  if (name == "cubic") return quic::CongestionControl::Cubic;
  if (name == "bbr") return quic::CongestionControl::Bbr;
  if (name == "bbr2") return quic::CongestionControl::Bbr2;
  return fail("unknown congestion controller " + name);
}

asio::awaitable<Result<void>> seed(std::string dir, std::uint16_t port,
                                   quic::CongestionControl cc) {
  auto m = build_manifest(dir, "bench");
  if (!m) co_return std::unexpected(m.error());
  m->id = "cc.bench";
  auto id = make_self_cert();
  if (!id) co_return std::unexpected(id.error());
  auto ex = co_await asio::this_coro::executor;
  auto sock = UdpSocket::bind(ex, port, std::nullopt);
  if (!sock) co_return std::unexpected(sock.error());
  ServeOptions o;
  o.endpoint.limits.cc = cc;
  auto server = SeedServer::start(*sock, *m, dir, *id, o);
  if (!server) co_return std::unexpected(server.error());
  for (;;) {
    auto wait = sleep_for(std::chrono::hours(1));
    co_await std::move(wait);
  }
}

asio::awaitable<Result<void>> fetch(std::string out, Endpoint addr, std::string fp,
                                    quic::CongestionControl cc) {
  FetchInputs in;
  in.sources = {addr};
  in.wanted.id = "cc.bench";
  in.folder = out;
  in.default_fp = fp;
  FetchOptions o;
  o.endpoint.limits.cc = cc;
  auto job = run_fetch(std::move(in), o);
  auto r = co_await std::move(job);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

}  // namespace
}  // namespace zyv::varo

int main(int argc, char** argv) {
  using namespace zyv::varo;
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: zyv_varo_cc_bench seed DIR PORT CC | fetch OUT ADDR FP CC\n";
    return 2;
  }
  const std::string mode = argv[1];
  auto cc = cc_named(argv[argc - 1]);
  auto rt = Runtime::build();
  if (!cc || !rt) return 2;
  zyv::Result<void> r;
  if (mode == "seed" && argc == 5) {
    r = (*rt)->block_on(seed(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])), *cc));
  } else if (mode == "fetch" && argc == 6) {
    auto addr = parse_socket_addr(argv[3]);
    if (!addr) return 2;
    r = (*rt)->block_on(fetch(argv[2], *addr, argv[4], *cc));
  } else {
    return 2;
  }
  if (!r) std::cerr << r.error().full() << "\n";
  std::fflush(stdout);
  std::_Exit(r ? 0 : 1);
}
