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
  if (it == v->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string read_deployed_service_version() {
  return read_deployed_service_version_from(service_json_path());
}

}  // namespace zyv::store
