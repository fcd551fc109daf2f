// Downloading and staging a new manager from the catalogue's "manager" entry, up to a staged
// program that is ready to start (launch.h starts it).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "selfupdate/context.h"

namespace zyv::selfupdate {

// The manager program of a package and of the program folder. (Texts shown to users keep
// the ".exe" name.)
inline constexpr const char* kManagerProgram = "zyvdesk";
inline constexpr const char* kOldManagerProgram = "zyv_manager";
inline constexpr const char* kManagerProgramText = "zyvdesk.exe";

// <parent of the program folder>/<program folder's name>_<version>; absent when the program
// folder is unknown or has no name or no parent.
std::optional<std::filesystem::path> sibling_stage_dir(std::string_view version);

// Creates the folder with its parents and writes (then removes) a one-byte probe file
// ".zyv_probe_<pid>" in it; true when both worked.
bool probe_dir_writable(const std::filesystem::path& folder);

// "zyvdesk" when the folder holds a regular file of that name (links followed), else
// "zyv_manager" when it holds that one; absent otherwise. The file name, not the path.
std::optional<std::string> find_manager_exe(const std::filesystem::path& folder);

// The body of the download thread. Refreshes the catalogue (a fresh one replaces the cached
// one), and when it names a newer manager with a valid version text, downloads and unpacks
// it into a staging folder (beside the program folder when its parent is writable, else
// manager_stage_<version> in the downloads folder), reporting through the context's
// ManagerUpdateStatus; at "done" the plan is set and the program's SHA-256 kept beside it.
// True only at "done". Returns false at once, status untouched, while another manager
// download is in flight. A package of several files comes through download_file_set with the
// context's file-set times.
bool manager_update_download(ManagerUpdateContext& ctx);

// The same download for a caller that holds the in-flight flag (UpdateRecord::busy) already;
// it neither claims nor clears it.
bool manager_update_download_claimed(ManagerUpdateContext& ctx);

// A download body run under the in-flight flag.
using DownloadBody = std::function<bool(ManagerUpdateContext&)>;

// Claims the in-flight flag, then runs `body` on a detached thread with a copy of the context
// and clears the flag when it ends; false (nothing started) while another manager download is
// in flight. The first form runs manager_update_download_claimed.
bool start_manager_update_download(ManagerUpdateContext ctx);
bool start_manager_update_download(ManagerUpdateContext ctx, DownloadBody body);

}  // namespace zyv::selfupdate
