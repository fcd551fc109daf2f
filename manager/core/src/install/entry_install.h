// Fetching and unpacking one catalogue entry (a runtime dependency, or a model in the
// service's model workers) into a fresh staging folder, and the housekeeping that keeps the
// staging folders and the pack cache bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "download/progress.h"
#include "install/file_set.h"
#include "install/records.h"
#include "store/store.h"
#include "util/json.h"
#include "zyv/error.h"

namespace zyv::install {

// Trimming starts above 6 GiB of regular files in the cache and stops below just above 80 %.
inline constexpr std::uint64_t kPackCacheLimit = 6'442'450'944;
inline constexpr std::uint64_t kPackCacheFloor = 5'153'960'757;
// Staging folders older than a day are leftovers of an interrupted install.
inline constexpr std::chrono::seconds kStagingMaxAge{86'400};

// The staging folder of one unit: ".install_<word>_<index>_<unix seconds>_p<pid>" in the
// group root's ".zyvtmp" folder for applications, in the downloads folder for everything else.
// The process id tells a later install whether the run that made it is still alive.
std::filesystem::path staging_folder(const store::Store& store, std::string_view kind,
                                     std::string_view word, std::uint64_t index,
                                     std::int64_t unix_seconds);
std::filesystem::path staging_folder(const store::Store& store, std::string_view kind,
                                     std::string_view word, std::uint64_t index,
                                     std::int64_t unix_seconds, int pid);

// The process id a name of a run's leftover carries: "<stem>.tmp<pid>" (a temporary file of
// an atomic write) or ".install_..._p<pid>" (a staging folder); absent for other names.
std::optional<int> leftover_pid(std::string_view name);

// Why a unit cannot be installed, decided before anything is fetched: an id that is not one
// folder name (the catalogue reader's refusal), a file path that leaves the data root (the
// path rule's text), or, for a model, a file outside the model's own folder "<id>/", refused
// with the same text.
std::optional<std::string> unit_refusal(const InstallUnit& unit);

// The pack file of a single-file entry: <downloads>/.cache/pack/<key>.<7z|zip>, key = the
// entry's "sha256", else the SHA-256 of its "url"; "7z" when the url holds ".7z" in any case.
std::filesystem::path entry_pack_path(const std::filesystem::path& downloads_dir,
                                      const Json& entry);

// Downloads and unpacks the unit's entry into a new staging folder and answers that folder
// (the caller moves the content into place and removes it), or the failure text. Blocking.
// A file list goes through download_file_set with `config`.
Result<std::filesystem::path> install_dist_entry(download::ProgressHost& host,
                                                 const FileSetConfig& config,
                                                 const store::Store& store, const InstallUnit& unit,
                                                 std::string_view label, std::string_view word,
                                                 std::uint64_t index);

// Removes what runs that are no longer alive left in the data root: the staging folders
// ".install_*" in the downloads folder and the group root's ".zyvtmp" whose process id names no
// live process (those without one once they are older than a day, as prune_staging judges),
// and the temporary files "*.tmp<pid>" of atomic writes in the config, state, unpacked-pack
// cache (downloads/.cache/raw) and updates folders whose process is gone. Nothing of a live process
// goes, this one's included: the window and the service may install into one data root at once.
// Failures are ignored.
void prune_dead_runs(const store::Store& store);
void prune_dead_runs(const store::Store& store, std::chrono::system_clock::time_point now);

// Removes what in <folder>/.zyvtmp was last written more than a day ago.
void prune_staging(const std::filesystem::path& folder);
void prune_staging(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// Trims <folder>/.cache, oldest files first, once it holds more than 6 GiB.
void prune_pack_cache(const std::filesystem::path& folder);

}  // namespace zyv::install
