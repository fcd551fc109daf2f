// The installed background service's record, service.json in the machine folder. The elevated
// install step writes the whole file; the window changes "runtime_dir" in place; the service
// only reads it. Its "version" is how the window tells which service is deployed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zyv::service {

// <machine folder>/service.json.
std::filesystem::path service_json_path();

// The one reader: the string member `key` of the file's object, unchanged; "" when the file is
// missing, unreadable, not pure JSON (a byte-order mark included), not an object, or the member
// is missing or not a string.
std::string read_service_json_member(const std::filesystem::path& file, std::string_view key);

// Its "version" string.
std::string read_deployed_service_version();
std::string read_deployed_service_version_from(const std::filesystem::path& file);

// Sets "runtime_dir" of an existing service.json object to `runtime_dir`, keeping every other
// member and the order of all of them (a new "runtime_dir" goes last); written atomically with
// two-space indentation. A missing, unreadable or malformed file is left alone: this never
// creates the file, and failures are silent.
void write_service_json(std::string_view runtime_dir);
void write_service_json_at(const std::filesystem::path& file, std::string_view runtime_dir);

}  // namespace zyv::service
