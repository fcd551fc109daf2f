// The installed background service's record, service.json in the machine folder.
#pragma once

#include <filesystem>
#include <string>

namespace zyv::store {

// <machine folder>/service.json.
std::filesystem::path service_json_path();

// Its "version" string, unchanged; "" when the file is missing, unreadable, not pure JSON
// (a byte-order mark included) or has no "version" string.
std::string read_deployed_service_version();
std::string read_deployed_service_version_from(const std::filesystem::path& file);

}  // namespace zyv::store
