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

namespace zyv::state {

// Adapts the core handle to the interface the download code reports through. It holds nothing but
// a shared reference to the handle, so instances are cheap, interchangeable and keep the core
// alive while they exist. State is handed out as copies made under the lock, which lets callers do
// file and network work after it is released.
class CoreProgressHost final : public download::ProgressHost {
 public:
  explicit CoreProgressHost(CoreHandlePtr core) : core_(std::move(core)) {}

  // `edit` runs with the state mutex held, and that mutex is not recursive: it must be short and
  // must not call back into the handle.
  std::pair<records::InstallProgress, store::Store> edit_progress(
      const std::function<void(records::InstallProgress&)>& edit, bool clear_outcome) override {
    return core_->with([&](CoreState& s) {
      // An edit may arrive before any progress exists; it then starts from a default record.
      if (!s.progress) s.progress = records::InstallProgress{};
      edit(*s.progress);
      if (clear_outcome) s.outcome.reset();
      // The copies are taken in the same locked step as the edit, so the returned record is the
      // result of this edit and not of a later one.
      return std::pair<records::InstallProgress, store::Store>(*s.progress, s.store.clone());
    });
  }
  std::pair<bool, std::optional<records::InstallProgress>> job_snapshot() override {
    // Both values come from one locked step, so the job flag and the progress belong to the same
    // moment.
    return core_->with([](CoreState& s) { return std::pair(s.installing, s.progress); });
  }
  std::pair<store::Store, std::optional<catalogue::Catalogue>> store_and_catalogue() override {
    return core_->with([](CoreState& s) { return std::pair(s.store.clone(), s.catalogue); });
  }
  // Returned by reference without the state lock, as the download context has locks of its own.
  download::DownloadContext& downloads() override { return core_->downloads(); }

 private:
  CoreHandlePtr core_;
};

// A host on the stack is enough for this call and the ones below: what must outlast a call lives
// in the core, not in the host.
inline Result<void> download_file(const CoreHandlePtr& core,
                                  const download::DownloadRequest& request) {
  CoreProgressHost host(core);
  return download::download_file(host, request);
}

// The progress wrappers differ only in the operation they forward to; each goes through a fresh
// host, so calls from different threads share just the handle.
inline void progress_begin(const CoreHandlePtr& core, std::string_view label) {
  CoreProgressHost host(core);
  download::progress_begin(host, label);
}
inline void progress_label_manual(const CoreHandlePtr& core, std::string_view name) {
  CoreProgressHost host(core);
  download::progress_label_manual(host, name);
}
inline void progress_file_start(const CoreHandlePtr& core, std::string_view name,
                                std::string_view item, std::uint32_t count, std::uint32_t index) {
  CoreProgressHost host(core);
  download::progress_file_start(host, name, item, count, index);
}
inline void progress_file_done(const CoreHandlePtr& core, std::uint32_t index) {
  CoreProgressHost host(core);
  download::progress_file_done(host, index);
}
inline void progress_stage_verifying(const CoreHandlePtr& core, std::string_view name) {
  CoreProgressHost host(core);
  download::progress_stage_verifying(host, name);
}
inline void progress_stage_extracting(const CoreHandlePtr& core) {
  CoreProgressHost host(core);
  download::progress_stage_extracting(host);
}
inline void progress_stage_installing(const CoreHandlePtr& core) {
  CoreProgressHost host(core);
  download::progress_stage_installing(host);
}
// `has_total` travels beside `total`, so an unknown size stays distinct from a size of zero.
inline void progress_update(const CoreHandlePtr& core, std::string_view label,
                            std::uint64_t received, bool has_total, std::uint64_t total,
                            std::uint64_t file_count, std::uint32_t attempt) {
  CoreProgressHost host(core);
  download::progress_update(host, label, received, has_total, total, file_count, attempt);
}
// The body of the pulse thread of the runtime-environment install.
inline void install_pulse_loop(const std::filesystem::path& root, const CoreHandlePtr& core) {
  CoreProgressHost host(core);
  // Not recursion: a host does not convert to a `CoreHandlePtr`, so argument-dependent lookup
  // picks the overload that takes a progress host. The local host outlives the loop because the
  // call returns only when the loop ends.
  install_pulse_loop(root, host);
}

}  // namespace zyv::state
