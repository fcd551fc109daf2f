// The machine's service registry: the Linux stand-in for the Service Control Manager.
//
// Each installed service is a record "<name>.json" in machine_dir()/scm/ with the members
// "name", "exe", "args" (array of texts), "user" and "restart" ("on-failure" or "no"), and,
// while it runs, "<name>.pid" (the service's process id, then its kernel start time) written
// once the service has announced "READY=1" on the registry's notify socket. Service names are
// compared without regard to ASCII letter case. A service counts as running when that process
// lives and is still the recorded program (/proc/<pid>/exe).
//
// A started service is watched by a supervisor process (the registry's command line run in its
// "supervise" mode), which is the service's parent, writes and removes the pid file and, with
// "restart" set to "on-failure", starts the service again when it dies without being stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zyv/error.h"

namespace zyv::platform::scm {

inline constexpr std::string_view kRestartOnFailure = "on-failure";
inline constexpr std::string_view kRestartNo = "no";

struct ServiceRecord {
  std::string name;               // as given at creation
  std::string exe;                // absolute path of the program
  std::vector<std::string> args;  // arguments after the program name
  std::string user;               // the account the service runs as
  std::string restart = std::string(kRestartNo);
  // Installed as a systemd unit (the lower-case name with ".service"): where systemd runs,
  // start, stop and query go to that unit, and removal disables it.
  bool systemd = false;
};

// The state numbers the command line prints ("STATE : 4 RUNNING").
enum class ServiceState { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };

struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  pid_t pid = 0;  // 0 unless running
};

// Whether systemd runs this machine (/run/systemd/system is a folder).
bool systemd_running();

// machine_dir()/scm.
std::filesystem::path registry_dir();
// The record file of an installed service (its file name as created); absent when none.
std::optional<std::filesystem::path> record_path(std::string_view name);

// Reads a record; absent when the service is not installed or its record does not read.
std::optional<ServiceRecord> read_service(std::string_view name);
// Every readable record, in file-name order.
std::vector<ServiceRecord> list_services();
// Running or stopped, from the pid file and /proc.
ServiceStatus query_service(std::string_view name);
ServiceStatus query_service(const ServiceRecord& record);

// The texts the command line prints for "query" and "qc": "KEY : value" lines, one per line.
std::string query_text(const ServiceRecord& record, const ServiceStatus& status);
std::string config_text(const ServiceRecord& record);

// The account that asked for an install: under pkexec or sudo the invoking user, else the
// effective user. Empty when it cannot be named.
std::string invoking_user();

// Installs a service; fails when one of that name (in any letter case) exists or the program
// is not an absolute path. An empty user means invoking_user().
Result<void> create_service(ServiceRecord record);
// Removes a stopped service's record. Fails when it is running or not installed.
Result<void> delete_service(std::string_view name);
// Sets "restart" ("on-failure" or "no").
Result<void> set_restart_policy(std::string_view name, std::string_view policy);

struct StartOptions {
  // The supervisor program (the registry's command line); empty: "zyvsc" beside the running
  // program, else on PATH.
  std::filesystem::path supervisor;
  // How long the service has to announce READY=1.
  std::chrono::milliseconds ready_timeout{30000};
};

// Starts the service through a new supervisor and waits until it is running. A running
// service is an error, as is a service that ends or stays silent before READY=1, and a record
// that breaks the ownership rule (owned by someone other than its user or root, or writable by
// others). The supervisor runs as the record's user: started by root, it is handed to that
// user first. A systemd service is started through its unit.
Result<void> start_service(std::string_view name, const StartOptions& options = {});

struct BootResult {
  std::string name;
  Result<void> result;  // success also for a service that was running already
};
// The machine's start-up ("zyvsc boot"): starts every recorded service that is not running,
// each as its own user under start_service's rules. Services systemd brings back are left to
// it; run by an ordinary user, only that user's services are started.
std::vector<BootResult> start_recorded_services(const StartOptions& options = {});

struct StopOptions {
  std::chrono::milliseconds kill_after{10000};  // SIGTERM first, SIGKILL after this
};

// Stops a running service (no restart follows) and waits until it has ended.
Result<void> stop_service(std::string_view name, const StopOptions& options = {});

struct SuperviseOptions {
  std::chrono::milliseconds restart_delay{1000};
  int max_restarts = 5;  // within restart_window, then give up
  std::chrono::seconds restart_window{60};
};

// The supervisor's body (the command line's "supervise NAME"): switches nothing itself, runs
// the service as the recorded user until it ends for good. The exit code for the supervisor.
int supervise(std::string_view name, const SuperviseOptions& options = {});

// The command line's "run-as USER PROGRAM ARGS...": takes on the user's uid, gid and groups
// and replaces the process with the program. Returns only on failure.
Error exec_as_user(const std::string& user, const std::string& program,
                   const std::vector<std::string>& args);

}  // namespace zyv::platform::scm
