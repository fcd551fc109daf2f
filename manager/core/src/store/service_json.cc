/*
 * Reads the version from the service record and updates the runtime folder in it; the forms
 * without a path pass the machine-wide file to those that take one.
 */
#include "store/service_json.h"

#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/text.h"

namespace zyv::store {

std::filesystem::path service_json_path() { return platform::machine_dir() / "service.json"; }

std::string read_deployed_service_version_from(const std::filesystem::path& file) {
  auto bytes = util::read_file(file);
  if (!bytes || !platform::is_valid_utf8(*bytes)) return {};
  auto v = util::parse_json_strict(*bytes);
  if (!v || !v->is_object()) return {};
  auto it = v->find("version");
  // A numeric version such as 3 also gives "", since get<std::string>() would throw on it.
  if (it == v->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string read_deployed_service_version() {
  return read_deployed_service_version_from(service_json_path());
}

// Updates an existing record only: a missing or malformed file is neither created nor replaced,
// and the caller is not told.
void write_service_json_at(const std::filesystem::path& file, std::string_view runtime_dir) {
  auto bytes = util::read_file(file);
  if (!bytes || !platform::is_valid_utf8(*bytes)) return;
  // Parsed in document order whatever the build, so that the file keeps its member order.
  auto v = util::parse_ordered_json_strict(*bytes);
  if (!v || !v->is_object()) return;
  (*v)["runtime_dir"] = std::string(runtime_dir);
  // Invalid UTF-8 in runtime_dir becomes U+FFFD; the default strict handler would throw.
  std::string text = v->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  (void)util::write_file_atomic(file, text, 0644);
}

void write_service_json(std::string_view runtime_dir) {
  write_service_json_at(service_json_path(), runtime_dir);
}

}  // namespace zyv::store
