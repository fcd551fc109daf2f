// Whether the installed applications are running: from the process list, the GPU memory per
// process and the status file each application writes into the status folder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "catalogue/catalogue.h"
#include "store/store.h"
#include "util/json.h"
#include "zyv/platform/proc_table.h"

namespace zyv::app {

// One application's running state. Field order is the order the bridge carries it in.
struct AppStatus {
  std::string app_id;
  std::string state;
  std::string version;
  std::int64_t started_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> pid;
  std::vector<std::string> models;
  std::optional<std::int64_t> gpu_mem_mb;
  std::optional<std::string> reserved;
  std::optional<std::string> error;
  bool has_status_file = false;
  bool running = false;
  bool stale = false;
  std::string source;

  bool operator==(const AppStatus&) const = default;
};

// A status file older than this many seconds is stale.
inline constexpr std::int64_t kStatusStaleAfter = 21;

// The processes as the status queries of this process see them: the front ends ask every
// poll, so the table is kept between queries and each scan reads only what may have changed
// (platform::ProcessWatch with its timings). One for the process, whichever core or report
// asks: the process table it mirrors is the machine's, not any owner's.
platform::ProcessWatch& process_watch();

// One AppStatus per id, in the order of the ids. Never fails: a source that cannot be read
// adds nothing. Scans the process table once (process_watch, reusing a scan younger than
// `settings.process_scan_reuse`) and runs the GPU query once (killed after
// `settings.gpu_query_timeout`). Blocks for the GPU query: callers pass copies of the store
// and the catalogue and hold no lock.
std::vector<AppStatus> app_statuses(const store::Store& store,
                                    const std::optional<catalogue::Catalogue>& catalogue,
                                    const std::vector<std::string>& ids,
                                    const Settings& settings = {});

// The GPU table from "nvidia-smi --query-compute-apps=pid,used_memory
// --format=csv,noheader,nounits": process id → MiB; lines that do not read are skipped.
std::map<std::int64_t, std::int64_t> parse_gpu_table(std::string_view output);

// The application's program file name: the catalogue's "exe" when it is a name the install
// accepts, else "<id>_app.exe".
std::string app_program_name(const std::optional<catalogue::Catalogue>& catalogue,
                             std::string_view id);

}  // namespace zyv::app
