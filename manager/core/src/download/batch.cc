/*
 * Turns the byte count of the file in flight into progress for a whole update pass. Bytes done are
 * the batch total less what is still outstanding, plus what the current file has received.
 * batch_step copies the batch state under its lock, measures the outstanding bytes unlocked when
 * the last figure is stale, then locks again to store and combine. The result feeds a smoothed
 * speed, and from that the time left.
 */
#include "download/batch.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "download/context.h"
#include "download/progress.h"
#include "store/store.h"
#include "util/saturating.h"

namespace zyv::download {

namespace {

constexpr std::int64_t kPendingRefreshMs = 3000;

}  // namespace

std::uint32_t clamp_eta(double seconds) {
  if (std::isnan(seconds)) return 0;
  // Bounded before the cast, since converting an out-of-range double to an integer is undefined.
  double v = std::min(std::max(seconds, 0.0),
                      static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  auto out = static_cast<std::uint32_t>(v);
  return out < 2 ? 1 : out;
}

void batch_begin(DownloadContext& ctx, std::uint64_t total_bytes, PendingBytesFn pending) {
  detail::Batch& b = ctx.batch;
  std::lock_guard lk(b.mu);
  b.total = total_bytes;
  b.shown = 0;
  // Negative means not measured yet, so the next batch_step refreshes whatever the clock says.
  b.pending = -1;
  b.pending_at_ms = 0;
  b.pending_fn = std::move(pending);
}

void batch_end(DownloadContext& ctx) { batch_begin(ctx, 0, nullptr); }

bool batch_active(DownloadContext& ctx) {
  detail::Batch& b = ctx.batch;
  std::lock_guard lk(b.mu);
  return b.total > 0;
}

std::optional<BatchReport> batch_step(ProgressHost& host, std::int64_t now_ms,
                                      std::uint64_t received) {
  detail::Batch& b = host.downloads().batch;
  std::uint64_t total = 0;
  bool refresh = false;
  std::int64_t pending = 0;
  PendingBytesFn fn;
  {
    std::lock_guard lk(b.mu);
    if (b.total == 0) return std::nullopt;
    total = b.total;
    refresh = b.pending < 0 || now_ms - b.pending_at_ms >= kPendingRefreshMs;
    pending = std::max<std::int64_t>(b.pending, 0);
    fn = b.pending_fn;
  }
  if (refresh) {
    // The summary walks the disk: it runs on copies, with neither the batch's lock nor the core
    // state's held.
    auto [store, catalogue] = host.store_and_catalogue();
    if (catalogue && fn) {
      const std::uint64_t p = fn(store, *catalogue);
      pending = static_cast<std::int64_t>(std::min<std::uint64_t>(p, INT64_MAX));
    }
  }
  std::uint64_t overall = 0;
  {
    std::lock_guard lk(b.mu);
    if (refresh) {
      b.pending = pending;
      b.pending_at_ms = now_ms;
    }
    const auto p = static_cast<std::uint64_t>(pending);
    // With total 100, pending 40 and received 25 this gives 85; a pending above the total counts
    // as nothing done.
    overall = util::saturating_add(total > p ? total - p : 0, received);
    // A later, larger pending figure cannot move the shown progress backwards within a batch.
    overall = std::min(total, std::max(b.shown, overall));
    b.shown = overall;
  }
  double speed = 0.0;
  {
    detail::SpeedMeter& s = host.downloads().batch_speed;
    std::lock_guard lk(s.mu);
    // A count below the baseline, as after a new batch, restarts the measurement but keeps the old
    // speed.
    if (!s.last_ms || overall < s.last_bytes) {
      s.last_bytes = overall;
      s.last_ms = now_ms;
    }
    const double elapsed = static_cast<double>(now_ms - *s.last_ms) / 1000.0;
    if (elapsed >= 1.0) {
      const double instant = static_cast<double>(overall - s.last_bytes) / elapsed;
      // From 1000 B/s, an instant 2000 gives 1300; a speed of 1 or less is replaced outright.
      s.speed = s.speed > 1.0 ? 0.3 * instant + 0.7 * s.speed : instant;
      s.last_ms = now_ms;
      s.last_bytes = overall;
    }
    speed = std::max(s.speed, 0.0);
  }
  BatchReport r;
  r.received = overall;
  r.total = total;
  r.speed = speed;
  // At 1024 B/s or slower, eta stays absent.
  if (overall < total && speed > 1024.0)
    r.eta = clamp_eta(std::ceil(static_cast<double>(total - overall) / speed));
  return r;
}

}  // namespace zyv::download
