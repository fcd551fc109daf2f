#include "service_protocol/service_json.h"

#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/text.h"

namespace zyv::service {

std::filesystem::path service_json_path() { return platform::machine_dir() / "service.json"; }

std::string read_service_json_member(const std::filesystem::path& file, std::string_view key) {
  auto bytes = util::read_file(file);
  if (!bytes || !platform::is_valid_utf8(*bytes)) return {};
  auto v = util::parse_json_strict(*bytes);
  if (!v || !v->is_object()) return {};
  auto it = v->find(std::string(key));
  if (it == v->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string read_deployed_service_version_from(const std::filesystem::path& file) {
  return read_service_json_member(file, "version");
}

std::string read_deployed_service_version() {
  return read_deployed_service_version_from(service_json_path());
}

void write_service_json_at(const std::filesystem::path& file, std::string_view runtime_dir) {
  // Never creates the file, nor its lock in a machine folder without one.
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  // The elevated install step writes the whole file (replacing it under the same lock); the
  // window changes "runtime_dir" in place; the service only reads it.
  (void)util::change_shared_file(
      file,
      [&](const std::optional<std::string>& bytes) {
        if (!bytes || !platform::is_valid_utf8(*bytes)) return util::FileChange::keep();
        // Parsed in document order whatever the build, so that the file keeps its member order.
        auto v = util::parse_ordered_json_strict(*bytes);
        if (!v || !v->is_object()) return util::FileChange::keep();
        (*v)["runtime_dir"] = std::string(runtime_dir);
        return util::FileChange::replace(
            v->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      },
      0644);
}

void write_service_json(std::string_view runtime_dir) {
  write_service_json_at(service_json_path(), runtime_dir);
}

}  // namespace zyv::service
