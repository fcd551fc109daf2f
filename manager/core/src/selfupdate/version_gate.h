// The manager's own version against the catalogue: whether the catalogue names a newer
// manager, the lowest manager version it demands, and the gate that refuses installs while
// the running manager is older than that.
#pragma once

#include <optional>
#include <string>

#include "catalogue/catalogue.h"

namespace zyv::selfupdate {

// The lowest version a catalogue can demand.
inline constexpr const char* kLowestManagerVersion = "1.0.0";

// The catalogue's "manager"."version" when it is a non-empty text whose version triple is
// strictly higher than the running manager's; absent otherwise (also without a catalogue).
std::optional<std::string> manifest_manager_version(
    const std::optional<catalogue::Catalogue>& catalogue);

// The catalogue's "min_manager_version" when it is a non-empty text above "1.0.0", else
// "1.0.0".
std::string required_manager_version(const std::optional<catalogue::Catalogue>& catalogue);

// Absent while the running manager is not below the catalogue's minimum (and always without a
// catalogue); otherwise the refusal text, which after a failed manager update points the user
// to the website instead of the update button.
std::optional<std::string> manager_version_gate(
    const std::optional<catalogue::Catalogue>& catalogue, bool last_update_failed);

}  // namespace zyv::selfupdate
