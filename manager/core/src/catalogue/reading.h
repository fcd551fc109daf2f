// Reading the catalogue: the summary of a refresh, application cards, entry lookup.
// Readers never fail on shape: an absent key or a value of the wrong type is its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/app_info.h"
#include "util/json.h"

namespace zyv::catalogue {

struct ManifestResult {
  bool ok = false;
  std::vector<AppInfo> apps;
  std::uint32_t models = 0;
  std::uint32_t deps = 0;
  std::string version;
  std::string error;

  bool operator==(const ManifestResult&) const = default;
};

// The summary of a catalogue; without one: ok false, error "清单未拉取".
ManifestResult manifest_result(const std::optional<Json>& catalogue);

AppInfo app_info_from_entry(const Json& entry);
std::vector<AppInfo> app_infos_from_entries(const Json& apps_array);

// The first element of catalogue[section] whose "id", else "name", equals key byte for byte.
std::optional<Json> find_manifest_entry(const Json& catalogue, std::string_view section,
                                        std::string_view key);

// Every string element of a JSON array, unchanged and in order (empty ones kept).
std::vector<std::string> json_str_list(const Json& array);

// An identifier that may become a folder name and a settings key: one path component, that
// is not empty, not "." or "..", and without "/", "\", ":" or control characters.
bool id_is_one_component(std::string_view id);

// Why an entry whose identifier is not one path component is refused, the identifier escaped:
// "清单条目 id '{}' 不合法（只能是一个文件夹名：不能为空、. 或 ..，不能含 / \ : 或控制字符）".
std::string unsafe_id_text(std::string_view id);

// The string at `key` of an object; "" when absent, not a string, or `value` is no object.
std::string str_or_empty(const Json& value, std::string_view key);

}  // namespace zyv::catalogue
