// Runs a program with arguments and extra environment, collecting exit code and output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace zyv::test {

struct RunResult {
  // Stays -1 when the program could not be started.
  int code = -1;
  std::string out;
  std::string err;
};

// The argument and environment vectors of a child: the program and its arguments, and this
// process's environment with `env` laid over it.
class SpawnArgs {
 public:
  SpawnArgs(const std::string& exe, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) {
    args_.push_back(exe);
    args_.insert(args_.end(), args.begin(), args.end());
    std::map<std::string, std::string> merged;
    // Splits at the first '=', so "A=b=c" gives A the value "b=c"; an entry without '=' is
    // dropped.
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    for (const auto& [k, v] : merged) env_.push_back(k + "=" + v);
    // Pointers are taken once args_ and env_ are complete, because a later push_back could move
    // the strings. Both arrays end in the null pointer that posix_spawn expects.
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  // A copy's pointers would still refer to the strings of the original.
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// Blocks until the child exits. `exe` is used as a path, without a search through PATH.
inline RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {}) {
  TempDir dir;
  const std::string out_path = (dir / "out").string(), err_path = (dir / "err").string();
  SpawnArgs sa(exe, args, env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads end-of-file on stdin. Its output goes to files rather than pipes, so it can't
  // stall on a full pipe while the parent sits in waitpid.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  RunResult r;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, sa.argv(), sa.envp()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Follows the shell convention for signals: a child killed by signal 9 yields 137.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  // A file that can't be opened reads as an empty string, which covers a failed spawn.
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace zyv::test
