// Starting an installed application with its environment, and watching it until it exits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "log/event_log.h"
#include "store/store.h"
#include "util/json.h"
#include "zyv/error.h"
#include "zyv/platform/process.h"

namespace zyv::app {

// Starts the application's program from its install folder (working folder; standard streams
// the null device; ZYV_RUNTIME_DIR, ZYV_GROUP_ROOT, ZYV_APP_ID and ZYV_DEVICE added to this
// process's environment) in a session of its own. The error's message is the text for the
// user: "未找到 {}（先安装）" or "启动失败：{}". With an event log (the caller's), logs
// "app"/"launch" there and watches the program on a detached thread until it exits.
Result<void> launch_app(const store::Store& store,
                        const std::optional<catalogue::Catalogue>& catalogue,
                        std::string_view app_id, log::EventLogPtr event_log);

// What the exit watch of one launched program needs.
struct WatchRecord {
  platform::Child child;
  std::string app_id;
  std::chrono::steady_clock::time_point started;
  std::uint32_t pid = 0;
  // Where the exit is recorded.
  log::EventLogPtr event_log;
};

// Waits for the program to end and logs, in the record's event log, "app"/"exit" (code 0, or null
// when the wait failed) or the error "app_exit_nonzero" ("应用 {} 异常退出：code={} 存活 {}ms"; a
// death by signal N counts as code 128 + N).
void app_exit_watch(WatchRecord record);

}  // namespace zyv::app
