// core_log_error with consent while the log intake cannot be reached: the time of the call
// after hundreds of errors against the first call of the same run. Each error adds an urgent
// file; the call must not pay for sending them again and again to an intake that is down.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "api/core/core_api.h"
#include "store/store.h"
#include "support/temp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double call_ms(int n) {
  const auto t0 = Clock::now();
  zyv::api::core_log_error("bench_fault", "第 " + std::to_string(n) + " 个错误");
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double mean(const std::vector<double>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += v[i];
  return sum / static_cast<double>(to - from);
}

// One run of the scenario: a fresh data root with consent, the intake on a closed port of
// 127.0.0.1, 800 errors one after another.
void BM_LogErrorWhileTheIntakeIsDown(benchmark::State& state) {
  static zyv::testing::TempDir dir;
  const fs::path root = dir.path() / "data";
  {
    auto s = zyv::store::Store::open(root.string());
    if (!s) {
      state.SkipWithError("data root");
      return;
    }
    s->config["log_endpoint"] = "127.0.0.1:1";
    s->config["udp.tracker"] = "http://127.0.0.1:1/p2p";
    if (!s->save_config() || !zyv::store::write_consent(s->state_dir, s->json_order)) {
      state.SkipWithError("settings");
      return;
    }
  }
  zyv::api::CoreServices services;
  // Nothing of the run may reach past this machine: no self-check probes.
  services.selfcheck_thread = [](zyv::store::Store, std::optional<zyv::catalogue::Catalogue>,
                                 std::string, zyv::log::EventLogPtr) {};
  zyv::api::set_core_services(services);
  if (!zyv::api::core_init(root.string()).error.empty()) {
    state.SkipWithError("core_init");
    return;
  }
  constexpr int kCalls = 800;
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < kCalls; ++i) ms.push_back(call_ms(i));
  }
  const double first = ms.front();
  const double last = mean(ms, ms.size() - 50, ms.size());
  state.counters["first_ms"] = first;
  state.counters["calls_2_to_50_ms"] = mean(ms, 1, 50);
  state.counters["last_50_ms"] = last;
  // Flat: at most 1. Each call running a whole pass gave about 5 here.
  state.counters["last_50_over_first"] = last / first;
  zyv::api::core_shutdown_with({.last_upload = false});
}
BENCHMARK(BM_LogErrorWhileTheIntakeIsDown)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
