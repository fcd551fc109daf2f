// The service's local socket as both sides know it: where it is, the service's name in the
// registry and in replies, the request lines the window sends and what it reads from the
// replies. One JSON request per line, one JSON reply per line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zyv::service {

inline constexpr const char* kServiceName = "ZyvNet";
// The one line (without its line feed) a client gets instead of service when every connection
// place is taken.
inline constexpr std::string_view kPipeBusyReply = R"({"ok":false,"err":"pipe_busy"})";

// The request lines (without their line feeds): a wake-up for the updater, and the service's
// state with the data root it has open.
inline constexpr std::string_view kTickRequest = R"({"cmd":"tick"})";
inline constexpr std::string_view kStatusRequest = R"({"cmd":"status"})";

// machine_dir()/run/zyvnet.sock.
std::filesystem::path pipe_path();

// The command a request names: its "cmd" string; "" when there is none (a request that is
// not an object, or was not JSON and reached here as null).
std::string request_command(const nlohmann::json& request);

// The data root a "status" reply line names ("runtime"); absent when the line is not a JSON
// object or names none.
std::optional<std::string> status_reply_runtime(std::string_view reply_line);

}  // namespace zyv::service
