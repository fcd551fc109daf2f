// The folder of the running program, where the files shipped with it are looked for (the
// service's files, zyv-varo) and beside which a new manager is staged. One owner for the whole
// process: the program does not move while it runs.
#pragma once

#include <filesystem>
#include <optional>

namespace zyv::util {

// The folder set by set_program_dir, else the folder of the running executable; absent when
// neither is known.
std::optional<std::filesystem::path> program_dir();

// Replaces the folder (tests that play an installed program); absent restores the running
// executable's folder.
void set_program_dir(std::optional<std::filesystem::path> dir);

}  // namespace zyv::util
