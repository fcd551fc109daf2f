// The file-set download: brings every file of a distribution entry's file list into a
// staging folder, each from the cheapest source that proves it holds the right bytes (the
// pack cache, a running peer fetch, the catalogue's small-file bundle, the pack cache of
// another data root on this machine, then HTTP with up to 24 files at a time), unpacks packed
// files into the raw cache and places them; then winds the peer fetch down and offers the
// set to other users.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/dist.h"
#include "download/progress.h"
#include "store/store.h"
#include "zyv/error.h"

namespace zyv::store {
class OtherDataRoots;
}

namespace zyv::install {

struct FileSetConfig {
  std::size_t max_workers = 24;
  // After the set is placed, a fetch child still running gets this long to end by itself,
  // checked at this period, before it is ended.
  std::chrono::milliseconds fetch_wind_down{90000};
  std::chrono::milliseconds fetch_poll{300};
  // Raw files of at least this many bytes are hard-linked into the destination.
  std::uint64_t hard_link_min = 1048576;
  // The other data roots searched for pack-cache copies; absent: those `found_roots` holds for
  // the store's data root.
  std::optional<std::vector<std::filesystem::path>> other_roots;
  // The other data roots as the owner of the installs keeps them (the core handle's, the
  // service host's), shared by every copy of the configuration; null: each set looks at this
  // machine's volumes itself (store::other_data_roots).
  std::shared_ptr<store::OtherDataRoots> found_roots;
};

// `label` names the set in progress and log lines; `unit_id` names the peer fetch and the
// peer offer. Blocks until every file is placed below `dest` (which the caller created).
// `config` is the caller's (the install context's; tests shorten the times and name the other
// roots).
Result<void> download_file_set(const std::filesystem::path& dest,
                               const std::vector<catalogue::DistFile>& files,
                               const store::Store& store, download::ProgressHost& host,
                               std::string_view label, std::string_view unit_id,
                               const FileSetConfig& config);

// Where the raw cache keeps the unpacked form of a file: <downloads>/.cache/raw/<key>.
std::filesystem::path raw_cache_path(const std::filesystem::path& downloads_dir,
                                     const catalogue::DistFile& file);

// Copies the one file entry of a ZIP archive to `output`; fails unless the archive holds
// exactly one entry that is not a folder.
Result<void> unzip_single_file(const std::filesystem::path& archive,
                               const std::filesystem::path& output);

}  // namespace zyv::install
