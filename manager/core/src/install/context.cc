/*
 * Gives install code one locked way into the caller's job record: reads and changes run as
 * callbacks under the lock, and the snapshots handed out are copies, so slow work can go on
 * without it. A job passes try_begin_job, then progress edits and saved records, then finish_job,
 * which clears the flag the first one set. own_install_context supplies the lock and the fields
 * for a caller that has none.
 */
#include "install/context.h"

#include <fmt/format.h>

#include <mutex>

namespace zyv::install {

bool save_config_logged(store::Store& store, const log::EventLog& events, std::string_view what) {
  // True here means nothing failed, not that a file was written: the change lives on in memory
  // only.
  if (store.config_newer_schema) return true;
  auto saved = store.save_config();
  if (saved) return true;
  const std::string message =
      fmt::format("{}（config={}）", saved.error().full(), store.config_path.string());
  events.error("save_config_failed", message);
  events.event("store", "save_config_failed_ctx", Json{{"what", what}}, "debug");
  return false;
}

void set_progress(download::ProgressHost& host, const std::function<void(InstallProgress&)>& edit) {
  // edit_progress has released the lock by the time the file is written, so this must not be
  // called from inside with().
  auto [record, store] = host.edit_progress(edit);
  download::write_install_progress(host.downloads(), store, record);
}

void finish_job(JobRecord& locked, InstallOutcome outcome) {
  locked.installing = false;
  // ok is read before the move below. A failed job keeps the stage it stopped in.
  if (outcome.ok && locked.progress) locked.progress->stage = std::string(kStageDone);
  locked.outcome = std::move(outcome);
}

bool try_begin_job(InstallContext& ctx) {
  // Test and set share one locked step, so of two simultaneous callers only one gets true. That
  // caller owes a finish_job, or later calls stay refused.
  return ctx.with([](JobRecord& s) {
    if (s.installing || !s.catalogue) return false;
    s.installing = true;
    return true;
  });
}

bool InstallContext::record(const std::function<void(store::Store&)>& change,
                            std::string_view what) {
  // A failed save doesn't undo the change in memory.
  return with([&](JobRecord& r) {
    change(r.store);
    return save_config_logged(r.store, *records(), what);
  });
}

std::pair<InstallProgress, store::Store> InstallContext::edit_progress(
    const std::function<void(InstallProgress&)>& edit, bool clear_outcome) {
  return with([&](JobRecord& r) {
    if (!r.progress) r.progress = InstallProgress{};
    edit(*r.progress);
    if (clear_outcome) r.outcome.reset();
    return std::pair<InstallProgress, store::Store>(*r.progress, r.store.clone());
  });
}

std::pair<bool, std::optional<InstallProgress>> InstallContext::job_snapshot() {
  return with([](JobRecord& r) { return std::pair(r.installing, r.progress); });
}

std::pair<store::Store, std::optional<catalogue::Catalogue>> InstallContext::store_and_catalogue() {
  return with([](JobRecord& r) {
    return std::pair<store::Store, std::optional<catalogue::Catalogue>>(r.store.clone(),
                                                                        r.catalogue);
  });
}

namespace {

// The record and download state of a context that owns them.
struct OwnJob {
  std::mutex mu;
  JobFields fields;
  download::DownloadContext downloads;
};

}  // namespace

InstallContext own_install_context(store::Store store,
                                   std::optional<catalogue::Catalogue> catalogue,
                                   log::EventLogPtr events, InstallConfig config,
                                   log::EventLogPtr records) {
  auto job = std::make_shared<OwnJob>();
  job->fields.store = std::move(store);
  job->fields.catalogue = std::move(catalogue);
  // The callback and the aliasing pointer to downloads both own the whole OwnJob, which therefore
  // lives until the last copy of the context is gone.
  return InstallContext(
      [job](const std::function<void(JobRecord&)>& f) {
        // Not recursive: f must not call back into the context.
        std::lock_guard lock(job->mu);
        JobRecord r = job->fields.record();
        f(r);
      },
      std::shared_ptr<download::DownloadContext>(job, &job->downloads), std::move(events),
      std::move(config), std::move(records));
}

}  // namespace zyv::install
