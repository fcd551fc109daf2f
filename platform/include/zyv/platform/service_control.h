// The service side of the service manager: the Linux form of the service dispatcher, the
// control handler registration and the status reports.
//
// A process counts as started by the service manager when NOTIFY_SOCKET or INVOCATION_ID is
// set (systemd and the machine's service registry set both). Controls arrive as signals, read
// from a signalfd on the dispatcher's thread: SIGTERM and SIGINT are Stop, SIGPWR Shutdown,
// SIGUSR1 Interrogate, SIGHUP a parameter change. Status reports go to NOTIFY_SOCKET by hand
// (a path, or "@" for an abstract address): RUNNING sends "READY=1" and "MAINPID=", STOPPED
// "STOPPING=1".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zyv/error.h"

namespace zyv::platform::service {

// Control codes as the service's handler sees them.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlParamChange = 6;

// Handler answers.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;

// Status fields as reported.
inline constexpr std::uint32_t kOwnProcess = 0x10;
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kAcceptStopShutdown = 0x5;

struct ServiceStatus {
  std::uint32_t service_type = kOwnProcess;
  std::uint32_t current_state = kStateStopped;
  std::uint32_t controls_accepted = kAcceptStopShutdown;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
};

// NOTIFY_SOCKET or INVOCATION_ID is set.
bool started_by_service_manager();

// The control a signal stands for; absent for other signals.
std::optional<std::uint32_t> control_for_signal(int signo);

// Blocks the control signals in the calling thread, so that threads started afterwards inherit
// the mask and the signals wait for the dispatcher's signalfd. Call before any thread starts.
void block_control_signals();

using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;
using ServiceMain = std::function<void()>;

// Runs `service_main` on a thread of its own and answers controls on the calling thread until
// it returns. Fails at once, before anything runs, when the process was not started by the
// service manager, or when the signalfd or the thread cannot be made.
Result<void> run_dispatcher(std::string_view service_name, ServiceMain service_main);

// From inside service_main: the handler for controls of this service. Fails when no dispatcher
// of that name runs.
Result<void> register_control_handler(std::string_view service_name, ControlHandler handler);

// Reports a status to the service manager (nothing to send when NOTIFY_SOCKET is unset).
Result<void> set_status(const ServiceStatus& status);

// Sends one notification datagram to the socket named like NOTIFY_SOCKET.
Result<void> notify(std::string_view socket_name, std::string_view text);

}  // namespace zyv::platform::service
