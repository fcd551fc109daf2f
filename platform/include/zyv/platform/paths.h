// Well-known folders and machine identity. On Linux these stand in for the Windows places
// the rest of the system talks about (ProgramData, LOCALAPPDATA, MachineGuid, COMPUTERNAME).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zyv::platform {

// The folder that holds the running program (from /proc/self/exe); absent when unknown.
std::optional<std::filesystem::path> exe_dir();

// The folder of the file that holds this code: the shared library's when the layer is linked
// into one (libzyv_core.so, loaded by a program that lives elsewhere), else exe_dir().
std::optional<std::filesystem::path> code_dir();

// The machine-wide folder of the system (service.json, the service folder, crash logs):
// $ZYV_MACHINE_DIR when set and not blank, else /var/lib/zyv.
std::filesystem::path machine_dir();

// The user's local application-data folder: LOCALAPPDATA when set and not blank (its value
// untrimmed), else APPDATA when set (even blank), else XDG_DATA_HOME when it is an absolute
// path, else $HOME/.local/share, else ".".
std::filesystem::path local_app_data_dir();

// The temporary folder (TMPDIR or /tmp); "/tmp" when the lookup fails.
std::filesystem::path temp_dir();

// The machine's stable id: the trimmed first line of /etc/machine-id (or of `file`);
// empty when missing or unreadable.
std::string machine_guid();
std::string machine_guid_from(const std::filesystem::path& file);

// The computer's name: COMPUTERNAME when set and not blank, else the host name; empty when
// neither is known.
std::string computer_name();

}  // namespace zyv::platform
