// Starting the staged new manager, which takes over from the running one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "selfupdate/context.h"

namespace zyv::selfupdate {

// The lower-case file names of the programs under a folder's versioned install folders that
// are running now (sorted, without duplicates).
using RunningExes = std::function<std::vector<std::string>(const std::filesystem::path&)>;

// Starts the staged plan's program ("zyvdesk", else "zyv_manager" in the staging folder) with
// "--takeover --restart", the staging folder as working folder, the null device as standard
// streams, in a session of its own, and does not wait for it. False without a plan; false
// with a message for the user while programs under the group root run ("{} 正在运行，先关掉它
// 再点更新"), when the staging folder lost its program ("新版本里没有主程序，等下轮重下") or
// the program is no longer the one that was staged ("新版本主程序校验不一致，等下轮重下");
// false when the start fails. The running programs are looked for on a copy of the group
// root, without the caller's lock.
bool launch_new_manager(ManagerUpdateContext& ctx, const RunningExes& running_exes);

// The same with the process list of this machine (app::running_exes_in).
bool launch_new_manager(ManagerUpdateContext& ctx);

}  // namespace zyv::selfupdate
