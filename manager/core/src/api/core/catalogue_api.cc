// The catalogue and install half of the core API: fetch and read the catalogue, start the
// install of one item or of the runtime environment, follow and read it, launch.
#include <fmt/format.h>

#include <thread>
#include <tuple>

#include "api/core/core_api.h"
#include "api/core/install_context.h"
#include "api/core/post_update.h"
#include "app/launch.h"
#include "diag/selfcheck.h"
#include "download/progress.h"
#include "install/deps.h"
#include "install/deps_job.h"
#include "install/install_job.h"
#include "selfupdate/launch.h"
#include "selfupdate/manager_update.h"
#include "selfupdate/version_gate.h"
#include "util/json_io.h"

namespace zyv::api {

namespace {

using state::CoreHandlePtr;
using state::CoreState;

// True for an empty string too, as nothing is found in it.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

// Fills the hooks with the real implementations. A caller can replace single ones and hand the set
// to set_core_services. The lambdas capture nothing and get the core or its data with each call,
// so one set is not tied to one core.
CoreServices::CoreServices() {
  run_deps_job = [](const CoreHandlePtr& core, const JobEndHook& on_end) {
    // The install services are looked up when the job runs, not when this hook is made, so
    // replaced ones take effect.
    auto ctx = core_install_context(core, core_services(*core).install);
    install::run_deps_job(ctx, [&](std::string_view reason) {
      // The job reports only a reason; the core is added here for the caller's hook, which may be
      // empty.
      if (on_end) on_end(core, reason);
    });
  };
  launch_app = [](const store::Store& store, const std::optional<catalogue::Catalogue>& catalogue,
                  std::string_view id, log::EventLogPtr event_log) -> std::optional<std::string> {
    auto started = app::launch_app(store, catalogue, id, std::move(event_log));
    // The result is turned round: no value means the application started, a text is the reason it
    // did not.
    if (started) return std::nullopt;
    return started.error().message;
  };
  selfcheck_snapshot =
      [](const store::Store& store, const std::optional<catalogue::Catalogue>& catalogue,
         std::string_view tag) { return diag::selfcheck_snapshot(store, catalogue, tag); };
  selfcheck_thread = [](store::Store store, std::optional<catalogue::Catalogue> catalogue,
                        std::string tag, log::EventLogPtr event_log) {
    // The order changes here: the hook takes the catalogue before the tag, diag::selfcheck_thread
    // the tag before the catalogue.
    diag::selfcheck_thread(std::move(store), std::move(tag), std::move(catalogue),
                           std::move(event_log));
  };
  post_update = [](const CoreHandlePtr& core) { post_update_thread(core); };
  manifest_manager_version = [](const std::optional<catalogue::Catalogue>& catalogue) {
    return selfupdate::manifest_manager_version(catalogue);
  };
  manager_version_gate = [](const std::optional<catalogue::Catalogue>& catalogue,
                            bool last_update_failed) {
    return selfupdate::manager_version_gate(catalogue, last_update_failed);
  };
  // Run by core_manager_update_start under the core state's in-flight flag.
  manager_update_download = [](const CoreHandlePtr& core) {
    auto ctx = core_manager_update_context(core, core_services(*core).install.file_set);
    return selfupdate::manager_update_download_claimed(ctx);
  };
  launch_new_manager = [](const CoreHandlePtr& core) {
    auto ctx = core_manager_update_context(core);
    return selfupdate::launch_new_manager(ctx);
  };
  list_volumes = [] { return store::list_volumes(); };
}

// Works in three steps: copy what the fetch needs under the lock, fetch without it, then store the
// outcome under the lock again. On a failed fetch the function returns before the last step, so
// the previous catalogue and cards stay in use.
catalogue::ManifestResult core_refresh_manifest(std::optional<std::string> source) {
  catalogue::ManifestResult result;
  CoreHandlePtr core = state::core_slot_get();
  if (!core) {
    result.error = kNotInitialised;
    return result;
  }
  // The fetch gets its own copy of the store, so a slow source does not hold up other calls on the
  // core state.
  auto [store, elog] =
      core->with([](CoreState& s) { return std::pair(s.store.clone(), s.event_log); });
  std::optional<std::string_view> from;
  // A blank source counts as none. The view points into the parameter, which lives until the
  // function returns.
  if (source && !blank(*source)) from = *source;
  catalogue::AppInfoCollector cards;
  auto fetched = catalogue::fetch_manifest(store, from, core_services(*core).fetch, cards.hook());
  if (!fetched) {
    result.error = fetched.error().full();
    elog->error("manifest_refresh", result.error);
    return result;
  }
  // The cards and the result are both built from *fetched, so this has to come before the moves
  // below.
  std::vector<catalogue::AppInfo> apps = cards.take(*fetched);
  result = catalogue::manifest_result(*fetched, apps);
  // Catalogue and cards change in one locked step, so no reader that takes the lock finds the new
  // one beside the old other.
  core->with([&](CoreState& s) {
    s.catalogue = std::move(*fetched);
    s.apps = std::move(apps);
    s.event_log->event("download", "manifest_refresh",
                       Json{{"apps", result.apps.size()}, {"version", result.version}});
  });
  return result;
}

// The answer is empty when there is no core, no catalogue yet, or the text cannot be produced; the
// caller cannot tell these apart.
std::string core_manifest_raw() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return {};
  // Takes a copy, so that sorting and writing out a large catalogue happens outside the lock.
  auto catalogue = core->with([](CoreState& s) { return s.catalogue; });
  if (!catalogue) return {};
  try {
    // Keys in ascending order also in the build whose objects keep the file's order.
    return catalogue->sorted_text();
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<catalogue::AppInfo> core_apps() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return {};
  return core->with([](CoreState& s) { return s.apps; });
}

std::vector<install::DepEntry> core_deps() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return {};
  // The entries are built from the live store while the lock is held, right after its install
  // records were refreshed.
  return core->with([](CoreState& s) {
    s.store.refresh_install_records();
    return install::dep_entries(s.store, s.catalogue);
  });
}

std::vector<std::string> core_manual_models() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return {};
  return core->with([](CoreState& s) { return s.manual_models; });
}

