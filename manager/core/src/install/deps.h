// Runtime dependencies: which of the catalogue's "deps" belong to the runtime environment,
// which apply to this machine's GPU, which are in place, which still need installing, and
// their state for the front end and the logs. Nothing here changes a file or a setting.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "install/dep_entry.h"
#include "install/records.h"
#include "store/store.h"
#include "util/json.h"

namespace zyv::install {

inline constexpr std::string_view kTorchCu126 = "libtorch_cu126";
inline constexpr std::string_view kTorchCu128 = "libtorch_cu128";

struct DepsTimings {
  // A GPU tool that hangs (a wedged driver does that) must not hold up the install plan; the
  // query is killed after this long and counts as failed.
  std::chrono::milliseconds gpu_query_timeout{30'000};
};

// "ffmpeg", "ort_cuda", "runtime", "libtorch", or longer than 8 bytes and starting with
// "libtorch"; byte for byte.
bool is_known_dep(std::string_view name);

// The torch build for this machine from "nvidia-smi --query-gpu=name,compute_cap
// --format=csv,noheader,nounits" (found on PATH); "libtorch_cu126" whenever the tool is
// missing, fails or says something unexpected.
std::string torch_variant(const DepsTimings& timings = {});

// torch_variant as the first call of this process found it: the GPU facts are asked once per
// process by those that ask again and again (the front ends' poll); later calls, and callers
// that came while the first one ran, get the same answer.
const std::string& torch_variant_once();

// The decision on the tool's standard output.
std::string torch_variant_from_output(std::string_view output);

// The entry's "when"."torch" rule admits `variant` (no rule admits everything).
bool dep_applies(const Json& entry, std::string_view variant);

// Known dependencies without anything to download, in catalogue order.
std::vector<std::string> deps_without_payload(const catalogue::Catalogue& catalogue);

// The in-place test: recorded in the settings with this version and digest, and the files
// are there.
bool dep_in_place(const store::Store& store, const std::string& name, const std::string& version,
                  const Json& entry);

// Install units for the dependencies that are not in place: every known one, and those of
// `wanted` whose rule applies to this machine (torch_variant with `timings`).
std::vector<InstallUnit> pending_deps(const store::Store& store,
                                      const catalogue::Catalogue& catalogue,
                                      const std::vector<std::string>& wanted,
                                      const DepsTimings& timings = {});
// The same with the torch variant already decided.
std::vector<InstallUnit> pending_deps_for(const store::Store& store,
                                          const catalogue::Catalogue& catalogue,
                                          const std::vector<std::string>& wanted,
                                          std::string_view variant);

// The known dependencies as the front end sees them; empty without a catalogue.
std::vector<DepEntry> dep_entries(const store::Store& store,
                                  const std::optional<catalogue::Catalogue>& catalogue);

// {"disk", "mark", "name", "version"} for each known dependency.
std::vector<Json> deps_status_report(const store::Store& store,
                                     const catalogue::Catalogue& catalogue);

}  // namespace zyv::install
