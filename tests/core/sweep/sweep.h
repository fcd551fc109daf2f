// The crash sweep's pieces: the seeded moments of the kills, the tally of recovered runs, the
// child processes (as the test's own ordinary account when the sweep runs as root), and the
// checks of a data root after a run that was killed and then run again to its end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/accounts.h"
#include "support/temp.h"
#include "util/files.h"
#include "util/json.h"
#include "util/json_io.h"
#include "zyv/platform/env.h"
#include "zyv/platform/process.h"

namespace zyv::sweep {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The command line's own part: --runs=N (kills per sweep) and --seed=S (to replay a run).
struct Options {
  int runs = 20;
  std::optional<std::uint64_t> seed;
};
Options& options();

// One sweep: its seeded moments and its tally, printed at the end with the seed.
class Sweep {
 public:
  // `length`: one whole run, over which the kills are spread.
  Sweep(std::string name, Ms length);
  ~Sweep();
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  int runs() const { return options().runs; }
  // The next kill moment, uniform over the length of a whole run.
  Ms moment();
  // The outcome of run `run`, killed at `at` (`mid_run`: the operation was still going then):
  // recovered when `problems` is empty.
  void record(int run, Ms at, bool mid_run, const std::vector<std::string>& problems);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Ms length_;
  std::uint64_t seed_;
  std::mt19937_64 rng_;
  int recovered_ = 0;
  int done_ = 0;
  int mid_run_ = 0;
  std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
};

// The account the children run as: a fresh ordinary one when the sweep runs as root (null
// otherwise, or where none can be made: the children then run as this process).
const zyv::testing::TestAccount* account();

// Hands the tree to the children's account (nothing without one).
void give_to_account(const fs::path& tree);

// A child of the sweep, its output into `log`, as the children's account.
platform::Child start_child(platform::SpawnOptions o, const fs::path& log);

// A child killed after `at`; true when the kill met it still running.
bool kill_after(platform::Child& child, Ms at);

// The built program at `rel` below the build folder.
fs::path built(const std::string& rel);

// Every regular file below `dir` (links not followed) with its SHA-256, by path relative to
// `dir`; `keep` chooses the files (all when unset).
using Tree = std::map<std::string, std::string>;
Tree tree_of(const fs::path& dir, const std::function<bool(const std::string& rel)>& keep = {});

// What a killed run may leave but a finished one must not: part and segment files, the small
// bundle's and the pack cache's temporary names, aside folders of a replaced version, atomic
// writes' temporary files, half-copied files, and the killed run's staging folders in
// downloads/ (those under .zyvtmp may stay). Paths relative to `root`.
std::vector<std::string> leftovers(const fs::path& root, pid_t killed);

// The keys that an object of the JSON text holds twice, as "<key>" texts.
std::vector<std::string> duplicated_keys(const std::string& text);

// Appends to `problems` every difference between two trees, named `what`.
void compare_trees(const Tree& want, const Tree& got, const std::string& what,
                   std::vector<std::string>& problems);

// The install records of a settings file with the times of the recordings left out.
Json install_records(const fs::path& config_file);

// The checks of a data root after an install: the installed files (applications' versioned
// folders, models, dependencies) exactly as in `reference`, the records as in the reference
// settings and naming what is on disk, no key twice, no leftover of the killed run.
struct InstallReference {
  Tree installed;
  Json records;
};
InstallReference reference_of(const fs::path& root);
std::vector<std::string> check_install(const fs::path& root, const InstallReference& reference,
                                       pid_t killed);

}  // namespace zyv::sweep
