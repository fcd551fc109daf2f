// The running processes, read from /proc in one pass per query: what the system's process
// list checks ("is this program running?") rest on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zyv/platform/unique_fd.h"

namespace zyv::platform {

// A file's identity on this machine: two paths name the same file when both match.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of the file a path leads to (links followed); absent when it cannot be read.
std::optional<FileId> file_id(const std::filesystem::path& path);

struct ProcEntry {
  pid_t pid = 0;
  // The file name of the program the process runs (/proc/<pid>/exe, a " (deleted)" mark
  // cut); empty when the link cannot be read (another user's process, a kernel thread).
  std::string exe_name;
  // The kernel's short name: the program's (for a "#!" script the script's) file name, cut
  // to 15 bytes.
  std::string comm;
  // The identity of the program file, when /proc/<pid>/exe can be followed.
  std::optional<FileId> exe_id;
};

// Every process listed under `proc_root` (the real /proc unless a test passes another
// folder), in ascending pid order. Processes that end during the scan are left out.
std::vector<ProcEntry> process_table(const std::filesystem::path& proc_root = "/proc");

// How a ProcessWatch keeps what it read of each process.
struct ProcessWatchTimings {
  // A process seen for the first time is read once more after this long, so that one caught
  // between its fork and its exec shows the program it went on to run.
  std::chrono::milliseconds settle{1000};
  // Every other process is read again within this long, staggered so that no one scan reads
  // them all: a program that a process changes to by an exec of its own (or a name it gives
  // itself) shows within this time.
  std::chrono::milliseconds recheck{30000};
};

// The names of one process, lower-cased (unicode_lower).
struct LoweredNames {
  std::string exe_name;
  std::string comm;
};

// The running processes for a caller that asks again and again (a window's poll). Each scan
// lists the processes anew, so one that ended is gone and a new one is read at once (also one
// that took over the pid of an ended one between two scans); what a process seen before runs
// is read again only as the timings say, which spares most of the reads of a full table.
// The listing itself is skipped while the system's count of tasks and of tasks ever started
// (`loadavg` and `stat` under the root) stay as they were at the last listing: then no task
// began or ended anywhere since. Safe from any thread.
class ProcessIndex;
class ProcessWatch {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProcessWatch(
      ProcessWatchTimings timings = {}, std::filesystem::path proc_root = "/proc",
      Now now = [] { return std::chrono::steady_clock::now(); });
  // Every process listed now, in ascending pid order, as process_table gives them but
  // without exe_id. A scan made less than `reuse` ago is handed out again instead: the
  // queries of one round (a poll) share one listing.
  std::vector<ProcEntry> scan(std::chrono::milliseconds reuse = {});
  // The same processes prepared for look-ups; made again only when what the watch knows of
  // them changed, so a poll that finds the same processes shares the index of the last one.
  std::shared_ptr<const ProcessIndex> index(std::chrono::milliseconds reuse = {});

 private:
  struct Known {
    ProcEntry entry;
    ino_t ino = 0;  // of its folder: a process that takes the pid over lists with another
    std::chrono::steady_clock::time_point next_read;
    bool settled = false;
    LoweredNames lowered;
  };
  // What says whether any task began or ended: the tasks ever started and the tasks now.
  struct TaskMark {
    std::uint64_t started = 0;
    std::uint64_t tasks = 0;
    bool operator==(const TaskMark&) const = default;
  };
  void update(std::chrono::steady_clock::time_point now, std::chrono::milliseconds reuse);
  void relist(std::chrono::steady_clock::time_point now);
  void reread_due(std::chrono::steady_clock::time_point now);
  // Reads a listed process again (or for the first time, without `before`); absent when it
  // has ended.
  std::optional<Known> read_known(pid_t pid, ino_t ino, const Known* before,
                                  std::chrono::steady_clock::time_point now);
  std::optional<TaskMark> task_mark();
  ProcessWatchTimings timings_;
  std::filesystem::path proc_root_;
  Now now_;
  std::mutex mu_;
  std::map<pid_t, Known> known_;
  std::optional<std::chrono::steady_clock::time_point> listed_at_;
  std::optional<TaskMark> listed_mark_;
  UniqueFd stat_fd_{-1};
  UniqueFd loadavg_fd_{-1};
  std::string mark_buf_;
  // Null once what the watch knows changed.
  std::shared_ptr<const ProcessIndex> index_;
};

// Whether `name` names the process: lower-cased, it equals the lower-cased program file name
// or comm, or, being longer than 15 bytes, its first 15 bytes equal the lower-cased comm.
bool process_name_matches(const ProcEntry& process, std::string_view name);

// One process table prepared for many look-ups (names lower-cased once).
class ProcessIndex {
 public:
  explicit ProcessIndex(std::vector<ProcEntry> table);
  // With the names of each entry already lower-cased, in the order of `table`.
  ProcessIndex(std::vector<ProcEntry> table, std::vector<LoweredNames> lowered);

  const std::vector<ProcEntry>& table() const { return table_; }
  // The processes process_name_matches finds for `name`, ascending and without repeats.
  std::vector<pid_t> pids_named(std::string_view name) const;
  // Some process runs the file with this identity.
  bool runs_file(const FileId& id) const;
  bool has_pid(pid_t pid) const;
  // Some process's program name (its file name, else its comm), lower-cased, contains
  // `lowered_part`.
  bool some_name_contains(std::string_view lowered_part) const;

 private:
  void build();
  std::vector<ProcEntry> table_;
  std::vector<LoweredNames> lowered_;
  std::multimap<std::string, pid_t, std::less<>> by_exe_;
  std::multimap<std::string, pid_t, std::less<>> by_comm_;
  std::set<std::pair<dev_t, ino_t>> files_;
  std::set<pid_t> pids_;
};

}  // namespace zyv::platform
