#include "install/install_job.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>
#include <unordered_set>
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

void run_install_job(InstallContext& ctx, std::string_view id_view) {
  const std::string id(id_view);
  const log::EventLogPtr& event_log = ctx.events();
  store::Store store = ctx.with([](JobRecord& s) { return s.store.clone(); });

  Json cap = udp_share::udp_nat_probe(store, ctx.config().udp);
  if (event_log) event_log->event("download", "udp_capability", {{"app", id}, {"cap", cap}});
  if (event_log) event_log->event("download", "install_start", {{"app", id}});

  const auto started = std::chrono::steady_clock::now();
  InstallOutcome outcome;
  try {
    outcome = install_item(ctx, id);
  } catch (const std::exception& e) {
    // The job flag must not stay set: the failure becomes the job's outcome.
    outcome = log_install_fail(ctx.events(), fmt::format("安装任务异常终止: {}", e.what()));
  } catch (...) {
    outcome = log_install_fail(ctx.events(), "安装任务异常终止");
  }
  const auto seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count());

  const bool ok = outcome.ok;
  const std::string message = outcome.message;
  std::optional<std::pair<InstallProgress, store::Store>> final_progress;
  const std::int64_t files = ctx.with([&](JobRecord& s) {
    std::int64_t n = s.progress ? static_cast<std::int64_t>(s.progress->total_files) : 0;
    finish_job(s, std::move(outcome));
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
    download::write_install_progress(ctx.downloads(), final_progress->second,
                                     final_progress->first);
  if (event_log) {
    event_log->event(
        "download", "install_done",
        {{"app", id}, {"ok", ok}, {"error", message}, {"files", files}, {"seconds", seconds}});
  }
}

void install_job_thread(InstallContext ctx, std::string id) { run_install_job(ctx, id); }

bool start_install_job(InstallContext ctx, std::string id) {
  if (!try_begin_job(ctx)) return false;
  try {
    // Detached: the job holds the context it reports into and clears the job flag when it
    // ends; callers poll its progress rather than wait.
    std::thread(install_job_thread, ctx, std::move(id)).detach();
  } catch (...) {
    ctx.with([](JobRecord& s) { s.installing = false; });
    throw;
  }
  return true;
}

DownloadSummary pending_download_summary(const store::Store& store,
                                         const catalogue::Catalogue& catalogue,
                                         const ModelFiles* models, const AppPrograms* programs) {
  return pending_download_summary_for(store, catalogue, torch_variant(), models, programs);
}

ModelFiles recorded_model_files(const store::Store& store, const catalogue::Catalogue& catalogue) {
  std::vector<std::string> ids;
  const auto models = catalogue.section("models");
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto& e = models.summary(i);
    const std::string& key = e.name.empty() ? e.id : e.name;
    if (!key.empty() && e.has_payload &&
        store.dep_recorded("model:" + key, e.version.empty() ? "1.0" : e.version, e.sha256))
      ids.push_back(key);
  }
  return ModelFiles(store.root, ids);
}

DownloadSummary pending_download_summary_for(const store::Store& store,
                                             const catalogue::Catalogue& catalogue,
                                             std::string_view variant,
                                             const ModelFiles* model_files,
                                             const AppPrograms* programs) {
  DownloadSummary d;
  const auto deps = catalogue.section("deps");
  for (std::size_t i = 0; i < deps.size(); ++i) {
    const auto& e = deps.summary(i);
    bool counts = is_known_dep(e.name) || dep_applies(deps.entry(i), variant);
    if (!counts || !e.has_payload) continue;
    d.deps_total = util::saturating_add(d.deps_total, e.total_size);
    bool in_place = store.dep_recorded(e.name, e.version, e.sha256) &&
                    !verify_installed_files(store.root, deps.entry(i), e.name, "dep");
    if (!in_place) d.deps_pending = util::saturating_add(d.deps_pending, e.total_size);
  }
  const auto apps = catalogue.section("apps");
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const auto& e = apps.summary(i);
    const catalogue::AppNames app = catalogue::app_names(e);
    if (app.id.empty() || e.revoked || !e.has_payload) continue;
    d.apps_total = util::saturating_add(d.apps_total, e.total_size);
    if (programs ? programs->needs_install(store, e.version, app)
                 : app_needs_install(store, e.version, app))
      d.apps_pending = util::saturating_add(d.apps_pending, e.total_size);
  }
  const auto models = catalogue.section("models");
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto& e = models.summary(i);
    const std::string& key = e.name.empty() ? e.id : e.name;
    // The first element with a key is the one that counts, payload or not.
    if (key.empty() || !seen.insert(key).second || !e.has_payload) continue;
    d.models_total = util::saturating_add(d.models_total, e.total_size);
    // A model whose id is no safe folder name is never installed: always pending, and its
    // folder is not looked for.
    bool in_place =
        is_safe_component(key) &&
        store.dep_recorded("model:" + key, e.version.empty() ? "1.0" : e.version, e.sha256) &&
        (model_files ? model_files->ok(key) : model_files_ok(store.root, key));
    if (!in_place) d.models_pending = util::saturating_add(d.models_pending, e.total_size);
  }
  d.total = util::saturating_add(util::saturating_add(d.apps_total, d.deps_total), d.models_total);
  d.pending =
      util::saturating_add(util::saturating_add(d.deps_pending, d.apps_pending), d.models_pending);
  d.nothing_pending = d.pending == 0;
  return d;
}

}  // namespace zyv::install
