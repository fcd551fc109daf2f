// The download engine and the progress operations for callers that hold the core state
// handle: the handle serves as the ProgressHost (its progress record, its store, its job flag
// and cached catalogue, each touched only briefly under the state lock).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/engine.h"
#include "download/progress.h"
#include "state/core_state.h"

namespace zyv::download {

class CoreProgressHost final : public ProgressHost {
 public:
  explicit CoreProgressHost(state::CoreHandlePtr core) : core_(std::move(core)) {}

  std::pair<model::InstallProgress, store::Store> edit_progress(
      const std::function<void(model::InstallProgress&)>& edit, bool clear_outcome) override {
    return core_->with([&](state::CoreState& s) {
      if (!s.progress) s.progress = model::InstallProgress{};
      edit(*s.progress);
      if (clear_outcome) s.outcome.reset();
      return std::pair<model::InstallProgress, store::Store>(*s.progress, s.store.clone());
    });
  }
  std::pair<bool, std::optional<model::InstallProgress>> job_snapshot() override {
    return core_->with([](state::CoreState& s) { return std::pair(s.installing, s.progress); });
  }
  std::pair<store::Store, std::optional<Json>> store_and_catalogue() override {
    return core_->with([](state::CoreState& s) { return std::pair(s.store.clone(), s.catalogue); });
  }
  DownloadContext& downloads() override { return core_->downloads(); }

 private:
  state::CoreHandlePtr core_;
};

inline Result<void> download_file(const state::CoreHandlePtr& core,
                                  const DownloadRequest& request) {
  CoreProgressHost host(core);
  return download_file(host, request);
}

inline void progress_begin(const state::CoreHandlePtr& core, std::string_view label) {
  CoreProgressHost host(core);
  progress_begin(host, label);
}
inline void progress_label_manual(const state::CoreHandlePtr& core, std::string_view name) {
  CoreProgressHost host(core);
  progress_label_manual(host, name);
}
inline void progress_file_start(const state::CoreHandlePtr& core, std::string_view name,
                                std::string_view item, std::uint32_t count, std::uint32_t index) {
  CoreProgressHost host(core);
  progress_file_start(host, name, item, count, index);
}
inline void progress_file_done(const state::CoreHandlePtr& core, std::uint32_t index) {
  CoreProgressHost host(core);
  progress_file_done(host, index);
}
inline void progress_stage_verifying(const state::CoreHandlePtr& core, std::string_view name) {
  CoreProgressHost host(core);
  progress_stage_verifying(host, name);
}
inline void progress_stage_extracting(const state::CoreHandlePtr& core) {
  CoreProgressHost host(core);
  progress_stage_extracting(host);
}
inline void progress_stage_installing(const state::CoreHandlePtr& core) {
  CoreProgressHost host(core);
  progress_stage_installing(host);
}
inline void progress_update(const state::CoreHandlePtr& core, std::string_view label,
                            std::uint64_t received, bool has_total, std::uint64_t total,
                            std::uint64_t file_count, std::uint32_t attempt) {
  CoreProgressHost host(core);
  progress_update(host, label, received, has_total, total, file_count, attempt);
}
// The body of the pulse thread of the runtime-environment install.
inline void install_pulse_loop(const std::filesystem::path& root,
                               const state::CoreHandlePtr& core) {
  CoreProgressHost host(core);
  install_pulse_loop(root, host);
}

}  // namespace zyv::download
