#include "install/install_job.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "catalogue/dist.h"
#include "catalogue/reading.h"
#include "download/progress.h"
#include "install/deps.h"
#include "install/install_item.h"
#include "install/place.h"
#include "udp_share/udp_share.h"
#include "util/saturating.h"

namespace zyv::install {

using state::CoreState;

void run_install_job(const state::CoreHandlePtr& core, std::string_view id_view) {
  const std::string id(id_view);
  auto event_log = core->with([](CoreState& s) { return s.event_log; });
  store::Store store = core->with([](CoreState& s) { return s.store.clone(); });

  Json cap = udp_share::udp_nat_probe(store);
  if (event_log) event_log->event("download", "udp_capability", {{"app", id}, {"cap", cap}});
  if (event_log) event_log->event("download", "install_start", {{"app", id}});

  const auto started = std::chrono::steady_clock::now();
  InstallOutcome outcome;
  try {
    outcome = install_item(core, id);
  } catch (const std::exception& e) {
    // The job flag must not stay set: the failure becomes the job's outcome.
    outcome = log_install_fail(fmt::format("安装任务异常终止: {}", e.what()));
  } catch (...) {
    outcome = log_install_fail("安装任务异常终止");
  }
  const auto seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count());

  const bool ok = outcome.ok;
  const std::string message = outcome.message;
  std::optional<std::pair<InstallProgress, store::Store>> final_progress;
  const std::int64_t files = core->with([&](CoreState& s) {
    std::int64_t n = s.progress ? static_cast<std::int64_t>(s.progress->total_files) : 0;
    state::finish_job(s, std::move(outcome));
    if (ok && s.progress) {
      final_progress.emplace(*s.progress, s.store.clone());
    } else if (!ok && s.progress && s.progress->stage != kStageDone) {
      // A failed job's record as the install left it, marked failed for the file only. A
      // "done" record belongs to an earlier job (this one failed before its progress began).
      InstallProgress p = *s.progress;
      p.stage = std::string(kStageFailed);
      final_progress.emplace(std::move(p), s.store.clone());
    }
    return n;
  });
  // Other processes follow the job through the file only: it must end in "done" or "failed"
  // too, not in the last stage the install wrote.
  if (final_progress)
    download::write_install_progress(core->downloads(), final_progress->second,
                                     final_progress->first);
  if (event_log) {
    event_log->event(
        "download", "install_done",
        {{"app", id}, {"ok", ok}, {"error", message}, {"files", files}, {"seconds", seconds}});
  }
}

void install_job_thread(state::CoreHandlePtr core, std::string id) { run_install_job(core, id); }

bool start_install_job(const state::CoreHandlePtr& core, std::string id) {
  if (!core) return false;
  if (!core->with([](CoreState& s) { return state::try_begin_job(s); })) return false;
  state::start_job_thread(core, [core, id = std::move(id)] { install_job_thread(core, id); });
  return true;
}

DownloadSummary pending_download_summary(const store::Store& store, const Json& catalogue) {
  return pending_download_summary_for(store, catalogue, torch_variant());
}

DownloadSummary pending_download_summary_for(const store::Store& store, const Json& catalogue,
                                             std::string_view variant) {
  DownloadSummary d;
  auto section = [&](const char* key) -> const Json* {
    if (!catalogue.is_object()) return nullptr;
    auto it = catalogue.find(key);
    if (it == catalogue.end() || !it->is_array()) return nullptr;
    return &*it;
  };
  if (const Json* deps = section("deps")) {
    for (const Json& e : *deps) {
      std::string name = catalogue::str_or_empty(e, "name");
      bool counts = is_known_dep(name) || dep_applies(e, variant);
      if (!counts || !catalogue::entry_has_payload(e)) continue;
      std::uint64_t size = catalogue::entry_total_size(e);
      d.deps_total = util::saturating_add(d.deps_total, size);
      std::string version = catalogue::str_or_empty(e, "version");
      bool in_place = store.dep_recorded(name, version, catalogue::entry_sha256(e)) &&
                      !verify_installed_files(store.root, e, name, "dep");
      if (!in_place) d.deps_pending = util::saturating_add(d.deps_pending, size);
    }
  }
  if (const Json* apps = section("apps")) {
    for (const Json& e : *apps) {
      catalogue::AppInfo app = catalogue::app_info_from_entry(e);
      if (app.id.empty() || app.revoked || !catalogue::entry_has_payload(e)) continue;
      std::uint64_t size = catalogue::entry_total_size(e);
      d.apps_total = util::saturating_add(d.apps_total, size);
      if (app_needs_install(store, e, app))
        d.apps_pending = util::saturating_add(d.apps_pending, size);
    }
  }
  if (const Json* models = section("models")) {
    std::set<std::string> seen;
    for (const Json& e : *models) {
      std::string key = catalogue::str_or_empty(e, "name");
      if (key.empty()) key = catalogue::str_or_empty(e, "id");
      // The first element with a key is the one that counts, payload or not.
      if (key.empty() || !seen.insert(key).second || !catalogue::entry_has_payload(e)) continue;
      std::uint64_t size = catalogue::entry_total_size(e);
      d.models_total = util::saturating_add(d.models_total, size);
      // A model whose id is no safe folder name is never installed: always pending, and its
      // folder is not looked for.
      bool in_place =
          is_safe_component(key) &&
          store.dep_recorded("model:" + key, model_version(e), catalogue::entry_sha256(e)) &&
          !verify_installed_files(store.root, e, key, "model");
      if (!in_place) d.models_pending = util::saturating_add(d.models_pending, size);
    }
  }
  d.total = util::saturating_add(util::saturating_add(d.apps_total, d.deps_total), d.models_total);
  d.pending =
      util::saturating_add(util::saturating_add(d.deps_pending, d.apps_pending), d.models_pending);
  d.nothing_pending = d.pending == 0;
  return d;
}

}  // namespace zyv::install
