// The install job: one application install on a thread of its own, so that the front end's
// install call returns at once and follows the job through the progress and the outcome;
// and the byte totals of everything the catalogue still has this machine download.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "install/context.h"
#include "install/install_item.h"
#include "install/place.h"
#include "store/store.h"
#include "util/json.h"

namespace zyv::install {

// The body of the job's thread: runs one install to its end, logs "udp_capability",
// "install_start" and "install_done" (category "download"), stores the outcome and clears
// the job flag (also when the install ends by an exception).
void run_install_job(InstallContext& ctx, std::string_view id);

// The thread body: owns its copies of the context and the id.
void install_job_thread(InstallContext ctx, std::string id);

// Refuses (false) while a job runs or no catalogue is cached; otherwise marks the job as
// running and starts install_job_thread, unnamed and detached.
bool start_install_job(InstallContext ctx, std::string id);

struct DownloadSummary {
  std::uint64_t total = 0;
  std::uint64_t pending = 0;
  std::uint64_t deps_total = 0;
  std::uint64_t deps_pending = 0;
  std::uint64_t apps_total = 0;
  std::uint64_t apps_pending = 0;
  std::uint64_t models_total = 0;
  std::uint64_t models_pending = 0;
  bool nothing_pending = true;
  // Filled only by the desktop's catalogue fetch, from a speed sample: bytes per second, and
  // the seconds the pending bytes take at that speed (0 when not estimated).
  double speed = 0.0;
  std::int32_t remaining_seconds = 0;

  bool operator==(const DownloadSummary&) const = default;
};

// What the catalogue still has this machine download (sizes of the entries' files). Reads
// the settings and the disk; runs the GPU query once.
// `models` and `programs`, when given, answer for the models' folders and the applications'
// programs.
DownloadSummary pending_download_summary(const store::Store& store,
                                         const catalogue::Catalogue& catalogue,
                                         const ModelFiles* models = nullptr,
                                         const AppPrograms* programs = nullptr);
// The same with the torch variant already decided.
DownloadSummary pending_download_summary_for(const store::Store& store,
                                             const catalogue::Catalogue& catalogue,
                                             std::string_view torch_variant,
                                             const ModelFiles* models = nullptr,
                                             const AppPrograms* programs = nullptr);

// The folders of the catalogue's models whose settings record matches their entry (the only
// ones whose folder the summary and the passes look at), each looked at once.
ModelFiles recorded_model_files(const store::Store& store, const catalogue::Catalogue& catalogue);

}  // namespace zyv::install
