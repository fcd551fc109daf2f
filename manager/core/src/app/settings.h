// The time limits of the tools the status queries run. Each owner of status queries holds its
// own (the core's state, for the front end's polls); the defaults hold the product's values.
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

}  // namespace zyv::app
