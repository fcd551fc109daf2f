// The benchmarks' progress host: keeps one progress record, under a lock as the core state
// keeps it (the segment workers report from their own threads), and shows it nowhere.
#pragma once

#include <filesystem>
#include <mutex>

#include "download/context.h"
#include "download/progress.h"

namespace zyv::bench {

class NullHost : public download::ProgressHost {
 public:
  explicit NullHost(std::filesystem::path state) { store_.state_dir = std::move(state); }
  std::pair<records::InstallProgress, store::Store> edit_progress(
      const std::function<void(records::InstallProgress&)>& edit, bool) override {
    std::lock_guard lk(mu_);
    edit(progress_);
    return {progress_, store_};
  }
  std::pair<bool, std::optional<records::InstallProgress>> job_snapshot() override {
    std::lock_guard lk(mu_);
    return {false, progress_};
  }
  std::pair<store::Store, std::optional<catalogue::Catalogue>> store_and_catalogue() override {
    std::lock_guard lk(mu_);
    return {store_, {}};
  }
  download::DownloadContext& downloads() override { return downloads_; }
  const log::EventLogPtr& events() const override { return events_; }

 private:
  std::mutex mu_;
  records::InstallProgress progress_;
  store::Store store_;
  download::DownloadContext downloads_;
  log::EventLogPtr events_;  // none: the bench keeps no records
};

}  // namespace zyv::bench
