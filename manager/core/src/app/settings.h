// The process-wide settings of the application services: time limits of the tools they run.
#pragma once

#include <chrono>

namespace zyv::app {

struct Settings {
  // The GPU memory query of the status call; a tool that hangs leaves the GPU table empty.
  std::chrono::milliseconds gpu_query_timeout{15'000};
  // The status queries of one poll (the applications' statuses, the service state's manager
  // check) share a scan of the processes made less than this long ago.
  std::chrono::milliseconds process_scan_reuse{250};
};

// The defaults hold the product's values; tests set others in-process.
Settings settings();
void set_settings(Settings s);

}  // namespace zyv::app
