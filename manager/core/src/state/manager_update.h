// The manager's self-update records under the names the core state's users know them by.
#pragma once

#include "records/manager_update.h"

namespace zyv::state {

using records::ManagerUpdatePlan;
using records::ManagerUpdateStatus;

}  // namespace zyv::state
