// The core handle's install and manager-update contexts: its state's job record, settings and
// manager update behind the state's lock, its download state and its event log.
#pragma once

#include "install/context.h"
#include "selfupdate/context.h"
#include "state/core_state.h"

namespace zyv::api {

// A copy held by a job's thread keeps the handle alive.
install::InstallContext core_install_context(const state::CoreHandlePtr& core,
                                             install::InstallConfig config = {});

// The same for the manager's download and start; a copy held by the download's thread keeps
// the handle alive.
selfupdate::ManagerUpdateContext core_manager_update_context(const state::CoreHandlePtr& core,
                                                             install::FileSetConfig files = {});

}  // namespace zyv::api
