/*
 * Builds the contexts through which install and manager-update jobs reach a core handle. Each
 * context holds a callback that takes the state's lock and passes a record made for that one call,
 * next to shared pointers to the download state, the event log and the other data roots.
 */
#include "api/core/install_context.h"

#include <memory>

namespace zyv::api {

namespace {

// Copies the pointer under the lock once, when a context is built.
log::EventLogPtr events_of(const state::CoreHandlePtr& core) {
  return core->with([](state::CoreState& s) { return s.event_log; });
}

// The aliasing constructor points at a member but shares ownership of the whole handle, so the
// member cannot outlive its owner.
std::shared_ptr<download::DownloadContext> downloads_of(const state::CoreHandlePtr& core) {
  return std::shared_ptr<download::DownloadContext>(core, &core->downloads());
}

// The file sets of the handle's installs look for copies in the other data roots it keeps.
install::FileSetConfig with_handle_roots(const state::CoreHandlePtr& core,
                                         install::FileSetConfig files) {
  files.found_roots = std::shared_ptr<store::OtherDataRoots>(core, &core->other_roots());
  return files;
}

// The job record over the state's fields; under the state's lock.
install::JobRecord job_record(state::CoreState& s) {
  return {s.store,   s.catalogue,     s.installing,        s.progress,
          s.outcome, s.manual_models, s.manual_model_infos};
}

}  // namespace

install::InstallContext core_install_context(const state::CoreHandlePtr& core,
                                             install::InstallConfig config) {
  config.file_set = with_handle_roots(core, std::move(config.file_set));
  return install::InstallContext(
      [core](const std::function<void(install::JobRecord&)>& f) {
        core->with([&](state::CoreState& s) {
          // The record is a local that ends with the call, so the callback must not keep a
          // reference to it.
          install::JobRecord r = job_record(s);
          f(r);
        });
      },
      downloads_of(core), events_of(core), std::move(config));
}

selfupdate::ManagerUpdateContext core_manager_update_context(const state::CoreHandlePtr& core,
                                                             install::FileSetConfig files) {
  return selfupdate::ManagerUpdateContext(
      [core](const std::function<void(selfupdate::UpdateRecord&)>& f) {
        core->with([&](state::CoreState& s) {
          // The update record is built on this job record, so both stay alive until the callback
          // returns.
          install::JobRecord job = job_record(s);
          selfupdate::UpdateRecord r{job, s.manager_update, s.update_plan, s.update_exe_sha256,
                                     s.manager_update_busy};
          f(r);
        });
      },
      downloads_of(core), events_of(core), with_handle_roots(core, std::move(files)));
}

}  // namespace zyv::api
