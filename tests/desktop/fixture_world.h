// A snapshot world read from a small JSON file under tests/desktop/fixtures/: each key fills
// the fake core's answer of the same part, so the real snapshot collection runs over it.
//
//   "data_root"        text: the data folder (core_paths root)
//   "service"          object: the service state (core_service_state)
//   "apps"             [{id, title, tagline, install_dir, revoked}]
//   "app_statuses"     [{app_id, installed_version, running}]
//   "deps"             [{name, version, installed}]
//   "catalogue"        {total_bytes, pending_bytes, nothing_pending}
//   "fetch"            {total_bytes, pending_bytes}: the answer of a catalogue check
//   "progress"         {label, received, total, speed_bps, eta_seconds, total_files,
//                       done_files, retries, files: [{name, received, total, stage, speed_bps}]}
//   "activity"         {phase, detail, next_try_in (seconds from the fake clock), age_secs}:
//                      written as the service's activity file, aged by its write time
//   "volumes"          [{root, free_bytes}]
//   "preparing"        true while a preparation runs
//   "keys", "precision", "storage", "migrate": objects (or raw texts) of those core parts
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "desktop/fake_core.h"
#include "desktop/manual_runtime.h"
#include "support/temp.h"
#include "util/json.h"

namespace zyv::desktop::testing {

// Dates the file's last write `age` before the fake clock's wall time.
inline void set_written(const std::filesystem::path& file, const ManualClock& clock,
                        std::chrono::seconds age = std::chrono::seconds(0)) {
  const auto at =
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.wall_now() - age);
  std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(at));
}

inline std::string json_part(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Fills `core` from fixtures/<name>.json; the activity file goes into `state_dir`.
inline void load_fixture(FakeCore& core, const ManualClock& clock,
                         const std::filesystem::path& state_dir, const std::string& name) {
  const auto file = std::filesystem::path(ZYV_DESKTOP_FIXTURES) / (name + ".json");
  const Json w = Json::parse(zyv::testing::read_text(file));
  core.paths.root = w.value("data_root", std::string("/data"));
  core.paths.state = state_dir.string();
  if (w.contains("service")) core.service_state_json = json_part(w["service"]);
  core.apps.clear();
  for (const auto& a : w.value("apps", Json::array())) {
    catalogue::AppInfo info;
    info.id = a.value("id", "");
    info.title = a.value("title", "");
    info.tagline = a.value("tagline", "");
    info.install_dir = a.value("install_dir", "");
    info.revoked = a.value("revoked", false);
    core.apps.push_back(info);
  }
  core.app_statuses.clear();
  for (const auto& s : w.value("app_statuses", Json::array())) {
    core.app_statuses.push_back(AppStatus{s.value("app_id", ""), s.value("installed_version", ""),
                                          s.value("running", false)});
  }
  core.deps.clear();
  for (const auto& d : w.value("deps", Json::array())) {
    core.deps.push_back(install::DepEntry{d.value("name", ""), d.value("version", ""),
                                          d.value("installed", false), ""});
  }
  if (w.contains("catalogue")) {
    const Json& c = w["catalogue"];
    core.catalogue = CatalogueSummary{c.value("total_bytes", std::uint64_t{0}),
                                      c.value("pending_bytes", std::int64_t{0}),
                                      c.value("nothing_pending", false)};
  }
  if (w.contains("fetch")) {
    core.fetch_catalogue = CatalogueFetch{w["fetch"].value("total_bytes", std::int64_t{0}),
                                          w["fetch"].value("pending_bytes", std::int64_t{0})};
  }
  core.install_progress.reset();
  if (w.contains("progress")) {
    const Json& p = w["progress"];
    install::InstallProgress ip;
    ip.label = p.value("label", "");
    ip.stage = p.value("stage", std::string(install::kStageDownloading));
    ip.received = p.value("received", std::uint64_t{0});
    if (p.contains("total")) ip.total = p["total"].get<std::uint64_t>();
    ip.speed_bps = p.value("speed_bps", 0.0);
    if (p.contains("eta_seconds")) ip.eta_seconds = p["eta_seconds"].get<std::uint32_t>();
    ip.total_files = p.value("total_files", 0u);
    ip.done_files = p.value("done_files", 0u);
    ip.retries = p.value("retries", 0u);
    for (const auto& f : p.value("files", Json::array())) {
      install::DownloadFileProgress fp;
      fp.name = f.value("name", "");
      fp.label = fp.name;
      fp.received = f.value("received", std::uint64_t{0});
      if (f.contains("total")) fp.total = f["total"].get<std::uint64_t>();
      fp.stage = f.value("stage", std::string(install::kStageDownloading));
      fp.speed_bps = f.value("speed_bps", 0.0);
      ip.files.push_back(fp);
    }
    core.install_progress = ip;
  }
  std::filesystem::remove(state_dir / "service_activity.json");
  if (w.contains("activity")) {
    const Json& a = w["activity"];
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
            .count();
    Json file = {{"phase", a.value("phase", "")}, {"detail", a.value("detail", "")}};
    if (a.contains("next_try_in")) file["next_try"] = now + a["next_try_in"].get<std::int64_t>();
    const auto path = state_dir / "service_activity.json";
    zyv::testing::write_text(path, file.dump());
    set_written(path, clock, std::chrono::seconds(a.value("age_secs", 0)));
  }
  core.volumes.clear();
  for (const auto& v : w.value("volumes", Json::array())) {
    store::VolumeInfo info;
    info.letter = v.value("root", "");
    info.root = info.letter;
    info.free_bytes = v.value("free_bytes", std::uint64_t{0});
    core.volumes.push_back(info);
  }
  core.preparing = w.value("preparing", false);
  if (w.contains("keys")) core.keys_json = json_part(w["keys"]);
  if (w.contains("precision")) core.precision_json = json_part(w["precision"]);
  if (w.contains("storage")) core.storage_json = json_part(w["storage"]);
  if (w.contains("migrate")) core.migrate_json = json_part(w["migrate"]);
}

}  // namespace zyv::desktop::testing
