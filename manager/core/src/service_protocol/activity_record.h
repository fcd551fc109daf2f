// service_activity.json in the state folder: what the service is doing, for the desktop
// window. The service's cycles write it, and so does the window's take-over, with the same
// writer; the window reads it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"
#include "zyv/error.h"

namespace zyv::service {

// Local time as RFC 3339 with whole seconds and a numeric offset.
std::string activity_time_text();

// The record's text: {"at","detail","phase"} with "at" the time now.
std::string activity_record_text(std::string_view phase, std::string_view detail);

// The one writer of service_activity.json. Under the file's lock `change` gets the record's
// text as it is now (absent when missing or unreadable) and gives the text to write, or nothing
// to leave it.
Result<void> change_service_activity(
    const std::filesystem::path& state_dir,
    const std::function<std::optional<std::string>(const std::optional<std::string>& now)>& change);

// Writes service_activity.json {"at","detail","phase"}; a detail announcing a downloaded
// manager ("已下好") that is not newer than this build is not written but noted in service.log.
// Failures are recorded and swallowed.
void write_service_activity(const store::Store& store, std::string_view phase,
                            std::string_view detail);

}  // namespace zyv::service