std::vector<install::ManualModelInfo> core_manual_model_info() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return {};
  return core->with([](CoreState& s) { return s.manual_model_infos; });
}

// True means that the job was started, not that the install succeeded; its course is read with
// core_install_progress and its end with core_install_outcome.
bool core_install_start(std::string item_id) {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return false;
  const CoreServices& services = core_services(*core);
  const auto& gate = services.manager_version_gate;
  // The checks and the claim share one locked step. Of two calls at the same moment, the second
  // finds the job already begun and gets false.
  const bool admitted = core->with([&](CoreState& s) {
    if (s.installing) return false;
    // The gate answers true to refuse the install, and is told whether the manager's last update
    // failed. An empty gate refuses nothing.
    if (gate && gate(s.catalogue, s.manager_update.state == "failed")) return false;
    return state::try_begin_job(s);
  });
  if (!admitted) return false;
  // The context is made on the calling thread. It and the id move into the lambda, since the job
  // outlives this call.
  state::start_job_thread(
      core, [ctx = core_install_context(core, services.install), id = std::move(item_id)] {
        install::install_job_thread(ctx, id);
      });
  return true;
}

// Starts the job for the runtime environment. Unlike core_install_start it does not ask the
// version gate, but both claim the same job slot, so only one of them runs at a time.
bool core_deps_install_start() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return false;
  // Checked before the claim: returning after try_begin_job without starting a thread would leave
  // the slot taken.
  auto job = core_services(*core).run_deps_job;
  if (!job) return false;
  if (!core->with([](CoreState& s) { return state::try_begin_job(s); })) return false;
  state::start_job_thread(core, [core, job = std::move(job)] {
    // The end hook needs only the tag that the job reports, and starts a self-check with it.
    job(core, [](const CoreHandlePtr&, std::string_view tag) { start_selfcheck(tag); });
  });
  return true;
}

bool core_installing() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return false;
  return core->with([](CoreState& s) { return s.installing; });
}

std::optional<install::InstallProgress> core_install_progress() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return std::nullopt;
  auto [live, store] = core->with([](CoreState& s) {
    // The store is cloned only when there is no live progress; otherwise an empty one fills the
    // pair and is not used.
    return std::pair(s.progress, s.progress ? store::Store{} : s.store.clone());
  });
  if (live) return live;
  // Read without the lock: the background service writes this file too.
  return download::read_install_progress(store);
}

std::optional<install::InstallOutcome> core_install_outcome() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return std::nullopt;
  return core->with([](CoreState& s) { return s.outcome; });
}

// No value means that the application was launched, so a missing core or launch hook must answer
// with a text.
std::optional<std::string> core_launch_app(std::string app_id) {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return std::string(kNotInitialised);
  const auto& launch = core_services(*core).launch_app;
  if (!launch) return std::string("启动失败：此版本不能启动应用");
  // The launch runs under the lock with the live store and catalogue, so other calls on the core
  // state wait until it returns.
  return core->with(
      [&](CoreState& s) { return launch(s.store, s.catalogue, app_id, s.event_log); });
}

std::vector<app::AppStatus> core_app_statuses(std::vector<std::string> app_ids) {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return {};
  // The service installs in its own process: its records are read from the file first.
  auto [store, catalogue, settings] = core->with([](CoreState& s) {
    // The refresh must come before the clone, or the copy would carry the old records. The
    // statuses are then worked out from the copies, without the lock.
    s.store.refresh_install_records();
    return std::tuple(s.store.clone(), s.catalogue, s.app_status);
  });
  return app::app_statuses(store, catalogue, app_ids, settings);
}

}  // namespace zyv::api
