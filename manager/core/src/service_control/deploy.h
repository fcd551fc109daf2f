// Install, replacement and removal of the background service from the service files that ship
// beside the desktop program (zyvnet, zyvnet_install.sh, version.txt).
//
// The context's operation mutex serialises install, replacement and removal: they share the
// deployed folder and the elevated runner's fixed files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service_control/context.h"
#include "zyv/error.h"

namespace zyv::service {

// machine_dir()/swap.sh, the start-up replacement script.
std::filesystem::path startup_swap_script_path();

// An "error" event for names ending in "_fail", else a "service" event (in the context's event
// log, when it has one), and always the line "<name> <fields>" in install.log. The fields keep
// the order in which they were added.
void service_install_event(const ControlContext& ctx, std::string_view name,
                           const nlohmann::ordered_json& fields);

// Copies the service files into the deployed folder, registers the service through the
// install script (with full rights when `elevate`) and waits until the registry shows it
// running the carried version.
Result<std::string> service_install(ControlContext& ctx, const std::filesystem::path& runtime_dir,
                                    bool elevate);

// Replaces the deployed service through one elevated script and waits for service.json to
// show the carried version and the deployed program.
Result<std::string> service_swap_files(ControlContext& ctx,
                                       const std::filesystem::path& runtime_dir);

// After a manager update: starts an unelevated replacement script and returns at once, or
// falls back to an unelevated install. Absent when nothing needs an upgrade.
std::optional<std::string> service_swap_at_start(ControlContext& ctx,
                                                 const std::filesystem::path& runtime_dir);

// Stops and deletes the service with full rights and waits until it is gone.
Result<std::string> service_uninstall(ControlContext& ctx);

}  // namespace zyv::service
