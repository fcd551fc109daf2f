// Putting unpacked content where it belongs under the data root, and checking afterwards that
// an installed dependency or model is complete.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "install/records.h"
#include "store/store.h"
#include "util/json.h"

namespace zyv::install {

// Moves the unpacked content of a dependency or model from `staging` into the data root: a
// dependency with an "extract" rule moves its "from" folder to "to" (after removing the
// "drop" sub-paths); everything else is copied over the target (the data root for
// dependencies, its "models" folder for models). A destination refused by
// dep_destination_error or staged_model_error is never touched. The staging folder is removed
// on success only. Answers the failure text, or nothing.
std::optional<std::string> place_model_files(const store::Store& store, const InstallUnit& unit,
                                             const std::filesystem::path& staging);

// What is missing of an installed dependency or model, or nothing when it is complete.
std::optional<std::string> verify_installed_files(const std::filesystem::path& root,
                                                  const Json& entry, std::string_view id,
                                                  std::string_view kind);

// verify_installed_files for a model finds nothing missing (it looks at the model's folder,
// not at its entry).
bool model_files_ok(const std::filesystem::path& root, std::string_view model_id);

// Runs `look(i)` for every i below `count`, on up to four threads when there are many: looks
// at the disk that mostly wait for the file system, one after another.
void look_in_parallel(std::size_t count, const std::function<void(std::size_t)>& look);

// model_files_ok of many models, each folder looked at once (by a few threads at once) and
// asked from memory after: a pass over a large catalogue asks it for every model it lists.
class ModelFiles {
 public:
  ModelFiles(std::filesystem::path root, const std::vector<std::string>& model_ids);
  // model_files_ok as it was when looked at; a model that was not looked at is looked at now.
  bool ok(std::string_view model_id) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::filesystem::path root_;
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> seen_;
};

// True when `name` (compared without ASCII case) names a folder of the data root's own
// layout, which no package may replace: "state", "logs", "status", "downloads", "config",
// ".zyvtmp", "models", "deps", "tools", ".share", "updates".
bool is_layout_folder_name(std::string_view name);

// Why a dependency may not land at `to` (a normalised path below the data root), as
// "extract.to 不合法: {to}": it is, lies in or holds a folder of the data root's layout (the
// store's folders, "models", "tools", ".share", "updates", the group root's ".zyvtmp", ".share"
// and "<install_dir>@<version>" folders), or it is "deps" itself, which holds every other
// dependency. `merged`: the content is copied over what is there instead of replacing it, so
// "deps" itself is fine.
std::optional<std::string> dep_destination_error(const store::Store& store, std::string_view to,
                                                 bool merged = false);

// Why the staged content of the model `model_id` may not go below "models": its top holds
// anything but the model's own folder (another model's folder, a loose file), refused as a
// path that leaves its folder.
std::optional<std::string> staged_model_error(const std::filesystem::path& staging,
                                              std::string_view model_id);

}  // namespace zyv::install
