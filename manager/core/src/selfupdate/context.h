// What a manager update works with, owned by the caller that starts it: the caller's settings,
// catalogue and live progress (its job record) and the manager update's own fields behind the
// caller's lock, the event log, the caller's download state and the file-set times. The core
// handle builds one over its state; the service's cycle owns one of its own
// (own_manager_update_context); neither is known here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "catalogue/catalogue.h"
#include "download/context.h"
#include "install/context.h"
#include "install/file_set.h"
#include "log/event_log.h"
#include "records/manager_update.h"
#include "store/store.h"
#include "util/locked.h"

namespace zyv::selfupdate {

// The caller's fields a manager update reads and writes, handed out under the caller's lock.
struct UpdateRecord {
  // The settings it stages from, the catalogue it reads the package from (a fresh one replaces
  // it) and the progress its download reports into.
  install::JobRecord& job;
  records::ManagerUpdateStatus& status;
  std::optional<records::ManagerUpdatePlan>& plan;
  // The SHA-256 of the staged plan's program, taken when it was staged and checked again
  // right before it starts.
  std::string& exe_sha256;
  // A manager download is in flight: set before its status turns "downloading", cleared when
  // it ends, so that a second one is refused.
  bool& busy;
};

class ManagerUpdateContext {
 public:
  using Locked = util::Locked<UpdateRecord>;

  // `downloads` may share the ownership of what `locked` reaches (so that a copy of the
  // context held by a thread keeps the caller's state alive). `events` and `records` are the
  // logs of install::InstallContext.
  ManagerUpdateContext(Locked locked, std::shared_ptr<download::DownloadContext> downloads,
                       log::EventLogPtr events, install::FileSetConfig files = {},
                       log::EventLogPtr records = nullptr);

  // Runs `f` with the caller's record locked; returns what `f` returns.
  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F&, UpdateRecord&> {
    return util::with_locked(locked_, std::forward<F>(f));
  }

  // The download's progress host: the job record's progress, under the same lock.
  install::InstallContext& progress() { return progress_; }
  download::DownloadContext& downloads() { return progress_.downloads(); }
  const log::EventLogPtr& events() const { return progress_.events(); }
  // The file-set times of a package of several files.
  const install::FileSetConfig& files() const { return progress_.config().file_set; }

 private:
  Locked locked_;
  install::InstallContext progress_;
};

// A context with a record and download state of its own (for a caller that keeps no other
// state: the service's cycle, a test), over `store` and holding `catalogue`.
ManagerUpdateContext own_manager_update_context(store::Store store,
                                                std::optional<catalogue::Catalogue> catalogue,
                                                log::EventLogPtr events,
                                                install::FileSetConfig files = {},
                                                log::EventLogPtr records = nullptr);

}  // namespace zyv::selfupdate
