// Where the data root may live, the bootstrap file that names it, the switch to a new empty
// root and the background move of the current one to another drive.
//
// On Linux a drive is a mount point of the drive list, and the data root chosen here is always
// "<mount point>/qormel_ZYV". The drive list is one of the core's services (list_volumes unless
// replaced), so the drive picker's figures and these checks see the same drives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/core_state.h"
#include "store/volumes.h"
#include "util/json.h"
#include "zyv/error.h"

namespace zyv::api {

inline constexpr std::uint64_t kMoveHeadroom = 5'368'709'120;  // 5 GiB on top of the data
inline constexpr const char* kCoreNotReady = "core 未初始化";

// --- the drive list -------------------------------------------------------------------------

// The drive list of the core in the slot; before a core exists, that of the services set for
// the next one.
std::vector<store::VolumeInfo> current_volumes();
// The drive list of `core`.
std::vector<store::VolumeInfo> current_volumes(const state::CoreHandle& core);

// The drive of `path`: the longest listed mount point that is a component prefix of it.
std::optional<store::VolumeInfo> drive_of(const std::filesystem::path& path,
                                          const std::vector<store::VolumeInfo>& volumes);

// Paths equal component by component ("/a/b/" is "/a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// --- choice and bootstrap file --------------------------------------------------------------

// The best-scoring usable drive that is not the recommended one, else the recommended one,
// as "<mount point>/qormel_ZYV"; empty when no drive is usable. Of the current drive list, or
// of `volumes`.
std::string suggest_data_root();
std::string suggest_data_root(const std::vector<store::VolumeInfo>& volumes);

// The data root to use for what the user typed, or the reason it cannot be used.
Result<std::string> validate_data_root(std::string_view typed);

// location.json {"data_root","updated_at"} through location.json.tmp.
Result<void> save_location_json(const std::string& data_root);

// --- measuring ------------------------------------------------------------------------------

struct UsageEntry {
  std::string name;
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  bool exists = false;
  bool operator==(const UsageEntry&) const = default;
};

// Every entry below the folder that is neither a folder nor a link counts, with its size; no
// depth limit, links not followed, unreadable entries skipped. A path naming a file counts it.
UsageEntry folder_usage(const std::filesystem::path& folder, std::string name);

// location.json names a data root and one of its "deps", "apps", "models", "downloads" holds
// an entry.
bool core_data_dirs();

// The bytes a move of the running core's data root copies (its data root and the versioned
// folders of a separate group root), as the move itself counts them; 0 without a core.
std::uint64_t core_data_root_bytes();

// --- switch and move ------------------------------------------------------------------------

// service::service_takeover_check in the process's control context for a root, its answer
// dropped.
void move_takeover_check(const std::filesystem::path& new_root);

struct MoveOptions {
  // The service take-over check that ends a move, for the new root (its answer is not used).
  // Unset: no check.
  std::function<void(const std::filesystem::path&)> takeover_check = move_takeover_check;
  // Wait before the one retry of a file that failed to copy.
  std::chrono::milliseconds retry_wait{120};
};

struct MoveJob {
  std::filesystem::path old_root;
  std::filesystem::path new_root;
  std::vector<std::filesystem::path> extra;  // app folders of a separate group root
  MoveOptions options;                       // those of the request that started it
};

// The reply text {"ok","msg"[,"need_restart"][,"migrating"]}; a move started runs with
// `options` (the product's by default). The text is the value's dump.
std::string core_set_data_root(std::string_view path, bool move, const MoveOptions& options = {});
Json core_set_data_root_reply(std::string_view path, bool move, const MoveOptions& options = {});

// The progress of the move of the core in the slot {"running","done","ok","copied","total",
// "percent","current","failed","error","target"}; without a core, that of no move.
std::string core_migrate_json();
// The same report as a value, for a caller in this process.
Json core_migrate_state();

// The body of the copy thread, which reports into `move`.
void data_root_move_thread(state::DataRootMove& move, MoveJob job);

}  // namespace zyv::api
