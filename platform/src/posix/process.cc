/*
 * Starts child processes with posix_spawn, captures their output through pipes and collects their
 * exit status. spawn resolves the program, turns the options into file actions, attributes,
 * environment and arguments, and hands the pid, process descriptor and pipe read ends to a Child.
 * Child::wait alternates reap and pump, so the pipes are emptied while the child runs and it does
 * not stall on a full one. Once collected, the status is cached, because the kernel gives it out
 * once. A Child dropped earlier leaves the collecting to a detached thread. run joins these steps
 * into one call with a timeout.
 */
#include "zyv/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "zyv/platform/fs.h"

extern char** environ;

namespace zyv::platform {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Resetting the variable to -1 makes a second close do nothing and lets callers test for an open
// descriptor with >= 0.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves a descriptor above the standard three, so that a dup2 onto 0, 1 or 2 in the child
// never meets a descriptor that is already in place (and would keep its close-on-exec flag).
int lift(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Takes the lowest free number from 3 up, and the copy is close-on-exec as well.
  int hi = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return hi;
}

// Returns -1 where the headers or the kernel lack the call. Child then polls at short intervals
// and signals by pid.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// An exit with 3 sets exit_code to 3; a death by SIGKILL sets term_signal to 9 and leaves
// exit_code alone.
ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exit_code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.term_signal = WTERMSIG(raw);
  }
  return s;
}

