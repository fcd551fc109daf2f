// The segmented attempt of the download engine: a 1 MiB probe, then up to 16 ranged workers
// that each fill their own segment file (kept across attempts and calls), then the merge into
// the part file.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "download/engine.h"
#include "download/reply.h"
#include "net/http.h"

namespace zyv::download {

struct SegmentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
};

// The plan for a file of `size` bytes: `count` ranges, the last one takes the remainder.
std::vector<SegmentRange> segment_plan(std::uint64_t size, std::uint32_t count = 16);

// The file of segment j: the part file's final "part" replaced by "seg<j>".
std::filesystem::path segment_path(const std::filesystem::path& part, std::uint32_t j);

struct SegmentJob {
  std::string source;
  std::filesystem::path segment_file;
  std::uint32_t index = 0;
  std::string label;
  ProgressHost* host = nullptr;
  const net::Client* client = nullptr;
  std::atomic<std::uint64_t>* counter = nullptr;  // bytes written by this attempt's workers
  std::uint64_t first = 0, last = 0;
  std::uint64_t size = 0;
  std::uint64_t file_index = 0, file_count = 1;
  std::uint32_t attempt = 0;
  const EngineConfig* config = nullptr;
};

using Outcome = std::expected<void, AttemptFailure>;

Outcome download_segmented(ProgressHost& host, const net::Client& client,
                           const EngineConfig& config, const std::string& source,
                           const std::filesystem::path& part, const std::string& label,
                           std::uint64_t size, std::uint64_t file_index, std::uint64_t file_count,
                           std::uint32_t attempt);

Outcome download_range(const SegmentJob& job);

}  // namespace zyv::download
