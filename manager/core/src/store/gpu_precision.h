// The NVIDIA card as nvidia-smi reports it, asked once per process, and the half-precision
// advice of the settings page built from it and the configured precision mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace zyv::store {

struct GpuFacts {
  std::string name;
  double compute_cap = 0.0;
  std::uint64_t memory_mib = 0;
  bool operator==(const GpuFacts&) const = default;
};

struct GpuQueryTimings {
  // A hung nvidia-smi is killed after this and gives no facts; without a limit every first
  // caller of the advice would wait for ever.
  std::chrono::milliseconds timeout{10000};
};

// The first line of "--query-gpu=name,compute_cap,memory.total --format=csv,noheader,nounits"
// output: name as given, the second piece a decimal number (else no facts), the third an
// unsigned memory size in MiB (0 when missing or not a number).
std::optional<GpuFacts> parse_gpu_facts(std::string_view output);

// Runs nvidia-smi from PATH; no facts when it cannot start, exits with another code than 0,
// outlives the timeout or prints nothing usable.
std::optional<GpuFacts> query_gpu_facts(const GpuQueryTimings& timings = {});

// query_gpu_facts on the first call of the process; later calls (and callers that came while
// the first one ran, after waiting for it) get the same answer, whatever timings they pass.
std::optional<GpuFacts> gpu_facts(const GpuQueryTimings& timings = {});
// Forgets the answer, so that the next gpu_facts asks the tool again (a test that plays
// another machine in the same process).
void reset_gpu_facts();

// "precision"."mode" of the settings when it is exactly "auto", "off" or "on"; else "auto".
std::string precision_mode(const Json& settings);

// {"mode","effective","gpu","cc","vram_mb","note"} as compact text, the value's dump.
std::string precision_json(std::string_view mode, const std::optional<GpuFacts>& facts);
Json precision_value(std::string_view mode, const std::optional<GpuFacts>& facts);

}  // namespace zyv::store
