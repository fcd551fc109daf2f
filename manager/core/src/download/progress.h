// Install progress: the setters the install steps call, the byte progress of downloads with
// its speed estimate, install_progress.json (written throttled and atomically, read by every
// process that shows progress) and the pulse thread of the runtime-environment install.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalogue/catalogue.h"
#include "log/event_log.h"
#include "records/records.h"
#include "store/store.h"
#include "util/json.h"

namespace zyv::download {

class DownloadContext;

// The slice of the core state that progress reporting works on. The core state handle
// provides it (core_progress_host); tests may provide their own.
class ProgressHost {
 public:
  virtual ~ProgressHost() = default;
  // Under the state lock: create the record when absent, run `edit` on it (and clear the
  // last outcome when asked), then hand back copies of the record and of the store.
  virtual std::pair<records::InstallProgress, store::Store> edit_progress(
      const std::function<void(records::InstallProgress&)>& edit, bool clear_outcome = false) = 0;
  // Under the state lock: whether a job runs, and a copy of the progress record.
  virtual std::pair<bool, std::optional<records::InstallProgress>> job_snapshot() = 0;
  // Under the state lock: copies of the store and of the cached catalogue (absent: none).
  virtual std::pair<store::Store, std::optional<catalogue::Catalogue>> store_and_catalogue() = 0;
  // The download module's state of the owner (download/context.h).
  virtual DownloadContext& downloads() = 0;
  // The owner's event log, which the downloads' and the pulse's records go to (none: they are
  // not kept).
  virtual const log::EventLogPtr& events() const = 0;
};

struct ProgressTimings {
  std::chrono::milliseconds write_throttle{400};
  std::chrono::seconds stale_after{300};
  std::chrono::milliseconds pulse_interval{10000};
  // While a download waits without a byte, the file is written again after this long without
  // a write (its "at" stays far from stale_after).
  std::chrono::milliseconds keep_fresh{10000};
};

void progress_begin(ProgressHost& host, std::string_view label);
void progress_label_manual(ProgressHost& host, std::string_view name);
void progress_file_start(ProgressHost& host, std::string_view name, std::string_view item,
                         std::uint32_t count, std::uint32_t index);
void progress_file_done(ProgressHost& host, std::uint32_t index);
void progress_stage_verifying(ProgressHost& host, std::string_view name);
void progress_stage_extracting(ProgressHost& host);
void progress_stage_installing(ProgressHost& host);

// Byte progress of one download (or of the whole batch while a batch is active).
void progress_update(ProgressHost& host, std::string_view label, std::uint64_t received,
                     bool has_total, std::uint64_t total, std::uint64_t file_count,
                     std::uint32_t attempt);

// Writes the record again when the file, once written, has not been written for `keep_fresh`:
// the byte progress writes it only when bytes arrive.
void progress_keep_fresh(ProgressHost& host);

// Writes install_progress.json in the state folder, at most every 400 ms; "done" and "failed"
// are always written. Writes are serialised through `ctx` (one per process, the core state's):
// a write that finds another one under way is skipped (a final state waits for it instead).
void write_install_progress(DownloadContext& ctx, const store::Store& store,
                            const records::InstallProgress& record);

// The record of install_progress.json; absent when missing, malformed, or older than
// `stale_after` (by the wall clock: the file's "at" is a Unix time another process wrote).
std::optional<records::InstallProgress> read_install_progress(
    const store::Store& store, std::chrono::seconds stale_after = ProgressTimings{}.stale_after);

// The JSON object of install_progress.json for `record` written at `at_seconds`.
Json progress_json(const records::InstallProgress& record, std::int64_t at_seconds);
// The record from that object; absent when "at" is missing, 0 or not a non-negative integer.
std::optional<records::InstallProgress> progress_from_json(const Json& v, std::int64_t now_seconds,
                                                           std::chrono::seconds stale_after);

// The pulse thread of the runtime-environment install: every 10 s an "install"/"pulse" event
// while a job runs; returns when none runs.
void install_pulse_loop(const std::filesystem::path& root, ProgressHost& host);

// The fields of one pulse event.
Json pulse_fields(const records::InstallProgress& p, const std::filesystem::path& root);

}  // namespace zyv::download
