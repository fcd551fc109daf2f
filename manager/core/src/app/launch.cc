#include "app/launch.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "app/status.h"
#include "catalogue/reading.h"
#include "install/install_item.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/system.h"
#include "zyv/platform/text.h"

namespace zyv::app {

namespace fs = std::filesystem;

namespace {

std::string install_dir_name(const store::Store& store,
                             const std::optional<catalogue::Catalogue>& catalogue,
                             std::string_view id) {
  if (catalogue) {
    if (auto entry = catalogue::find_manifest_entry(*catalogue, "apps", id)) {
      auto it = entry->find("install_dir");
      if (it != entry->end() && it->is_string()) {
        std::string dir = it->get<std::string>();
        if (!dir.empty() && install::install_dir_valid(store, dir)) return dir;
      }
    }
  }
  return std::string(id);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  auto d = std::chrono::steady_clock::now() - started;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Result<void> launch_app(const store::Store& store,
                        const std::optional<catalogue::Catalogue>& catalogue,
                        std::string_view app_id, log::EventLogPtr event_log) {
  const std::string id(app_id);
  // An id that is not one folder name never becomes a path: an absolute or climbing one would
  // start a program outside the group root.
  if (!install::is_safe_component(id)) {
    return fail(fmt::format("未找到 {}（先安装）", platform::escape_controls(id)));
  }
  const fs::path folder =
      install::app_install_path(store, id, install_dir_name(store, catalogue, id));
  const fs::path program = folder / app_program_name(catalogue, id);
  if (!platform::file_status(program)) {
    return fail(fmt::format("未找到 {}（先安装）", program.string()));
  }

  const auto started = std::chrono::steady_clock::now();
  platform::SpawnOptions o;
  o.program = program.string();
  o.cwd = folder;
  o.env_set = {{"ZYV_RUNTIME_DIR", store.root.string()},
               {"ZYV_GROUP_ROOT", store.group_root.string()},
               {"ZYV_APP_ID", id},
               {"ZYV_DEVICE", store.device_id}};
  o.stdin_spec = platform::StdinSpec::null_device();
  o.stdout_spec = platform::OutputSpec::null_device();
  o.stderr_spec = platform::OutputSpec::null_device();
  // The application outlives the manager and is not hit by signals aimed at its group.
  o.new_session = true;
  int os_error = 0;
  auto child = platform::spawn(o, &os_error);
  if (!child) {
    std::string why = os_error != 0 ? platform::os_error_text(os_error) : child.error().full();
    if (event_log)
      event_log->error("app_launch_fail", fmt::format("启动 {} 失败：{}", program.string(), why));
    return fail(fmt::format("启动失败：{}", why));
  }
  const auto pid = static_cast<std::uint32_t>(child->pid());
  if (!event_log) {
    // Nobody to tell about its end: it is reaped in the background.
    child->detach();
    return {};
  }
  event_log->event("app", "launch", {{"app_id", id}, {"pid", pid}, {"exe", program.string()}},
                   "debug");
  WatchRecord record{std::move(*child), id, started, pid, std::move(event_log)};
  try {
    // Detached: the application may run longer than the manager that started it; the watch
    // owns the child and only waits for its end.
    std::thread(app_exit_watch, std::move(record)).detach();
  } catch (const std::system_error&) {
    // No watch thread: the program runs all the same. Its Child went down with the thread's
    // arguments, and a Child dropped unwaited is reaped in the background.
  }
  return {};
}

void app_exit_watch(WatchRecord record) {
  auto status = record.child.wait();
  const std::uint64_t ms = elapsed_ms(record.started);
  const log::EventLogPtr& event_log = record.event_log;
  if (!event_log) return;
  if (!status || status->code() == 0) {
    event_log->event("app", "exit",
                     {{"app_id", record.app_id},
                      {"pid", record.pid},
                      {"code", status ? Json(0) : Json(nullptr)},
                      {"elapsed_ms", ms}},
                     "debug");
    return;
  }
  event_log->error("app_exit_nonzero", fmt::format("应用 {} 异常退出：code={} 存活 {}ms",
                                                   record.app_id, status->code(), ms));
}

}  // namespace zyv::app
