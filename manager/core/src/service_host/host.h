// The service's host: the runtime folder, start-up of store, logs and the updater thread, and
// the local socket server on an Asio runtime of two "zyvnet" threads until the stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "service_host/context.h"
#include "service_host/pipe_server.h"
#include "store/store.h"
#include "zyv/error.h"

namespace zyv::service {

inline constexpr const char* kServiceApp = "zyvnet";
inline constexpr const char* kServiceVersion = "1.0.37";
inline constexpr const char* kUpdateThreadName = "zyvnet-update";
inline constexpr const char* kRuntimeThreadName = "zyvnet";

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The body of the thread "zyvnet-update", given its own copy of the Store and the host's context.
using UpdateBody =
    std::function<void(store::Store store, StopFlag stop_flag, ServiceContextPtr context)>;

// Waits in one-second steps until the stop flag is set (the updater's stand-in).
void wait_for_stop(store::Store store, StopFlag stop_flag, ServiceContextPtr context);

struct HostOptions {
  UpdateBody update_body = wait_for_stop;
  PipeConfig pipe;
  // What the host hands to its updater and its socket; empty: a context of the real services.
  ServiceContextPtr context;
  // How long the host's end waits for the updater thread after the stop: inside the registry's
  // 10 s before SIGKILL and the unit's TimeoutStopSec. A thread still busy then (an unpack, a
  // catalogue request) is left to end with the process, as after a kill.
  std::chrono::milliseconds update_stop_wait{8000};
};

// service.json's "runtime_dir" when it is a string with a non-blank character (as stored),
// else ZYV_RUNTIME when set, valid and not blank (as set), else the machine folder.
std::filesystem::path service_runtime_dir();

// Opens the store on the runtime folder, sets up logging, starts the updater thread and serves
// the socket until the stop flag is set; then sets the flag (should the socket server have
// ended first) and waits for the updater thread up to `update_stop_wait`. A socket server that
// ended by throwing is a failure ("管道服务异常结束" with its reason), written to
// service_boot.log as well.
Result<void> run_host(StopFlag stop_flag, const HostOptions& options = {});

// Stop and Shutdown set the flag (0); Interrogate answers 0; everything else 120.
std::uint32_t service_control_handler(std::uint32_t control, std::atomic<bool>& stop_flag);

// The console banner line (without its line break).
std::string console_banner(const std::filesystem::path& runtime);

// The program's entry points.
Result<void> run_console(const HostOptions& options = {});
Result<void> start_service_dispatcher(const HostOptions& options = {});
void service_main(const HostOptions& options);
int service_program_main(int argc, char** argv);
int service_program_main(int argc, char** argv, const HostOptions& options);

}  // namespace zyv::service
