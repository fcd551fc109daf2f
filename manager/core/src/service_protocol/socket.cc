/*
 * Locates the service's socket and picks single string members out of its JSON messages. Input of
 * an unexpected shape gives an empty result instead of an error.
 */
#include "service_protocol/socket.h"

#include "util/json_io.h"
#include "zyv/platform/paths.h"

namespace zyv::service {

std::filesystem::path pipe_path() { return platform::machine_dir() / "run" / "zyvnet.sock"; }

std::string request_command(const nlohmann::json& request) {
  if (!request.is_object()) return {};
  auto it = request.find("cmd");
  // The type test comes first because `get<std::string>` throws on a non-string, such as
  // `{"cmd":1}`.
  if (it == request.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> status_reply_runtime(std::string_view reply_line) {
  auto reply = util::parse_sorted_json_strict(reply_line);
  if (!reply || !reply->is_object()) return std::nullopt;
  auto it = reply->find("runtime");
  if (it == reply->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace zyv::service
