// Google Benchmark of the download engine against the in-process mirror double on loopback:
// a 256 MiB file segmented and as a single stream, and the merge-free part (one probe).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "doubles/mirror/mirror.h"
#include "download/context.h"
#include "download/engine.h"
#include "download/progress.h"
#include "null_host.h"
#include "support/temp.h"

namespace {

namespace fs = std::filesystem;
using zyv::bench::NullHost;

// Members are built in the order they are declared: dir copies the path of tmp, so tmp must stay
// above it, and srv exists before the constructor body adds the file to it.
struct Fixture {
  Fixture() { srv.add_file("/f", zyv::doubles::pattern_bytes(kSize, 5)); }
  static constexpr std::uint64_t kSize = 256ull << 20;
  zyv::testing::TempDir tmp;
  fs::path dir = tmp.path();
  zyv::doubles::MirrorServer srv;
};

// Built on first use and shared by both benchmarks, so the 256 MiB of pattern are generated once
// and outside the timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The engine picks the transfer by file_count: 1 downloads the file in segments, 2 as a single
// stream.
void run(benchmark::State& state, std::uint64_t file_count) {
  Fixture& f = fixture();
  NullHost host(f.dir / "state");
  const fs::path dest = f.dir / "out.bin";
  for (auto _ : state) {
    // Without this, later iterations would start with the finished file already in place.
    fs::remove(dest);
    auto r = zyv::download::download_file(host, {.url = f.srv.url("/f"),
                                                 .dest = dest,
                                                 .size = Fixture::kSize,
                                                 .label = "bench",
                                                 .file_count = file_count});
    if (!r) state.SkipWithError(r.error().full().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Fixture::kSize));
}

void BM_Segmented256MiB(benchmark::State& state) { run(state, 1); }
void BM_SingleStream256MiB(benchmark::State& state) { run(state, 2); }

// Wall time counts here, because segment workers run on threads of their own.
BENCHMARK(BM_Segmented256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SingleStream256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
