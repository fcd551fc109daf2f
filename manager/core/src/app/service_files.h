// The background service's files as the running program sees them, and which programs of a
// folder of installed applications are running now (so that a folder is not replaced under
// a running program).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zyv::app {

// The service's program and install script, shipped beside version.txt. (Texts shown to
// users keep the ".exe" name.)
inline constexpr const char* kServiceProgram = "zyvnet";
inline constexpr const char* kServiceInstallScript = "zyvnet_install.sh";

// service_home_in of the program folder (util::program_dir(), else ".").
std::filesystem::path service_home();

// <folder>/service when it holds the service program or its install script (anything but a
// folder, links followed); else, in an installed tree (the program in bin/), the service files'
// folder lib/zyv/ beside it when it holds one of them; else `folder` itself (the service
// program has its files beside it).
std::filesystem::path service_home_in(const std::filesystem::path& folder);

// The trimmed content of version.txt in the service home; "" when it cannot be read.
std::string read_shipped_service_version();

// The file names (ASCII lower-cased, sorted, without duplicates) of the programs under the
// versioned install folders ("<name>@<version>", links to folders included) of `folder`
// that are running now. A program is a regular file named "*.exe" (any letter case) or with
// an execute bit; it runs when a process runs that very file, or, for a ".exe" name, when a
// process carries its name (which finds "#!" scripts too). Empty when nothing runs or the
// folder cannot be read; the process list is not read when there is no program at all.
std::vector<std::string> running_exes_in(const std::filesystem::path& folder);

// Every file below `root` as a path relative to it, depth first with the last folder found
// first; symbolic links are neither followed nor listed, unreadable folders are skipped.
std::vector<std::filesystem::path> list_files_under(const std::filesystem::path& root);

}  // namespace zyv::app
