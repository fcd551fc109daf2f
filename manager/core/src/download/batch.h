// Batch mode of the byte progress: while an update pass has set a batch, progress_update
// reports the pass as a whole (bytes done of everything outstanding, overall speed and time
// left) instead of the file in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "catalogue/catalogue.h"

namespace zyv::store {
struct Store;
}

namespace zyv::download {

class DownloadContext;
class ProgressHost;

// The outstanding download bytes of a catalogue (the install job's pending summary).
using PendingBytesFn =
    std::function<std::uint64_t(const store::Store&, const catalogue::Catalogue& catalogue)>;

// Starts a batch over `total_bytes` (0 ends it). The pending counter is measured afresh.
void batch_begin(DownloadContext& ctx, std::uint64_t total_bytes, PendingBytesFn pending);
void batch_end(DownloadContext& ctx);
bool batch_active(DownloadContext& ctx);

struct BatchReport {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  double speed = 0.0;
  std::optional<std::uint32_t> eta;
};

// The batch step of progress_update (on the host's context, at `now_ms` of its steady clock);
// absent when no batch is active.
std::optional<BatchReport> batch_step(ProgressHost& host, std::int64_t now_ms,
                                      std::uint64_t received);

// Seconds left, clamped to the signed 32-bit range (NaN: 0), at least 1 when below 2.
std::uint32_t clamp_eta(double seconds);

}  // namespace zyv::download
