// Whether a folder holds anything worth keeping, asked of many folders below one parent: the
// parent is opened once and every folder is reached from it, so each question costs a lookup
// of its own name instead of the whole path's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "zyv/platform/unique_fd.h"

namespace zyv::platform {

// A folder held open for looking up names below it (links followed to reach it, as a path
// is). Nothing when it cannot be opened.
std::optional<UniqueFd> open_folder(const std::filesystem::path& dir);

// Whether the folder `rel` (relative: ".." and a leading "/" are the caller's to refuse) below
// the open folder `base` holds, at any depth, a regular file of more than 0 bytes or a link of
// any kind. Links are followed to reach `rel` itself; below it only real folders are entered,
// each in the order the file system lists it, the last found first. A folder that cannot be
// opened holds nothing; after `limit` entries the answer is false.
bool folder_has_content(const UniqueFd& base, const std::filesystem::path& rel, std::size_t limit);
// The same for a folder given by its path.
bool folder_has_content(const std::filesystem::path& folder, std::size_t limit);

}  // namespace zyv::platform
