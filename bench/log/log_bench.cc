/*
 * Measures two costs of the event log: writing one event, and shipping a file of encrypted lines
 * to an intake inside the same process. Both benchmarks work in subfolders of one temporary
 * directory that lives until the program ends, so neither reads the other's files. The shipping
 * benchmark prepares its input once, then resets the shipper's record and the intake before each
 * timed pass so that the same bytes are sent again.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "doubles/log_intake/log_intake.h"
#include "log/event_log.h"
#include "log/shipper.h"
#include "support/temp.h"

namespace {

namespace fs = std::filesystem;
using zyv::Json;

zyv::testing::TempDir& bench_dir() {
  static zyv::testing::TempDir d;
  return d;
}

const zyv::log::EventLog& event_log() {
  // bench_dir() is called while the log is being built, so the directory is finished first and, as
  // a static, destroyed after the log.
  static zyv::log::EventLog log(bench_dir().path() / "events", "manager", "bench-device");
  return log;
}

// A typical install event: a few fields, one URL, one number.
void BM_EventLogEvent(benchmark::State& state) {
  const auto& log = event_log();
  // Built outside the loop, so that only the event call is timed.
  const Json fields{{"unit", "model:qwen2.5-7b@1.0"},
                    {"url", "https://mirror.example/models/qwen2.5-7b/part-0001.bin"},
                    {"received", 123456789},
                    {"thread", state.thread_index()}};
  for (auto _ : state) log.event("download", "segment_done", fields, "debug");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLogEvent)->Threads(1)->Threads(16)->UseRealTime();

// One pass over 4 MiB of encrypted event lines: read, decrypt, gzip, encrypt, POST.
void BM_ShipPass4MiB(benchmark::State& state) {
  static zyv::doubles::LogIntake intake;
  const fs::path logs = bench_dir().path() / "ship";
  fs::create_directories(logs);
  const auto key = zyv::log::load_or_create_log_key(logs);
  std::string bytes;
  std::uint64_t n = 0;
  // The loop stops once fewer than 512 bytes are left below the limit. A last line of up to 512
  // bytes still fits, and one ship() call can take the whole file.
  while (bytes.size() < zyv::log::kShipBatchLimit - 512) {
    // The entries are evaluated from left to right, so ts sees n already raised: the first record
    // has n 0 and ts 1760000001.
    Json rec{{"app", "manager"},
             {"cat", "download"},
             {"dev", "bench-device"},
             {"ev", "segment_done"},
             {"n", n++},
             {"ts", 1760000000 + n},
             {"url", "https://mirror.example/models/qwen2.5-7b/part-0001.bin"}};
    bytes += zyv::log::encrypt_log_line(key, rec.dump()) + "\n";
  }
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // shipper reads it.
  std::ofstream(logs / "manager-20260101.jsonl", std::ios::binary | std::ios::trunc) << bytes;
  zyv::log::ShipperOptions opt;
  opt.public_key_pem = zyv::doubles::LogIntake::public_key_pem();
  zyv::log::LogShipper shipper(logs, "bench-device", "manager", intake.endpoint(), opt);
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    // Forgets what the last pass shipped; otherwise the next one would find nothing new and fail
    // the size check below.
    fs::remove(logs / zyv::log::kShippedFile, ec);
    intake.clear();
    state.ResumeTiming();
    auto shipped = shipper.ship();
    if (!shipped || *shipped != bytes.size()) state.SkipWithError("ship pass failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["lines"] = static_cast<double>(n);
}
BENCHMARK(BM_ShipPass4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
