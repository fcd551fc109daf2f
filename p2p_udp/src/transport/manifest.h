// A unit folder's manifest: every file below it (names starting with "." skipped, folders
// not listed) with its "/"-separated relative path, size and SHA-256, sorted by the bytes of
// the path, and the content id that two peers compare.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "transport/records.h"
#include "zyv/error.h"
#include "zyv/platform/sha256.h"

namespace zyv::varo {

// Walks `folder` and returns its complete manifest named `name`, or the first error met. A link
// counts as what it points to when that lies inside `folder`; a link leading out is skipped
// with a WARN line, and so is a folder reached a second time (a link back up the tree). Names
// that no fetch accepts ("\", ":" or a control character) and ".zyvpart" part files are
// skipped with a WARN line too.
Result<Manifest> build_manifest(const std::filesystem::path& folder, std::string name);

// The canonical absolute form of `p` (links resolved), absent when it cannot be resolved.
std::optional<std::string> real_path(const std::filesystem::path& p);
// True when the canonical path `p` is `root` or lies below it.
bool path_within(std::string_view root, std::string_view p);

// Opens `local` (a path inside the unit) for reading and returns the descriptor, but only when
// the file that was opened is a regular file whose real place lies within `unit_real` (the
// unit folder's real_path): a file swapped for a link that leads out, or for a FIFO, after the
// manifest was built is refused.
Result<int> open_unit_file(const std::string& unit_real, const std::filesystem::path& local);

// The id of `files` in their order: SHA-256 over path, 0x00, size (u64 little-endian), 0x00,
// sha256 text, for each file.
std::string manifest_id(const std::vector<FileEntry>& files);

// Sorts entries by the unsigned bytes of their path (stable).
void sort_entries(std::vector<FileEntry>& files);

// Lowercase hex SHA-256 of the file's whole content.
Result<std::string> sha256_file(const std::filesystem::path& file);

// Bytes read and hashed at once.
inline constexpr std::size_t kHashBlock = platform::kHashBlock;

// SHA-256 fed piece by piece; hex_digest ends it.
using Sha256 = platform::Sha256;

// Lowercase hex SHA-256 of `data`.
inline std::string sha256_hex(std::string_view data) { return platform::sha256_hex(data); }

// Turns a manifest path into a path inside `unit_folder`, refusing every path that could leave
// it or that no folder can hold: a "\", a leading "/", an empty component, "..", a component
// holding ":" or a control character U+0000..U+001F.
Result<std::filesystem::path> resolve_unit_path(const std::filesystem::path& unit_folder,
                                                std::string_view manifest_path);

// The bytes of `s` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace zyv::varo
