// zyv_dl_bench get URL DEST SIZE single|segmented [SHA256]
// zyv_dl_bench sha FILE
// One download_file call (or one file_sha256_hex), timed; prints "seconds MiB/s".
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "download/context.h"
#include "download/engine.h"
#include "download/progress.h"
#include "null_host.h"
#include "util/files.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zyv_dl_bench get URL DEST SIZE single|segmented [SHA256]\n       "
               "zyv_dl_bench sha FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Both commands need at least one argument after their name. The exact count is checked again
  // per command below, so "sha" with two files ends in the usage text.
  if (argc < 3) return usage();
  const std::string cmd = argv[1];
  // The clock starts before the command is chosen, so the time covers the whole branch, including
  // the setup of the host.
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  if (cmd == "sha" && argc == 3) {
    auto h = zyv::util::file_sha256_hex(argv[2]);
    if (!h) {
      std::fprintf(stderr, "%s\n", h.error().full().c_str());
      return 1;
    }
    // The size is read only after the hash succeeded and serves the rate alone.
    bytes = std::filesystem::file_size(argv[2]);
    std::printf("%s\n", h->c_str());
  } else if (cmd == "get" && (argc == 6 || argc == 7)) {
    const std::filesystem::path dest = argv[3];
    const std::uint64_t size = std::stoull(argv[4]);
    // Only the exact word "single" selects one stream; any other word gives the segmented
    // transfer. The choice reaches the engine as file_count: 2 for a single stream, 1 for
    // segments.
    const bool single = std::string(argv[5]) == "single";
    // Progress goes nowhere: only the transfer is measured.
    zyv::bench::NullHost host(dest.parent_path() / ".zyv-bench-state");
    auto r = zyv::download::download_file(host, {.url = argv[2],
                                                 .dest = dest,
                                                 .sha256 = argc == 7 ? argv[6] : "",
                                                 .size = size,
                                                 .label = "bench",
                                                 .file_count = single ? 2u : 1u});
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().full().c_str());
      return 1;
    }
    // The rate rests on the SIZE argument, not on a count of received bytes.
    bytes = size;
  } else {
    return usage();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Goes to stderr, so stdout carries the hash alone. 268435456 bytes in 2 s print as 128.0 MiB/s.
  std::fprintf(stderr, "%.3f s %.1f MiB/s\n", secs, static_cast<double>(bytes) / secs / 1048576.0);
  return 0;
}
