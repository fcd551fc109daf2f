// What an install works with, owned by the caller that starts it: the caller's job record
// (progress, outcome, manual models, job flag) and settings behind the caller's lock, the
// catalogue it installs from, the event log, the caller's download state and the install's
// own times. The core handle builds one over its state; the service's cycle owns one of its
// own (own_install_context); neither is known here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "download/context.h"
#include "download/progress.h"
#include "install/deps.h"
#include "install/file_set.h"
#include "install/records.h"
#include "log/event_log.h"
#include "store/store.h"
#include "udp_share/udp_share.h"
#include "util/locked.h"

namespace zyv::install {

// The install's times and limits; the real values unless a test passes shorter ones.
struct InstallConfig {
  FileSetConfig file_set;
  DepsTimings deps;
  // The install job's NAT probe.
  udp_share::Settings udp;
};

// The caller's fields an install reads and writes, handed out under the caller's lock.
struct JobRecord {
  // The caller's settings: the install's records go here and are saved from here.
  store::Store& store;
  std::optional<catalogue::Catalogue>& catalogue;
  bool& installing;
  std::optional<InstallProgress>& progress;
  std::optional<InstallOutcome>& outcome;
  std::vector<std::string>& manual_models;
  std::vector<ManualModelInfo>& manual_model_infos;
};

// The fields of a job record for a caller that keeps them itself (own_install_context, the
// service's manager update).
struct JobFields {
  store::Store store;
  std::optional<catalogue::Catalogue> catalogue;
  bool installing = false;
  std::optional<InstallProgress> progress;
  std::optional<InstallOutcome> outcome;
  std::vector<std::string> manual_models;
  std::vector<ManualModelInfo> manual_model_infos;

  JobRecord record() {
    return {store, catalogue, installing, progress, outcome, manual_models, manual_model_infos};
  }
};

// Saves the settings; true when saved or when saving is suppressed (the file was written by a
// newer version). A failure is logged as "save_config_failed" in `events`.
bool save_config_logged(store::Store& store, const log::EventLog& events, std::string_view what);

class InstallContext;

// Under the caller's lock: refuses (false) while a job runs or no catalogue is held; otherwise
// marks a job as running.
bool try_begin_job(InstallContext& ctx);

// One change of the live progress, then the progress file from the copies.
void set_progress(download::ProgressHost& host, const std::function<void(InstallProgress&)>& edit);

// Under the caller's lock: the job is over, its outcome stored; a successful one marks the
// progress "done".
void finish_job(JobRecord& locked, InstallOutcome outcome);

class InstallContext final : public download::ProgressHost {
 public:
  using Locked = util::Locked<JobRecord>;

  // `downloads` may share the ownership of what `locked` reaches (so that a copy of the
  // context held by a thread keeps the caller's state alive). `events` is the caller's event
  // log, which every record of the install goes to; it must be set. `records`, when set, takes
  // instead the records of the settings the install saves and of the folders it prunes: the
  // service's cycle keeps those in the data root's manager log, beside the window's, while
  // the rest of what it does goes to the service's own.
  InstallContext(Locked locked, std::shared_ptr<download::DownloadContext> downloads,
                 log::EventLogPtr events, InstallConfig config = {},
                 log::EventLogPtr records = nullptr)
      : locked_(std::move(locked)),
        downloads_(std::move(downloads)),
        events_(std::move(events)),
        records_(std::move(records)),
        config_(std::move(config)) {}

  // Runs `f` with the caller's record locked; returns what `f` returns.
  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F&, JobRecord&> {
    return util::with_locked(locked_, std::forward<F>(f));
  }

  // In one locked step: `change` on the caller's settings, then saved (save_config_logged).
  bool record(const std::function<void(store::Store&)>& change, std::string_view what);

  const log::EventLogPtr& events() const override { return events_; }
  const log::EventLogPtr& records() const { return records_ ? records_ : events_; }
  const InstallConfig& config() const { return config_; }
  InstallConfig& config() { return config_; }
  // The caller's stop has come (download::DownloadContext::stopping).
  bool stopping() const { return downloads_->stopping(); }

  std::pair<InstallProgress, store::Store> edit_progress(
      const std::function<void(InstallProgress&)>& edit, bool clear_outcome) override;
  std::pair<bool, std::optional<InstallProgress>> job_snapshot() override;
  std::pair<store::Store, std::optional<catalogue::Catalogue>> store_and_catalogue() override;
  download::DownloadContext& downloads() override { return *downloads_; }

 private:
  Locked locked_;
  std::shared_ptr<download::DownloadContext> downloads_;
  log::EventLogPtr events_;
  log::EventLogPtr records_;
  InstallConfig config_;
};

// A context with a job record and download state of its own (for a caller that keeps no other
// state: the service's cycle, a test), over `store` and holding `catalogue`.
InstallContext own_install_context(store::Store store,
                                   std::optional<catalogue::Catalogue> catalogue,
                                   log::EventLogPtr events, InstallConfig config = {},
                                   log::EventLogPtr records = nullptr);

}  // namespace zyv::install
