// Distribution entries: the files of a package and where each can be downloaded from, the
// mirrors of the catalogue, the entry's digest and size, the pack cache, and the small file
// routines the install steps share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"
#include "zyv/error.h"

namespace zyv::store {
struct Store;
}

namespace zyv::catalogue {

struct DistFile {
  std::string path;  // relative, "/"-separated (normalize_rel_path)
  std::string url;
  std::vector<std::string> mirrors;
  std::string sha256;
  std::optional<std::int64_t> size;
  std::string raw_sha256;
  std::optional<std::int64_t> raw_size;
  std::string pack;  // "zip", "7z" (lower case) or ""

  bool operator==(const DistFile&) const = default;
};

struct Mirror {
  std::string url;
  bool enabled = true;
  std::uint64_t kbps = 2048;  // single-stream cap for the mirror's host, in 1024 B/s

  bool operator==(const Mirror&) const = default;
};

using DigestPairs = std::vector<std::pair<std::string, std::string>>;

// The largest byte size a catalogue may declare: no file system here holds a larger file, and
// sums of such sizes stay far from the 64-bit end.
inline constexpr std::uint64_t kMaxDeclaredSize = 1ull << 62;

// "文件大小超出范围：{shown}".
Error size_out_of_range(std::string_view shown);

// A byte size declared under `key`, read as json_i64 reads it (a whole number, or its decimal
// text with an optional sign) but never wrapped: absent when missing or not such a value, a
// negative value kept (it matches no file); a value above kMaxDeclaredSize, or decimal text
// past the signed range, fails with size_out_of_range and the value as written.
Result<std::optional<std::int64_t>> declared_size(const Json& holder, std::string_view key);

// The files of an entry; fails with normalize_rel_path's error or declared_size's.
Result<std::vector<DistFile>> dist_files(const Json& entry);
std::vector<Mirror> parse_mirrors(const Json* value);
inline std::vector<Mirror> parse_mirrors(const std::optional<Json>& value) {
  return parse_mirrors(value ? &*value : nullptr);
}
// The URL of every enabled mirror with a URL, trailing '/' removed, in order.
std::vector<std::string> mirror_bases(const std::vector<Mirror>& mirrors);

// Adds one URL per usable mirror to every file and records the mirrors' hosts and caps.
void add_mirror_urls(std::vector<DistFile>& files, const std::vector<Mirror>& mirrors);

// A string split at "\n", "\r", ",", " ", "\t", or an array's strings; items trimmed, empty
// ones dropped; anything else empty.
std::vector<std::string> parse_str_list(const Json* value);

DigestPairs entry_file_digests(const Json& entry);
std::string entry_sha256(const Json& entry);
// entry_sha256 of an entry without a "sha256" of its own, from its entry_file_digests.
std::string file_digests_sha256(const DigestPairs& pairs);
std::uint64_t entry_total_size(const Json& entry);
bool entry_has_payload(const Json& entry);

// <downloads>/.cache/pack/<sha256 | raw_sha256 | sha256(url)><.zip | .7z>
std::filesystem::path pack_cache_path(const store::Store& store, const DistFile& file);
std::filesystem::path pack_cache_path(const std::filesystem::path& downloads_dir,
                                      const DistFile& file);

bool local_file_matches(const std::filesystem::path& path, bool check_size, std::uint64_t size,
                        std::string_view sha256);

Result<void> verify_entry_files(const std::filesystem::path& folder, const DigestPairs& pairs);
Result<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);
std::vector<std::filesystem::path> list_files(const std::filesystem::path& folder);

}  // namespace zyv::catalogue
