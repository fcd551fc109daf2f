// Installing one catalogue application with the runtime dependencies and models it needs:
// checking the entry, recognising an install that is already current, planning the units,
// bringing each unit's files into a staging folder, moving them into place, recording them
// in the settings and finally writing the application's version pointer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalogue/app_info.h"
#include "catalogue/catalogue.h"
#include "catalogue/dist.h"
#include "catalogue/reading.h"
#include "download/progress.h"
#include "install/context.h"
#include "install/records.h"
#include "store/store.h"
#include "util/json.h"

namespace zyv::install {

// Installs application `id` from the context's catalogue and answers the outcome (also stored
// in the context's record, with the progress and the manual models). Blocks; runs on the
// install job's thread or the service's update thread.
InstallOutcome install_item(InstallContext& ctx, std::string_view id);

// The folder the settings record for the application ("apps".<id>."dir") when it names an
// existing folder in the group root, else <group root>/<install_dir>.
std::filesystem::path app_install_path(const store::Store& store, std::string_view id,
                                       std::string_view install_dir);

// The catalogue version (`version`, not empty) differs from the recorded one, or the program
// file is missing.
bool app_needs_install(const store::Store& store, std::string_view version,
                       const catalogue::AppNames& app);

// app_needs_install for the applications of a catalogue's "apps": the programs of those whose
// recorded version is the catalogue's are looked at once (look_in_parallel) and asked from
// memory after; a program that was not looked at is looked at when asked.
class AppPrograms {
 public:
  AppPrograms(const store::Store& store, const catalogue::Catalogue::Section& apps);
  bool needs_install(const store::Store& store, std::string_view version,
                     const catalogue::AppNames& app) const;

 private:
  std::unordered_set<std::string> present_;
  std::unordered_set<std::string> absent_;
};

// The manager's own version is lower than `version`.
bool manager_older_than(std::string_view version);

// Records "install_fail" in `events` (none: not recorded) and answers the failure.
InstallOutcome log_install_fail(const log::EventLogPtr& events, std::string message);

// 1 to 40 bytes of ASCII letters, digits, ".", "_", "-", "+"; not "." or "..".
bool version_text_valid(std::string_view text);

// The entry's files form a non-empty list in which every file has a URL.
bool entry_is_file_set(const Json& entry);

std::vector<catalogue::Mirror> catalogue_mirrors(const catalogue::Catalogue& catalogue);

// The "models" of the application entry `id`.
std::vector<std::string> app_model_ids(const catalogue::Catalogue& catalogue, std::string_view id);

// The file the install puts into every application folder it places: pruning removes only
// folders that hold it.
inline constexpr std::string_view kInstallMarker = ".zyv-installed";

// The folder holds the install's marker as a regular file (a link does not count).
bool holds_install_marker(const std::filesystem::path& folder);

// Removes what older installs of the application left in `parent`: the versioned folders
// "<install_dir>@..." but `keep` and the newest other one, and the unversioned folder
// <install_dir>, each only when it holds the install's marker. The group root can be a home
// folder, where "Documents" or "Desktop" belongs to the user, and installs made before the
// marker existed cost disk, never data: every other folder of those names stays and is logged
// as "install"/"prune_skip" in `events` when given. Failures are ignored.
void prune_old_app_dirs(const std::filesystem::path& parent, std::string_view install_dir,
                        std::string_view keep, const log::EventLog* events = nullptr);

// The first validation rule the application entry breaks, as its message.
std::optional<std::string> check_app_entry(const store::Store& store, const Json& entry,
                                           const catalogue::AppInfo& app);

// The install folder rule of check_app_entry: 1 to 32 ASCII letters, digits, ".", "_", "-",
// starting with a letter or digit, and not one of the data root's own folder names.
bool install_dir_valid(const store::Store& store, std::string_view dir);

// The program name rule of check_app_entry: a bare file name (letters, digits, ".", "-", "_",
// blanks, parentheses) of at most 96 bytes ending in ".exe".
bool exe_name_valid(std::string_view exe);

// An id as it may appear in folder names: every character other than ASCII letters, digits,
// ".", "_" and "-" becomes "_".
std::string id_for_paths(std::string_view id);

// One path component that stays where it is put: not empty, not "." or "..", without "/",
// "\", ":" or control characters.
bool is_safe_component(std::string_view name);

}  // namespace zyv::install
