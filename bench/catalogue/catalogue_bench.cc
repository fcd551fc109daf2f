// The catalogue's two costs that grow with it, one per run so that each has its own peak RSS:
//   refresh ROOT SOURCE   the core's refresh (core_refresh_manifest) of SOURCE, then the
//                         sorted compact answer of core_manifest_raw (its SHA-256 is printed,
//                         so that two builds can be compared byte for byte)
//   pass ROOT             one update cycle of the service over the catalogue that the data
//                         root's "website" setting names, then a second one with the same
//                         services, as the service runs its next pass
// Prints one JSON line: the seconds of each step and the peak RSS in KiB.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "api/core/core_api.h"
#include "service_host/cycle.h"
#include "state/core_state.h"
#include "store/store.h"
#include "util/files.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The resident set now, after the allocator gave back what it holds free.
long rss_now_kb() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int usage() {
  std::fprintf(stderr, "usage: zyv_catalogue_bench refresh ROOT SOURCE | pass ROOT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view mode = argv[1];
  auto store = zyv::store::Store::open(std::string_view(argv[2]));
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().full().c_str());
    return 1;
  }
  const long rss_before = peak_rss_kb();
  if (mode == "refresh" && argc == 4) {
    zyv::state::core_slot_set(
        std::make_shared<zyv::state::CoreHandle>(zyv::state::core_state_new(store->clone())));
    const long rss_idle = rss_now_kb();
    const auto t0 = Clock::now();
    auto result = zyv::api::core_refresh_manifest(std::string(argv[3]));
    const double refresh = since(t0);
    if (!result.ok) {
      std::fprintf(stderr, "refresh failed: %s\n", result.error.c_str());
      return 1;
    }
    const long rss_refresh = peak_rss_kb();
    const std::size_t apps = result.apps.size();
    result = {};
    // What the core keeps of the catalogue: its cache and the application cards.
    const long kept = rss_now_kb() - rss_idle;
    const auto t1 = Clock::now();
    const std::string raw = zyv::api::core_manifest_raw();
    const double raw_s = since(t1);
    std::printf(
        "{\"apps\":%zu,\"refresh_s\":%.4f,\"refresh_rss_kb\":%ld,\"kept_kb\":%ld,"
        "\"raw_s\":%.4f,\"raw_bytes\":%zu,\"raw_sha256\":\"%s\",\"rss_kb\":%ld,"
        "\"start_rss_kb\":%ld}\n",
        apps, refresh, rss_refresh, kept, raw_s, raw.size(), zyv::util::sha256_hex(raw).c_str(),
        peak_rss_kb(), rss_before);
    return 0;
  }
  if (mode == "pass" && argc == 3) {
    // The service's services live as long as it does: the second pass finds what the first
    // kept.
    const auto services = zyv::service::default_cycle_services();
    const auto t0 = Clock::now();
    zyv::service::update_cycle(services, *store);
    const double first = since(t0);
    const long rss_first = peak_rss_kb();
    const auto t1 = Clock::now();
    zyv::service::update_cycle(services, *store);
    std::printf(
        "{\"pass_s\":%.4f,\"rss_kb\":%ld,\"again_s\":%.4f,\"again_rss_kb\":%ld,"
        "\"start_rss_kb\":%ld}\n",
        first, rss_first, since(t1), peak_rss_kb(), rss_before);
    return 0;
  }
  return usage();
}
