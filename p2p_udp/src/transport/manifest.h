// A unit folder's manifest: every file below it (names starting with "." skipped, folders
// not listed) with its "/"-separated relative path, size and SHA-256, sorted by the bytes of
// the path, and the content id that two peers compare.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "transport/records.h"
#include "zyv/error.h"

namespace zyv::varo {

// Walks `folder` (followed links count as what they point to; a folder reached a second time,
// as through a link back up the tree, is skipped with a WARN line) and returns its complete
// manifest named `name`, or the first error met. A name holding "\" is skipped with a WARN
// line: no peer would accept its path.
Result<Manifest> build_manifest(const std::filesystem::path& folder, std::string name);

// The id of `files` in their order: SHA-256 over path, 0x00, size (u64 little-endian), 0x00,
// sha256 text, for each file.
std::string manifest_id(const std::vector<FileEntry>& files);

// Sorts entries by the unsigned bytes of their path (stable).
void sort_entries(std::vector<FileEntry>& files);

// Lowercase hex SHA-256 of the file's whole content.
Result<std::string> sha256_file(const std::filesystem::path& file);

// Lowercase hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Turns a manifest path into a path inside `unit_folder`, refusing every path that could leave
// it or that no folder can hold: a "\", a leading "/", an empty component, "..", a component
// holding ":" or a control character U+0000..U+001F.
Result<std::filesystem::path> resolve_unit_path(const std::filesystem::path& unit_folder,
                                                std::string_view manifest_path);

// The bytes of `s` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace zyv::varo
