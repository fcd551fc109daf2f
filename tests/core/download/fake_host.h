// Test support: a progress host that keeps the progress record like the core state does and
// remembers every record it handed out, with a download context and an event log of its own; and a
// steady clock that moves only when told.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "download/context.h"
#include "download/engine.h"
#include "download/progress.h"
#include "log/event_log.h"
#include "support/temp.h"

namespace zyv::test {

namespace fs = std::filesystem;

// A steady clock for DownloadContext that stands still until advanced.
class ManualClock {
 public:
  download::SteadyClock fn() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_.load()));
    };
  }
  void advance(std::chrono::milliseconds d) { now_ms_ += d.count(); }

 private:
  std::atomic<std::int64_t> now_ms_{3600 * 1000};  // far from zero, like the real clock
};

class FakeHost : public download::ProgressHost {
 public:
  explicit FakeHost(const fs::path& root, download::SteadyClock clock = {})
      : context(std::move(clock)) {
    store.root = root;
    store.state_dir = root / "state";
    store.downloads_dir = root / "downloads";
    fs::create_directories(store.state_dir);
  }

  std::pair<records::InstallProgress, store::Store> edit_progress(
      const std::function<void(records::InstallProgress&)>& edit, bool clear_outcome) override {
    std::lock_guard lk(mu);
    if (!progress) progress = records::InstallProgress{};
    edit(*progress);
    if (clear_outcome) outcome_cleared = true;
    history.push_back(*progress);
    return {*progress, store};
  }
  std::pair<bool, std::optional<records::InstallProgress>> job_snapshot() override {
    std::lock_guard lk(mu);
    return {installing, progress};
  }
  std::pair<store::Store, std::optional<catalogue::Catalogue>> store_and_catalogue() override {
    std::lock_guard lk(mu);
    return {store, catalogue};
  }
  download::DownloadContext& downloads() override { return context; }
  const log::EventLogPtr& events() const override { return event_log; }

  records::InstallProgress current() {
    std::lock_guard lk(mu);
    return progress.value_or(records::InstallProgress{});
  }
  std::vector<records::InstallProgress> records() {
    std::lock_guard lk(mu);
    return history;
  }

  std::mutex mu;
  store::Store store;
  std::optional<records::InstallProgress> progress;
  std::optional<catalogue::Catalogue> catalogue;
  bool installing = false;
  bool outcome_cleared = false;
  std::vector<records::InstallProgress> history;
  download::DownloadContext context;
  // The records of the downloads; none: not kept.
  log::EventLogPtr event_log;
};

// The engine's configuration with pauses short enough for tests.
inline download::EngineConfig fast_config() {
  download::EngineConfig c;
  c.short_pause = std::chrono::milliseconds(1);
  c.short_pause_jitter_ms = 3;
  c.long_pause_unit = std::chrono::milliseconds(2);
  c.long_pause_cap = std::chrono::milliseconds(10);
  return c;
}

}  // namespace zyv::test
