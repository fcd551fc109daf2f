// One 64 MiB file reply from an in-process seed server to the program's own QUIC client on
// 127.0.0.1: the transfer rate of the QUIC layer and the serving side, with the kernel's UDP
// segmentation offloads on and off, over one stream or four parallel ranges, and with the
// per-stream window of unacknowledged pieces at its value (4) and at 16 for comparison.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "p2p/support/quic_client.h"
#include "tls/cert.h"
#include "transport/manifest.h"
#include "transport/seed_server.h"

namespace zyv::varo {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kSize = 64ull << 20;

// Owns the served file, the server and its threads for one benchmark run. io is declared first and
// so destroyed last, after the server that runs on it.
struct Fixture {
  test::IoThreads io{4};
  fs::path dir;
  SelfCert id;
  std::shared_ptr<SeedServer> server;
  asio::ip::udp::endpoint to;

  Fixture(bool offload, std::size_t in_flight) {
    dir = fs::temp_directory_path() / ("zyv_quic_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
      // The inner scope closes the stream, so that build_manifest finds all of the file on disk.
      std::ofstream f(dir / "f.bin", std::ios::binary);
      std::mt19937_64 rng(7);
      // 131072 words of 8 bytes make 1 MiB, so the loop below writes 64 blocks.
      std::vector<std::uint64_t> block(1 << 17);
      for (std::uint64_t done = 0; done < kSize; done += block.size() * 8) {
        for (auto& w : block) w = rng();
        f.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
      }
    }
    auto m = build_manifest(dir, "bench");
    id = *make_self_cert();
    ServeOptions o;
    o.endpoint.enable_gso = o.endpoint.enable_gro = offload;
    o.limits.pieces_in_flight = in_flight;
    // Port 0 lets the system choose a free port; the client's target below takes the real one from
    // the server.
    auto sock = UdpSocket::bind(io.executor(), 0, asio::ip::make_address("127.0.0.1"));
    server = *SeedServer::start(*sock, *m, dir, id, o);
    to = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port());
  }
  ~Fixture() {
    // Shutdown runs on the endpoint's own strand. Only then is the server released and the folder
    // it serves from deleted.
    test::on_strand(*server->endpoint(), [&] { server->endpoint()->shutdown(); });
    server.reset();
    fs::remove_all(dir);
  }
};

// Builds one request line for file 0, the only file in the folder. The end is exclusive: with four
// streams the first asks for 0 to 16777216 and the second starts at 16777216.
std::string range(std::uint64_t from, std::uint64_t to) {
  return "{\"t\":\"file\",\"i\":0,\"from\":" + std::to_string(from) +
         ",\"to\":" + std::to_string(to) + "}\n";
}

void BM_FileReply(benchmark::State& state) {
  // The three arguments are, in order, the offload switch for both sides, the number of parallel
  // ranges and the server's pieces in flight.
  const bool offload = state.range(0) != 0;
  const int streams = static_cast<int>(state.range(1));
  Fixture fx(offload, static_cast<std::size_t>(state.range(2)));
  quic::EndpointOptions co;
  co.enable_gso = co.enable_gro = offload;
  auto c = test::QuicClient::connect(fx.io.executor(), fx.to, fx.id.fp, co);
  if (!c) {
    state.SkipWithError(c.error().full().c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<std::future<test::Reply>> parts;
    // Rounded down; the last range runs to kSize, so a stream count that does not divide the size
    // loses no bytes.
    const std::uint64_t share = kSize / static_cast<std::uint64_t>(streams);
    // Each request blocks until its reply is complete, so each one gets a thread. The lambda
    // copies k, which the loop goes on changing.
    for (int k = 0; k < streams; ++k)
      parts.push_back(std::async(std::launch::async, [&, k] {
        return (*c)->request(range(share * k, k + 1 == streams ? kSize : share * (k + 1)), true,
                             std::chrono::minutes(2));
      }));
    std::uint64_t got = 0;
    // get() waits for its part, so the iteration lasts until the slowest range has arrived.
    for (auto& p : parts) got += p.get().data.size();
    if (got != kSize) state.SkipWithError("short reply");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
// The product gives four runs with 4 pieces in flight; the extra Args line adds a fifth, with
// offload, one stream and 16 pieces.
BENCHMARK(BM_FileReply)
    ->ArgsProduct({{1, 0}, {1, 4}, {4}})
    ->Args({1, 1, 16})
    ->ArgNames({"gso_gro", "streams", "pieces_in_flight"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zyv::varo

BENCHMARK_MAIN();
