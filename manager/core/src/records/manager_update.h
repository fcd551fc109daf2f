// The manager's self-update as its callers keep it: the download's status and the staged
// update that is ready to apply. Field order is the order in which the bridge sends them.
#pragma once

#include <optional>
#include <string>

#include "records/records.h"

namespace zyv::records {

struct ManagerUpdateStatus {
  bool running = false;  // a download has begun its transfer (stays true afterwards)
  std::string version;   // the version being downloaded
  std::string state;     // "", "downloading", "done" or "failed"
  std::optional<InstallProgress> progress;  // at "done": the engine's last progress
  bool ready = false;                       // true at "done"
  std::string message;                      // the failure or refusal text

  bool operator==(const ManagerUpdateStatus&) const = default;
};

struct ManagerUpdatePlan {
  std::string version;
  std::string stage_dir;  // the staging folder's display text
  std::string exe_dir;    // the folder of the new manager program (the staging folder)
  std::optional<std::string> notes;

  bool operator==(const ManagerUpdatePlan&) const = default;
};

}  // namespace zyv::records
