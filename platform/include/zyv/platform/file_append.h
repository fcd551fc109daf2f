// Appending one record to a file in a single write, the way logs shared between threads and
// processes are written: every record lands whole at the end, without any lock.
#pragma once

#include <filesystem>
#include <string_view>

namespace zyv::platform {

// Opens `file` for appending (created with mode 0644 less the umask when missing), writes all of
// `bytes` with one write call (repeated only for an interrupted or short write) and closes it.
// False when the file cannot be opened or a write fails.
bool append_to_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace zyv::platform
