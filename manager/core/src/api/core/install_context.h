// The core handle's install context: its state's job record and settings behind the state's
// lock, its download state and its event log.
#pragma once

#include "install/context.h"
#include "state/core_state.h"

namespace zyv::api {

// A copy held by a job's thread keeps the handle alive.
install::InstallContext core_install_context(const state::CoreHandlePtr& core,
                                             install::InstallConfig config = {});

}  // namespace zyv::api
