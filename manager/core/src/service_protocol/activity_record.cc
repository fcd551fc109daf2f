#include "service_protocol/activity_record.h"

#include <fmt/format.h>

#include <chrono>

#include "log/crash.h"
#include "log/event_log.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/json.h"
#include "util/json_io.h"
#include "util/version.h"

namespace zyv::service {
namespace fs = std::filesystem;

std::string activity_time_text() { return util::rfc3339_local(std::chrono::system_clock::now()); }

std::string activity_record_text(std::string_view phase, std::string_view detail) {
  Json record = Json::object();
  record["at"] = activity_time_text();
  record["detail"] = std::string(detail);
  record["phase"] = std::string(phase);
  // The window and the service write the same bytes: the members are added in sorted order.
  return util::dump_compact(record, JsonOrder::sorted);
}

Result<void> change_service_activity(
    const fs::path& state_dir,
    const std::function<std::optional<std::string>(const std::optional<std::string>&)>& change) {
  return util::change_shared_file(
      state_dir / "service_activity.json", [&](const std::optional<std::string>& now) {
        auto text = change(now);
        return text ? util::FileChange::replace(std::move(*text)) : util::FileChange::keep();
      });
}

void write_service_activity(const store::Store& store, std::string_view phase,
                            std::string_view detail) {
  // A notice of a downloaded manager that is not newer than this build is left over from an
  // update already applied; showing it would ask the user to switch to what already runs.
  if (detail.find("已下好") != std::string_view::npos) {
    if (auto v = util::version_parts(detail);
        v && util::parse_version(*v) <= util::parse_version(log::kManagerVersion)) {
      log::append_log_line(store.logs_dir, "service.log",
                           fmt::format("不写假状态：{}（本版 {}）", detail, log::kManagerVersion));
      return;
    }
  }
  const std::string text = activity_record_text(phase, detail);
  auto written = change_service_activity(store.state_dir,
                                         [&](const std::optional<std::string>&) { return text; });
  log::soft_fail("service", "写 service_activity.json（界面靠它显示服务在干什么）", written);
}

}  // namespace zyv::service
