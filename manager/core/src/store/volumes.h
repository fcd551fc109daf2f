// The machine's drives with a verdict on each as a home for the data root, the data roots
// already present on them, and the folder measuring and removal that the clean-up and the
// file-set download share.
//
// On Linux a drive is a mounted file system (see zyv/platform/volumes.h): `letter` and `root`
// hold its mount point, and the system drive is the file system mounted at "/".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zyv/platform/volumes.h"

namespace zyv::store {

inline constexpr std::uint64_t kMinDataRootFree = 26'843'545'600;    // 25 GiB
inline constexpr std::uint64_t kRoomyDataRootFree = 64'424'509'440;  // 60 GiB
inline constexpr const char* kDataRootFolderName = "qormel_ZYV";

// The data root's folder on the drive mounted at `mount`: "/mnt/b" and "/mnt/b/" give
// "/mnt/b/<folder name>", "/" gives "/<folder name>".
std::string data_root_on(std::string_view mount);

struct VolumeInfo {
  std::string letter;  // the drive: its mount point
  std::string root;    // the drive's root folder: the same mount point
  std::string label;
  std::string kind;  // "removable", "fixed", "remote", "ramdisk" or "unknown"
  std::string fs_name;
  std::string bus;     // for fixed drives; "Unknown" for the others
  std::string advice;  // why the drive cannot hold the data root; empty when it can
  std::string notes;   // remarks on a usable drive, joined with "；"
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::int64_t score = 0;
  bool suitable = false;
  bool recommended = false;
  std::optional<bool> ssd;  // fixed drives only

  bool operator==(const VolumeInfo&) const = default;
};

struct DataRootCandidate {
  std::string path;
  std::string layout;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;

  bool operator==(const DataRootCandidate&) const = default;
};

// What remove_tree_counted adds to; the clean-up that calls it owns the record.
struct CleanTally {
  std::vector<std::string> removed;  // folders gone, or the in-use note of one that stayed
  std::uint64_t freed_bytes = 0;
  std::uint64_t skipped_files = 0;
};

// Where list_volumes reads the machine from, and which drive is the system's.
struct VolumeQuery {
  platform::VolumeSources sources;
  std::string system_drive = "/";
};

// The drives, sorted: suitable first, then by score (highest first), then by letter; the
// first suitable one is recommended.
std::vector<VolumeInfo> list_volumes();
std::vector<VolumeInfo> list_volumes(const VolumeQuery& query);

// Fills advice, suitable, score and notes of one drive from its kind, sizes, bus and ssd.
void judge_volume(VolumeInfo& v, const std::string& system_drive);
// Sorts and marks the recommended drive.
void sort_volumes(std::vector<VolumeInfo>& volumes);

// The drive that holds `folder`: the one whose mount point is the longest whole-component
// prefix of it ("/mnt/data" holds "/mnt/data/x" but not "/mnt/database"). Null when none does
// or the folder is not absolute.
const VolumeInfo* volume_for_path(const std::vector<VolumeInfo>& volumes, std::string_view folder);

// "512 B", "1.0 KB", "1.5 GB"; values of 1024 TB and more stay in TB.
std::string human_size(std::uint64_t bytes);

// Existing data roots ("qormel_ZYV" at the top of each fixed drive) that hold at least one
// file, largest first.
std::vector<DataRootCandidate> find_existing_data_roots();
std::vector<DataRootCandidate> find_existing_data_roots(const std::vector<VolumeInfo>& volumes);

// Bytes and count of the regular files under `folder`, four folder levels deep at most (the
// folder and three below it); links are not followed.
struct TreeSize {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};
TreeSize dir_size(const std::filesystem::path& folder, int depth = 0);

// Removes the tree, contents first, counting freed bytes (of files that had no other hard
// link) and files that could not go.
void remove_tree_counted(const std::filesystem::path& folder, CleanTally& tally);

// What remove_remote_staging did to a data root.
struct StagingCleanReport {
  std::vector<std::string> removed;
  std::vector<std::string> kept;  // the folders the clean-up never touches
  std::string error;
  std::uint64_t freed = 0;
  std::uint64_t blocked = 0;  // files that could not be removed (in use)
};

// Removes the download and staging leftovers of a data root: its "downloads" and ".zyvtmp"
// folders and every entry whose name begins with ".install_" or ends with ".zyvpart" (folders
// whole, files singly, links as links). "config", "state", "logs", "apps", "deps" and "models"
// are never touched.
StagingCleanReport remove_remote_staging(const std::filesystem::path& data_root);

// The data roots on this machine other than `current` (neither inside it nor holding it), as
// the volumes are now: each call looks at them again.
std::vector<std::filesystem::path> other_data_roots(const std::filesystem::path& current);

// The filter of other_data_roots, for a given candidate list.
std::vector<std::filesystem::path> data_roots_besides(
    const std::vector<DataRootCandidate>& candidates, const std::filesystem::path& current);

// The other data roots of one data root at a time, as an owner of installs keeps them (the
// core handle, the service host): looked for when first asked, kept while the same root asks,
// looked for again when another root asks (the user moved the data root). Safe between
// threads; the look runs under the holder's own lock, so that two asking at once look once.
class OtherDataRoots {
 public:
  using Finder = std::function<std::vector<DataRootCandidate>()>;
  // `find` lists the data roots on this machine; empty: find_existing_data_roots.
  explicit OtherDataRoots(Finder find = {}) : find_(std::move(find)) {}
  OtherDataRoots(const OtherDataRoots&) = delete;
  OtherDataRoots& operator=(const OtherDataRoots&) = delete;

  std::vector<std::filesystem::path> of(const std::filesystem::path& current);

 private:
  Finder find_;
  std::mutex mu_;
  std::optional<std::filesystem::path> current_;
  std::vector<std::filesystem::path> roots_;
};

}  // namespace zyv::store
