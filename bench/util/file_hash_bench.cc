// Throughput of file_sha256_hex (model files are several GB) and of write_file_atomic with its
// fsync. run.sh hashes the same file with sha256sum for comparison.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/files.h"

namespace {

namespace fs = std::filesystem;

// A file named by ZYV_BENCH_FILE is used as it is, and size is ignored. Otherwise the file is made
// on the first call and later calls get the same path.
fs::path bench_file(std::size_t size) {
  const char* env = std::getenv("ZYV_BENCH_FILE");
  if (env && *env) return env;
  static fs::path made;
  if (made.empty()) {
    made = fs::temp_directory_path() / ("zyv-bench-hash-" + std::to_string(::getpid()));
    std::ofstream out(made, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The cast keeps the low 8 bits: i = 2 gives 269, stored as 13. Since 131 is odd, each run of
    // 256 bytes holds every byte value once.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    // Writes whole 1 MiB blocks, so a size between two MiB is rounded up.
    for (std::size_t done = 0; done < size; done += block.size()) out << block;
  }
  return made;
}

void BM_FileSha256(benchmark::State& state) {
  fs::path f = bench_file(256u << 20);
  // Taken from the file, because one from the environment can have a size other than 256 MiB.
  const auto size = fs::file_size(f);
  for (auto _ : state) {
    auto d = zyv::util::file_sha256_hex(f);
    if (!d) state.SkipWithError(d.error().full().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_FileSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteFileAtomic(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("zyv-bench-write-" + std::to_string(::getpid()));
  std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto r = zyv::util::write_file_atomic(dir / "install_progress.json", bytes);
    if (!r) state.SkipWithError(r.error().full().c_str());
  }
  fs::remove_all(dir);
}
// The two sizes written are 300 bytes and 65536 bytes.
BENCHMARK(BM_WriteFileAtomic)->Arg(300)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

// Replaces BENCHMARK_MAIN so that the generated file can be deleted after the last benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!std::getenv("ZYV_BENCH_FILE")) {
    std::error_code ec;
    // The name must match the one built in bench_file. The error code form does not throw, whether
    // or not a benchmark made the file.
    fs::remove(fs::temp_directory_path() / ("zyv-bench-hash-" + std::to_string(::getpid())), ec);
  }
  return 0;
}
