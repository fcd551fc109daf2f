// Putting unpacked content where it belongs under the data root, and checking afterwards that
// an installed dependency or model is complete.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "install/records.h"
#include "store/store.h"
#include "util/json.h"

namespace zyv::install {

// Moves the unpacked content of a dependency or model from `staging` into the data root: a
// dependency with an "extract" rule moves its "from" folder to "to" (after removing the
// "drop" sub-paths); everything else is copied over the target (the data root for
// dependencies, its "models" folder for models). The staging folder is removed on success
// only. Answers the failure text, or nothing.
std::optional<std::string> place_model_files(const store::Store& store, const InstallUnit& unit,
                                             const std::filesystem::path& staging);

// What is missing of an installed dependency or model, or nothing when it is complete.
std::optional<std::string> verify_installed_files(const std::filesystem::path& root,
                                                  const Json& entry, std::string_view id,
                                                  std::string_view kind);

// verify_installed_files for a model finds nothing missing.
bool model_files_ok(const std::filesystem::path& root, const Json& entry,
                    std::string_view model_id);

// True when `name` (compared without ASCII case) is one of the data root's own folders,
// which no package may replace: "state", "logs", "status", "downloads", "config", ".zyvtmp".
bool is_store_folder_name(std::string_view name);

}  // namespace zyv::install
