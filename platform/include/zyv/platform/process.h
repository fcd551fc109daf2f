// Child processes: the one way the system starts another program.
//
// No shell is ever involved: the program gets exactly the argument vector it is given, so no
// outside text can change what runs. Standard input is the null device unless the caller asks
// for something else (a tool that wants a password must fail, not wait), every descriptor the
// parent holds is closed in the child, and the descriptors the layer opens are close-on-exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zyv/error.h"

namespace zyv::platform {

// Where a child's standard input comes from.
struct StdinSpec {
  enum class Kind { null_device, inherit, file };
  Kind kind = Kind::null_device;
  std::filesystem::path path;  // for Kind::file

  static StdinSpec null_device() { return {}; }
  static StdinSpec inherit() { return {Kind::inherit, {}}; }
  static StdinSpec from_file(std::filesystem::path p) { return {Kind::file, std::move(p)}; }
};

// Where a child's standard output or standard error goes.
struct OutputSpec {
  enum class Kind {
    null_device,  // discarded
    inherit,      // the parent's own stream
    capture,      // a pipe; the text is collected by Child::wait
    file,         // a file, created anew (or appended to)
    to_stdout,    // standard error only: the same place as standard output
  };
  Kind kind = Kind::null_device;
  std::filesystem::path path;  // for Kind::file
  bool append = false;         // for Kind::file

  static OutputSpec null_device() { return {}; }
  static OutputSpec inherit() { return {Kind::inherit, {}, false}; }
  static OutputSpec capture() { return {Kind::capture, {}, false}; }
  static OutputSpec to_file(std::filesystem::path p, bool append = false) {
    return {Kind::file, std::move(p), append};
  }
  static OutputSpec to_stdout() { return {Kind::to_stdout, {}, false}; }
};

struct SpawnOptions {
  // A path, or a bare name looked up in the PATH the child will see (see find_program).
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Variables set in the child on top of this process's environment (a name given here
  // replaces the inherited value).
  std::vector<std::pair<std::string, std::string>> env_set;
  // Inherited variables the child must not see.
  std::vector<std::string> env_unset;
  // Working folder of the child; this process's own when absent.
  std::optional<std::filesystem::path> cwd;
  StdinSpec stdin_spec;
  OutputSpec stdout_spec;
  OutputSpec stderr_spec;
  // Collected output beyond this many bytes per stream is read and dropped, so a chatty
  // child can neither block on a full pipe nor exhaust memory.
  std::size_t capture_limit = 16u << 20;
  // Starts the child in a new session (own process group, no controlling terminal), so it
  // survives this process and signals aimed at this process's group do not reach it.
  bool new_session = false;
};

// How a child ended.
struct ExitStatus {
  int exit_code = -1;   // the code passed to exit(), or -1 when a signal ended it
  int term_signal = 0;  // the signal that ended it, 0 when it exited

  bool exited() const { return term_signal == 0; }
  bool success() const { return term_signal == 0 && exit_code == 0; }
  // One number as shells give it: the exit code, or 128 + the signal.
  int code() const { return term_signal == 0 ? exit_code : 128 + term_signal; }
};

// A started child. Move-only. Destroying a Child that has not been waited for neither kills
// nor blocks: the child is reaped in the background when it ends (see detach).
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // Waits until the child ends, collecting captured output meanwhile. With a timeout, returns
  // absent when the child is still running after it (the child is left running; call kill and
  // wait again). Without a timeout, waits as long as it takes.
  std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Non-blocking check; the exit status once the child has ended.
  std::optional<ExitStatus> try_wait();

  // Sends SIGKILL (to the child's whole group when it leads one). False when the child has
  // already been reaped or the signal could not be sent.
  bool kill();
  // Sends SIGTERM, the polite request to stop.
  bool terminate();

  // Output collected so far by wait (Kind::capture only).
  const std::string& stdout_text() const { return out_; }
  const std::string& stderr_text() const { return err_; }
  std::string take_stdout() { return std::exchange(out_, {}); }
  std::string take_stderr() { return std::exchange(err_, {}); }

  // Gives up the child: it keeps running, is reaped by a background thread when it ends, and
  // this object becomes empty. Captured pipes are closed (a child writing to them gets
  // EPIPE), so detach children whose output goes to a file or the null device.
  void detach();

 private:
  friend Result<Child> spawn(const SpawnOptions& options, int* os_error);
  void pump(int timeout_ms);
  void close_pipes();
  std::optional<ExitStatus> reap(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::size_t limit_ = 0;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
  std::string out_;
  std::string err_;
};

// Starts a program. Fails (with the system's reason as the cause) when the program cannot be
// found or started, a working folder or redirection file cannot be opened.
Result<Child> spawn(const SpawnOptions& options);
// The same; on failure `*os_error` is the system's error number (EACCES for a program path
// that names a folder or a file without execute permission, ENOENT for one that is missing).
Result<Child> spawn(const SpawnOptions& options, int* os_error);

// The result of run.
struct RunResult {
  ExitStatus status;
  bool timed_out = false;  // the child was killed because it outlived the timeout
  std::string out;
  std::string err;
};

// Starts a program, waits for it (killing it after `timeout` when given) and returns its exit
// status and the output of the streams the options capture.
Result<RunResult> run(SpawnOptions options,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Resolves a program name as spawn does: a name containing "/" is taken as a path; a bare
// name is looked up in the folders of `path_var` (this process's PATH when absent). Absent
// when no executable regular file is found.
std::optional<std::filesystem::path> find_program(
    const std::string& name, const std::optional<std::string>& path_var = std::nullopt);

// True when the process with this id exists (it may belong to another user).
bool process_alive(pid_t pid);

}  // namespace zyv::platform
