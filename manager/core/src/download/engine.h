// The download engine: brings one file from its sources to a destination, resumable single
// streams or 16 ranged segments, with retries, dead sources, back-off, speed caps and size and
// SHA-256 checks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/progress.h"
#include "zyv/error.h"
#include "zyv/platform/unique_fd.h"

namespace zyv::download {

// What a failed attempt yields.
struct AttemptFailure {
  std::string why;
  bool source_dead = false;  // 403, 404, 410 or 416: not tried again in this call
};

// The failure of a download that the owner's stop ended (DownloadContext::stop).
inline constexpr std::string_view kStoppedText = "下载已停下：服务正在退出";

// Every timeout, interval and limit of the engine and the segmented transfer.
struct EngineConfig {
  std::uint32_t attempt_limit = 24;
  std::uint64_t segment_threshold_forced = 4ull << 20;  // with the switch or ZYV_SEG=1
  std::uint64_t segment_threshold_alone = 64ull << 20;  // file_count < 2
  std::size_t stream_buffer = 256 * 1024;
  std::chrono::milliseconds stream_progress_interval{250};
  std::chrono::milliseconds stream_timeout{1800 * 1000};  // the ceiling of a whole attempt
  // A single stream that gets no byte for this long ends its attempt (curl's low-speed check at
  // 1 byte/s: a trickle slower than that ends it too), headers or not.
  std::chrono::seconds stall_limit{60};
  std::chrono::milliseconds connect_timeout{20 * 1000};
  long tcp_keepalive_s = 20;
  long idle_connections = 18;
  std::chrono::milliseconds request_timeout{30 * 1000};  // the probe and the segments
  std::uint64_t min_kbps = 8;
  // Pauses: attempts 1..7 and after a failed check: base + random(jitter); attempt n >= 8:
  // min(2^(n-8), long_cap) seconds.
  std::chrono::milliseconds short_pause{100};
  std::uint32_t short_pause_jitter_ms = 300;
  std::chrono::milliseconds long_pause_unit{1000};
  std::chrono::milliseconds long_pause_cap{5000};

  // Segmented transfer.
  std::uint32_t segments = 16;
  std::uint64_t probe_bytes = 1ull << 20;
  std::size_t probe_buffer = 128 * 1024;
  std::chrono::milliseconds probe_limit{1500};
  double probe_min_seconds = 0.05;
  std::size_t worker_buffer = 256 * 1024;  // largest block curl hands a worker
  // Bytes gathered before one write (single stream and segments). Small on purpose: the page cache
  // gives a write folios of about its own size, and on a machine whose memory is fragmented 1 MiB
  // folios cost the kernel a compaction each (measured: a quarter more CPU for a throttled 1 GiB
  // download).
  std::size_t worker_write_buffer = 64 * 1024;
  std::chrono::milliseconds worker_progress_interval{300};
  std::uint32_t worker_stall_limit = 8;  // requests in a row without progress
  // The merge while the workers download (segmented.cc): how often it takes up what the
  // segment files hold, and the free space it leaves on the volume besides the file twice
  // over. Off: the segment files are merged only after the last worker.
  bool merge_while_downloading = true;
  std::chrono::milliseconds merge_interval{50};
  std::uint64_t merge_space_reserve = 256ull << 20;
  // Free bytes on the volume of a path; unset: platform::disk_free_bytes (tests stand in).
  std::function<std::uint64_t(const std::filesystem::path&)> free_space;

  std::string ca_file;  // extra CA bundle (tests); empty: the system store
};

// One file to bring to `dest`.
struct DownloadRequest {
  std::string url{};
  std::vector<std::string> mirrors{};  // tried after `url`, in this order
  std::filesystem::path dest{};
  std::string sha256{};                 // empty: not checked
  std::optional<std::uint64_t> size{};  // absent: unknown
  std::string label{};                  // the progress label
  std::uint64_t file_index = 0;         // place in the caller's file set
  std::uint64_t file_count = 1;
  const EngineConfig* config = nullptr;  // null: the host's (DownloadContext::config)
};

// Brings one file from its sources to its destination; the locks, meters and throttles are
// the host's DownloadContext.
Result<void> download_file(ProgressHost& host, const DownloadRequest& request);

// The work file beside a destination: its full name followed by ".part".
std::filesystem::path part_path_for(const std::filesystem::path& dest);

// True when the tree holds an entry that is not a folder and has a non-zero size (at most
// 5,000 entries are looked at).
bool dir_has_content(const std::filesystem::path& folder);
// The same for the folder `rel` below the open folder `base`.
bool dir_has_content(const platform::UniqueFd& base, const std::filesystem::path& rel);

// The pause after failed attempt number `attempt` (1-based).
std::chrono::milliseconds retry_pause(const EngineConfig& config, std::uint32_t attempt);
// The failure of an attempt that the stop ended (kStoppedText).
AttemptFailure stopped_failure();
std::chrono::milliseconds short_pause(const EngineConfig& config);

}  // namespace zyv::download
