// The runtime-environment job: every known runtime dependency that is not in place, installed
// one after the other and recorded in the settings, on a thread of its own (or the service's
// update thread).
#pragma once

#include <functional>
#include <string_view>

#include "install/context.h"
#include "install/records.h"

namespace zyv::install {

// What runs once the job has ended (the core API passes its self-check starter, which it
// calls with the reason "deps_end"; the service passes nothing).
using JobEndHook = std::function<void(std::string_view reason)>;

// Installs the pending dependencies and answers the outcome; does not store it.
InstallOutcome install_deps(InstallContext& ctx);

// install_deps, then in one locked step the job flag cleared and the outcome stored (a
// success marks the progress "done"), then `on_end` with "deps_end". The flag is cleared also
// when the run ends by an exception.
void run_deps_job(InstallContext& ctx, const JobEndHook& on_end = {});

// The thread body: owns its copies of the context and the hook.
void deps_job_thread(InstallContext ctx, JobEndHook on_end);

// Refuses (false) while a job runs or no catalogue is cached; otherwise marks the job as
// running and starts deps_job_thread, unnamed and detached.
bool start_deps_job(InstallContext ctx, JobEndHook on_end = {});

}  // namespace zyv::install
