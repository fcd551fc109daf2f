/*
 * Gives a manager update locked access to its caller's fields, and gives the download code a
 * narrower view of the same data. The constructor wraps the caller's lock function so that the
 * progress host reaches only the job record, under that same lock. own_manager_update_context
 * supplies the lock function itself, over one heap block that the context's copies share.
 */
#include "selfupdate/context.h"

#include <mutex>

namespace zyv::selfupdate {

// The progress lambda copies `locked_`, which works because that member is declared, and so
// initialised, before `progress_`.
ManagerUpdateContext::ManagerUpdateContext(Locked locked,
                                           std::shared_ptr<download::DownloadContext> downloads,
                                           log::EventLogPtr events, install::FileSetConfig files,
                                           log::EventLogPtr records)
    : locked_(std::move(locked)),
      progress_(
          [locked = locked_](const std::function<void(install::JobRecord&)>& f) {
            locked([&](UpdateRecord& r) { f(r.job); });
          },
          std::move(downloads), std::move(events), install::InstallConfig{std::move(files), {}, {}},
          std::move(records)) {}

namespace {

// The record and download state of a context that owns them.
struct OwnUpdate {
  std::mutex mu;
  install::JobFields job;
  records::ManagerUpdateStatus status;
  std::optional<records::ManagerUpdatePlan> plan;
  std::string exe_sha256;
  bool busy = false;
  download::DownloadContext downloads;
};

}  // namespace

ManagerUpdateContext own_manager_update_context(store::Store store,
                                                std::optional<catalogue::Catalogue> catalogue,
                                                log::EventLogPtr events,
                                                install::FileSetConfig files,
                                                log::EventLogPtr records) {
  auto own = std::make_shared<OwnUpdate>();
  own->job.store = std::move(store);
  own->job.catalogue = std::move(catalogue);
  // The download pointer aliases a member but counts as an owner of the whole OwnUpdate, so
  // holding it alone keeps the record alive too.
  return ManagerUpdateContext(
      [own](const std::function<void(UpdateRecord&)>& f) {
        // The mutex is not recursive: an `f` that calls with() on the same context again would
        // deadlock.
        std::lock_guard lock(own->mu);
        install::JobRecord job = own->job.record();
        // These are references, `job` to a local of this call, so `f` must not keep `r` after it
        // returns.
        UpdateRecord r{job, own->status, own->plan, own->exe_sha256, own->busy};
        f(r);
      },
      std::shared_ptr<download::DownloadContext>(own, &own->downloads), std::move(events),
      std::move(files), std::move(records));
}

}  // namespace zyv::selfupdate
