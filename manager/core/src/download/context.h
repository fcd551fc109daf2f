// The download module's state, in one object: the engine's configuration, the per-destination
// locks, the speed meters, the throttle of install_progress.json and the batch progress. Its
// owner is the core state (every program holds one core state, so "process-wide" means "this
// object"); tests construct fresh ones and may inject the steady clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "download/engine.h"
#include "download/progress.h"

namespace zyv::download {

// The time source of every throttle, speed meter and refresh interval of the module.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The module's own bookkeeping; only its functions touch these.
namespace detail {

// One lock per destination: two callers never write the same part file at once; the second
// waits and then finds the finished file.
class DestLocks {
 public:
  std::shared_ptr<std::mutex> get(const std::filesystem::path& dest);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// An exponentially smoothed bytes-per-second estimate.
struct SpeedMeter {
  std::mutex mu;
  std::optional<std::int64_t> last_ms;  // absent: no baseline yet
  std::uint64_t last_bytes = 0;
  double speed = 0.0;
};

struct Batch {
  std::mutex mu;
  std::uint64_t total = 0;
  std::uint64_t shown = 0;
  std::int64_t pending = -1;
  std::int64_t pending_at_ms = 0;
  std::function<std::uint64_t(const store::Store&, const Json&)> pending_fn;
};

struct ProgressWrites {
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min() / 2;
  std::mutex mu;  // held by the one write under way
  std::atomic<std::int64_t> last_ms{kNever};
};

}  // namespace detail

class DownloadContext {
 public:
  // `clock` unset: std::chrono::steady_clock.
  explicit DownloadContext(SteadyClock clock = {}) : clock_(std::move(clock)) {}
  DownloadContext(const DownloadContext&) = delete;
  DownloadContext& operator=(const DownloadContext&) = delete;

  // Milliseconds on the steady clock.
  std::int64_t steady_ms() const {
    const auto t = clock_ ? clock_() : std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }

  EngineConfig config;       // download_file's times and limits
  ProgressTimings progress;  // the progress file's throttle and the pulse interval
  // Set around the small-bundle download: every download of at least 4 MiB with a known size
  // is then segmented.
  std::atomic<bool> force_segmented{false};

  // The owner's stop (set before the first download, then left alone): once it is true every
  // transfer ends within about a second, no attempt starts or waits, and what was received
  // stays on disk for the next download of the file to resume from.
  std::shared_ptr<const std::atomic<bool>> stop;
  bool stopping() const { return stop && stop->load(); }

  // Called after each write of install_progress.json (set before the first download, then
  // left alone): the service keeps its activity record as fresh as the progress.
  std::function<void()> after_progress_write;

  detail::DestLocks dest_locks;
  detail::SpeedMeter file_speed;
  detail::SpeedMeter batch_speed;
  detail::Batch batch;
  detail::ProgressWrites writes;

 private:
  SteadyClock clock_;
};

}  // namespace zyv::download