// Reaps a child we no longer watch, so it does not linger as a zombie.
void reap_in_background(pid_t pid) {
  // Detached: the child is nobody's any more; the thread only waits for its end and holds
  // nothing else.
  std::thread([pid] {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The child's environment: ours, minus the removed names, with the set ones replaced.
std::vector<std::string> child_environment(const SpawnOptions& o) {
  auto name_of = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  auto overridden = [&](std::string_view name) {
    for (const auto& [k, v] : o.env_set)
      if (k == name) return true;
    for (const auto& k : o.env_unset)
      if (k == name) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (!overridden(name_of(kv))) env.emplace_back(kv);
  }
  // Added after the filter, so a name that is both unset and set ends up set.
  for (const auto& [k, v] : o.env_set) env.push_back(k + "=" + v);
  return env;
}

// The PATH to search for the program, as the child's options define it. An unset PATH gives an
// empty string, which makes find_program find nothing by bare name; nullopt lets it use our own
// PATH.
std::optional<std::string> child_path_var(const SpawnOptions& o) {
  for (auto it = o.env_set.rbegin(); it != o.env_set.rend(); ++it)
    if (it->first == "PATH") return it->second;
  for (const auto& k : o.env_unset)
    if (k == "PATH") return std::string();
  return std::nullopt;
}

// Ties init to destroy, so the early returns in spawn release the actions too.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class Attrs {
 public:
  Attrs() { ::posix_spawnattr_init(&a_); }
  ~Attrs() { ::posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// Descriptors opened for one spawn; closed in the parent once the child has its copies.
struct Fds {
  std::vector<int> fds;
  // The parent must give up its copies of the pipes' write ends; while it held one, reading would
  // not reach end of file even after the child had ended.
  ~Fds() {
    for (int& f : fds) close_fd(f);
  }
};

}  // namespace

// A name with a slash is tested as a path, without a search. Any other name is looked for in the
// absolute folders of path_var, else of PATH, else of the built-in list, and the first executable
// match wins.
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::optional<std::string>& path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::string path;
  if (path_var) {
    path = *path_var;
  } else if (const char* p = ::getenv("PATH")) {
    path = p;
  } else {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  std::size_t start = 0;
  // The <= allows one last round for an empty tail: "/a:" has size 3 and start reaches 3, while
  // "/a" moves start to 3, past its size of 2.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty PATH element means the working folder; we do not honour it, so a program
    // dropped into whatever folder we happen to run in is never picked up by name.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path cand = std::filesystem::path(dir) / name;
      if (is_executable_file(cand)) return cand;
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 sends nothing and only checks. EPERM means the process exists but belongs to someone
  // else; an ended child not yet collected also counts as alive.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Result<Child> spawn(const SpawnOptions& o) { return spawn(o, nullptr); }

// os_error may be null and is written only on failure.
Result<Child> spawn(const SpawnOptions& o, int* os_error) {
  int last_errno = 0;
  auto failed = [&](const std::string& why) {
    if (os_error) *os_error = last_errno;
    return fail(fmt::format("启动 {} 失败", o.program), {why});
  };
  auto exe = find_program(o.program, child_path_var(o));
  if (!exe) {
    last_errno = ENOENT;
    if (o.program.find('/') != std::string::npos) {
      // What exec would have said about this path.
      struct stat st {};
      if (::stat(o.program.c_str(), &st) != 0) {
        last_errno = errno;
      } else if (!S_ISREG(st.st_mode)) {
        last_errno = EACCES;
      } else if (::access(o.program.c_str(), X_OK) != 0) {
        last_errno = errno;
      }
    }
    return failed(errno_text(last_errno));
  }

  Fds opened;
  FileActions fa;
  int out_r = -1, err_r = -1;
  // Registers the descriptors that only the child needs. Pipe read ends stay out, because they
  // outlive this call in the Child.
  auto keep = [&](int fd) {
    opened.fds.push_back(fd);
    return fd;
  };
  auto open_file = [&](const std::filesystem::path& p, int flags) -> int {
    // The mode matters only when O_CREAT makes the file, and the umask still reduces it.
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
      last_errno = errno;
      return -1;
    }
    return keep(lift(fd));
  };

  switch (o.stdin_spec.kind) {
    case StdinSpec::Kind::null_device:
      ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
      break;
    // Without an action the child shares our descriptor 0; the closing of descriptors further down
    // starts at 3.
    case StdinSpec::Kind::inherit:
      break;
    case StdinSpec::Kind::file: {
      int fd = open_file(o.stdin_spec.path, O_RDONLY);
      if (fd < 0)
        return failed(fmt::format("{}: {}", o.stdin_spec.path.string(), errno_text(errno)));
      ::posix_spawn_file_actions_adddup2(fa.get(), fd, 0);
      break;
    }
  }

  // Adds the actions that put an output on descriptor target. read_end is set only for a capture;
  // nullopt means success.
  auto route = [&](const OutputSpec& spec, int target, int& read_end) -> std::optional<Error> {
    switch (spec.kind) {
      case OutputSpec::Kind::null_device:
        ::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", O_WRONLY, 0);
        return std::nullopt;
      case OutputSpec::Kind::inherit:
        return std::nullopt;
      case OutputSpec::Kind::to_stdout:
        // The child performs the actions in order and stdout is routed first, so descriptor 1 is
        // already in its final place, as with "2>&1".
        if (target == 2) ::posix_spawn_file_actions_adddup2(fa.get(), 1, 2);
        return std::nullopt;
      case OutputSpec::Kind::capture: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return Error("pipe", {errno_text(errno)});
        read_end = lift(p[0]);
        int w = keep(lift(p[1]));
        ::fcntl(read_end, F_SETFL, O_NONBLOCK);
        ::posix_spawn_file_actions_adddup2(fa.get(), w, target);
        return std::nullopt;
      }
      case OutputSpec::Kind::file: {
        int flags = O_WRONLY | O_CREAT | (spec.append ? O_APPEND : O_TRUNC);
        int fd = open_file(spec.path, flags);
        if (fd < 0) return Error(fmt::format("{}: {}", spec.path.string(), errno_text(errno)));
        ::posix_spawn_file_actions_adddup2(fa.get(), fd, target);
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  // The read ends belong to no guard until a Child takes them, so failures from here on must close
  // them by hand.
  auto drop_pipes = [&] {
    close_fd(out_r);
    close_fd(err_r);
  };
  if (auto e = route(o.stdout_spec, 1, out_r)) {
    drop_pipes();
    return failed(e->full());
  }
  if (auto e = route(o.stderr_spec, 2, err_r)) {
    drop_pipes();
    return failed(e->full());
  }
  // Whatever the parent holds open without close-on-exec stays out of the child.
  ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  // Affects only the child. Input and output files were opened above by the parent, so their
  // relative paths start from our working folder, not from cwd.
  if (o.cwd) ::posix_spawn_file_actions_addchdir_np(fa.get(), o.cwd->c_str());

  Attrs attrs;
  // Without these flags the signal mask and default set given below would be ignored. The empty
  // mask keeps signals blocked in the calling thread from staying blocked in the child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session also makes the child leader of its own process group, which is what lets
  // send_signal address the whole group by -pid.
  if (o.new_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(attrs.get(), flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(attrs.get(), &none);
  // Signals this process ignores (SIGPIPE, typically) must not stay ignored in the child.
  ::posix_spawnattr_setsigdefault(attrs.get(), &all);

  std::vector<std::string> env = child_environment(o);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  // These pointers lead into the strings of env, which must stay unchanged until posix_spawn
  // returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string exe_s = exe->string();
  std::vector<std::string> argv_s;
  argv_s.reserve(o.args.size() + 1);
  // The child sees the name as it was asked for in argv[0], while the resolved path is what gets
  // executed.
  argv_s.push_back(o.program);
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe_s.c_str(), fa.get(), attrs.get(), argv.data(), envp.data());
  if (rc != 0) {
    drop_pipes();
    // posix_spawn returns its error instead of setting errno.
    last_errno = rc;
    // ENOENT can come from the change of folder as well as from the program, so a missing cwd is
    // named in the message.
    if (rc == ENOENT && o.cwd && !std::filesystem::is_directory(*o.cwd))
      return failed(fmt::format("{}: {}", o.cwd->string(), errno_text(rc)));
    return failed(errno_text(rc));
  }

  Child c;
  c.pid_ = pid;
  c.pidfd_ = pidfd_open(pid);
  c.out_fd_ = out_r;
  c.err_fd_ = err_r;
  c.limit_ = o.capture_limit;
  c.own_group_ = o.new_session;
  return c;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// A child already held here is detached first, so it still gets collected. The -1 values left in
// other keep its destructor from closing or collecting what now belongs to this object.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (valid()) detach();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    limit_ = other.limit_;
    own_group_ = other.own_group_;
    status_ = std::exchange(other.status_, std::nullopt);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() {
  if (valid()) detach();
}

void Child::close_pipes() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// Does not end the child, which runs on. With the read ends closed, its later writes to a captured
// pipe fail with SIGPIPE or EPIPE unless another process holds a read end.
void Child::detach() {
  close_pipes();
  if (pid_ > 0 && !status_) reap_in_background(pid_);
  close_fd(pidfd_);
  pid_ = -1;
  status_.reset();
}

// Collects the exit status once and answers from status_ afterwards, since the pid may be reused
// after a successful waitpid. Without block, nullopt means the child is still running. A failed
// waitpid stores an empty status, which also ends the loop in wait.
std::optional<ExitStatus> Child::reap(bool block) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode(raw);
    close_fd(pidfd_);
  } else if (r < 0) {
    // Reaped elsewhere (or never ours): nothing more to learn.
    status_ = ExitStatus{};
    close_fd(pidfd_);
  }
  return status_;
}

// Reads whatever the captured pipes hold now; closes a pipe at end of file.
void Child::pump(int timeout_ms) {
  pollfd fds[3];
  int n = 0;
  int out_i = -1, err_i = -1, pid_i = -1;
  if (out_fd_ >= 0) {
    out_i = n;
    fds[n++] = {out_fd_, POLLIN, 0};
  }
  if (err_fd_ >= 0) {
    err_i = n;
    fds[n++] = {err_fd_, POLLIN, 0};
  }
  // The process descriptor becomes readable when the child ends, so poll wakes at once instead of
  // sleeping out its timeout.
  if (pidfd_ >= 0 && !status_) {
    pid_i = n;
    fds[n++] = {pidfd_, POLLIN, 0};
  }
  // Sleeping here keeps the loop in wait from spinning when there is nothing to poll.
  if (n == 0) {
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  int r = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
  if (r <= 0) return;
  (void)pid_i;
  // Reads until the pipe is empty, which relies on the O_NONBLOCK set in route; a blocking read
  // would hang there.
  auto drain = [&](int& fd, std::string& into) {
    char buf[65536];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        // Bytes over the limit are still read but dropped, so the child can go on writing. With a
        // limit of 10, 8 bytes held and 5 read, room is 2 and 3 bytes are lost.
        std::size_t room = into.size() < limit_ ? limit_ - into.size() : 0;
        into.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
        continue;
      }
      if (got == 0)
        close_fd(fd);
      else if (errno == EINTR)
        continue;
      else if (errno != EAGAIN && errno != EWOULDBLOCK)
        close_fd(fd);
      return;
    }
  };
  // A closed write end may show as POLLHUP without POLLIN; the read must still happen, as its 0 is
  // what closes our end.
  if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) drain(out_fd_, out_);
  if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) drain(err_fd_, err_);
}

// Returns nullopt on timeout or when no child is held. After a timeout the child is still running
// and the output so far is kept, so wait can be called again.
std::optional<ExitStatus> Child::wait(std::optional<std::chrono::milliseconds> timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = timeout ? clock::now() + *timeout : clock::time_point::max();
  while (!reap(false)) {
    if (pid_ <= 0) return std::nullopt;
    int slice;
    if (timeout) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return std::nullopt;
      // The cap of one second makes reap run again regularly, even when no descriptor wakes the
      // poll.
      slice = static_cast<int>(std::min<long long>(left, 1000));
    } else {
      slice = 1000;
    }
    // Without a process descriptor the end of the child cannot be polled for; look often.
    if (pidfd_ < 0) slice = std::min(slice, 10);
    pump(slice);
  }
  // Everything the child wrote before it ended is in the pipes now. A grandchild may still
  // hold the write ends, so take what is there and stop rather than wait for end of file.
  for (int i = 0; i < 64 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) {
    std::size_t before = out_.size() + err_.size();
    pump(0);
    // No growth means the pipes are empty or the limits are reached. The bound on the rounds stops
    // a grandchild that keeps writing from holding wait here.
    if (out_.size() + err_.size() == before) break;
  }
  close_pipes();
  return status_;
}

// Does not wait for the child. Calling it repeatedly also empties the pipes, so a child with much
// output can go on.
std::optional<ExitStatus> Child::try_wait() {
  pump(0);
  auto s = reap(false);
  if (s) close_pipes();
  return s;
}

namespace {
// For a group, -pid reaches all its members, and the plain pid is tried if that fails. Otherwise
// the process descriptor is preferred, because it stays bound to this one process even if its pid
// is reused.
bool send_signal(pid_t pid, int pidfd, bool group, int sig) {
  if (group) return ::kill(-pid, sig) == 0 || ::kill(pid, sig) == 0;
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#else
  (void)pidfd;
#endif
  return ::kill(pid, sig) == 0;
}
}  // namespace

bool Child::kill() {
  // Once the status is collected the pid may belong to another process, so no signal is sent. A
  // killed child still has to be collected with wait.
  if (pid_ <= 0 || status_) return false;
  return send_signal(pid_, pidfd_, own_group_, SIGKILL);
}

// SIGTERM can be caught or ignored, so true means only that the signal was sent.
bool Child::terminate() {
  if (pid_ <= 0 || status_) return false;
  return send_signal(pid_, pidfd_, own_group_, SIGTERM);
}

// An expired timeout is not an error: the result has timed_out set, the output captured until
// then, and the status of the killed child. Only a failed spawn returns an error.
Result<RunResult> run(SpawnOptions options, std::optional<std::chrono::milliseconds> timeout) {
  auto child = spawn(options);
  if (!child) return std::unexpected(child.error());
  RunResult r;
  auto st = child->wait(timeout);
  if (!st) {
    r.timed_out = true;
    child->kill();
    // This wait has no limit; it collects the killed child and takes what is left in the pipes.
    st = child->wait();
  }
  r.status = st.value_or(ExitStatus{});
  r.out = child->take_stdout();
  r.err = child->take_stderr();
  return r;
}

}  // namespace zyv::platform
