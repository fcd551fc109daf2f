// Reading the catalogue: the summary of a refresh, application cards, entry lookup.
// Readers never fail on shape: an absent key or a value of the wrong type is its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/app_info.h"
#include "catalogue/catalogue.h"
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
ManifestResult manifest_result(const std::optional<Catalogue>& catalogue);
// The same with the application cards already made (AppInfoCollector).
ManifestResult manifest_result(const Catalogue& catalogue, std::vector<AppInfo> apps);

AppInfo app_info_from_entry(const Json& entry);

// An application's id, install folder and program name as app_info_from_entry makes them: the
// id is "id", else "name"; the folder "install_dir", else the id; the program "exe", else
// "<id>_app.exe".
struct AppNames {
  std::string id;
  std::string install_dir;
  std::string exe;
};
AppNames app_names(const EntrySummary& entry);
std::vector<AppInfo> app_infos_from_entries(const Json& apps_array);
std::vector<AppInfo> app_infos_from_section(const Catalogue::Section& apps);

// The application cards of a catalogue as it is read: hook() goes to the reader, take() gives
// the cards of the "apps" it read, so that no entry is parsed a second time for them.
class AppInfoCollector {
 public:
  Catalogue::ElementHook hook();
  std::vector<AppInfo> take(const Catalogue& catalogue);

 private:
  std::vector<AppInfo> apps_;
};

// The first element of catalogue[section] whose "id", else "name", equals key byte for byte.
std::optional<Json> find_manifest_entry(const Catalogue& catalogue, std::string_view section,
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

// The catalogue's "layout_rev" (the revision of the data root's layout the service records in
// layout.txt once a cycle has prepared it) when it is a whole number in the signed 64-bit
// range, else 1.
std::int64_t catalogue_layout_rev(const Catalogue& catalogue);

}  // namespace zyv::catalogue
