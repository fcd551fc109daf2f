// pending.json in <root>/updates: the manager update the service staged, waiting for the user
// to switch to it. The service's cycle stages the marker; the cycle and the window both remove
// it (a bad one; the one a take-over acts on); the window reads it for its notice.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"
#include "util/files.h"
#include "zyv/error.h"

namespace zyv::service {

struct PendingUpdate {
  std::string version;
  std::string stage_dir;
};

std::filesystem::path pending_update_path(const store::Store& store);

// The marker's text: {"at","stage_dir","version"} with "at" the time now.
std::string pending_marker_text(std::string_view version, std::string_view stage_dir);

// The marker's "version" and "stage_dir" texts (empty when missing); absent for a text that
// is not JSON.
std::optional<PendingUpdate> pending_marker_fields(const std::string& text);

// The one reader: the staged update, when the marker names a version newer than this build
// and a staging folder in which `find_exe` finds the manager program. A bad marker is deleted
// with its reason in manager.log; one that is not JSON is left alone.
std::optional<PendingUpdate> read_pending_update(
    const store::Store& store,
    const std::function<std::optional<std::string>(const std::filesystem::path&)>& find_exe);

// The one writer of pending.json. Under the file's lock `change` gets the marker as it is now
// and says what becomes of it.
Result<void> change_pending_update(
    const store::Store& store,
    const std::function<util::FileChange(const std::optional<std::string>& now)>& change);

}  // namespace zyv::service
