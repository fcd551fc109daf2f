#include "zyv/platform/proc_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "zyv/platform/fd_io.h"
#include "zyv/platform/text.h"

namespace zyv::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCommBytes = 15;
constexpr std::string_view kDeleted = " (deleted)";

std::optional<pid_t> pid_of(const std::string& name) {
  if (name.empty() || name.size() > 10) return std::nullopt;
  pid_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || p != name.data() + name.size() || v <= 0) return std::nullopt;
  return v;
}

std::optional<std::string> read_link(const fs::path& p) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Absent when the process ended before or while it was read. Every process has one, so this
// is read once per process: the name comes in a single read, and a short one is the end.
std::optional<std::string> read_comm(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  char buf[64];
  for (;;) {
    auto n = read_some(fd.get(), buf, sizeof buf);
    if (!n) return std::nullopt;
    out.append(buf, *n);
    if (*n < sizeof buf) break;
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

namespace {

// A process as the root lists it: its id, and the inode number of its folder. The kernel gives
// each process's folder an inode of its own, so a pid that a new process took over lists with
// another number.
struct Listed {
  pid_t pid;
  ino_t ino;
};

// The processes listed under the root, by ascending pid.
std::vector<Listed> listed_pids(const fs::path& proc_root) {
  std::vector<Listed> out;
  DIR* dir = ::opendir(proc_root.c_str());
  if (!dir) return out;
  while (const dirent* d = ::readdir(dir)) {
    if (auto pid = pid_of(d->d_name)) out.push_back({*pid, d->d_ino});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.pid < b.pid; });
  return out;
}

// One process's entry; absent when it has ended. The program file's identity costs one more
// look, taken only when asked for.
std::optional<ProcEntry> read_entry(const fs::path& proc_root, pid_t pid, bool with_file_id) {
  const fs::path dir = proc_root / std::to_string(pid);
  // comm is readable for every process; a process that has ended has none.
  auto comm = read_comm(dir / "comm");
  if (!comm) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  e.comm = std::move(*comm);
  if (auto target = read_link(dir / "exe")) {
    std::string t = std::move(*target);
    if (t.ends_with(kDeleted)) t.resize(t.size() - kDeleted.size());
    auto slash = t.rfind('/');
    e.exe_name = slash == std::string::npos ? t : t.substr(slash + 1);
    if (with_file_id) e.exe_id = file_id(dir / "exe");
  }
  return e;
}

}  // namespace

std::vector<ProcEntry> process_table(const fs::path& proc_root) {
  std::vector<ProcEntry> out;
  for (const Listed& l : listed_pids(proc_root)) {
    if (auto e = read_entry(proc_root, l.pid, true)) out.push_back(std::move(*e));
  }
  return out;
}

ProcessWatch::ProcessWatch(ProcessWatchTimings timings, fs::path proc_root, Now now)
    : timings_(timings), proc_root_(std::move(proc_root)), now_(std::move(now)) {}

std::vector<ProcEntry> ProcessWatch::scan(std::chrono::milliseconds reuse) {
  std::lock_guard lock(mu_);
  update(now_(), reuse);
  std::vector<ProcEntry> out;
  out.reserve(known_.size());
  for (const auto& [pid, k] : known_) out.push_back(k.entry);
  return out;
}

std::shared_ptr<const ProcessIndex> ProcessWatch::index(std::chrono::milliseconds reuse) {
  std::lock_guard lock(mu_);
  update(now_(), reuse);
  if (!index_) {
    std::vector<ProcEntry> table;
    std::vector<LoweredNames> lowered;
    table.reserve(known_.size());
    lowered.reserve(known_.size());
    for (const auto& [pid, k] : known_) {
      table.push_back(k.entry);
      lowered.push_back(k.lowered);
    }
    index_ = std::make_shared<const ProcessIndex>(std::move(table), std::move(lowered));
  }
  return index_;
}

void ProcessWatch::update(std::chrono::steady_clock::time_point now,
                          std::chrono::milliseconds reuse) {
  if (listed_at_ && now >= *listed_at_ && now - *listed_at_ < reuse) return;
  // Taken before the listing: a task that begins or ends while the folder is read changes the
  // mark, and the next update lists again.
  const std::optional<TaskMark> mark = task_mark();
  if (mark && listed_mark_ && *mark == *listed_mark_) {
    reread_due(now);
  } else {
    relist(now);
    listed_mark_ = mark;
  }
  listed_at_ = now;
}

std::optional<ProcessWatch::Known> ProcessWatch::read_known(
    pid_t pid, ino_t ino, const Known* before, std::chrono::steady_clock::time_point now) {
  auto e = read_entry(proc_root_, pid, false);
  if (!e) return std::nullopt;
  Known k{std::move(*e), ino, now + timings_.settle, false, {}};
  if (before != nullptr) {
    k.settled = true;
    // The first read after settling picks a slot by pid, so that the processes come up for
    // their next reads spread over the whole period.
    k.next_read = before->settled
                      ? now + timings_.recheck
                      : now + timings_.recheck * (1 + static_cast<unsigned>(pid) % 16) / 16;
  }
  if (before != nullptr && before->entry.exe_name == k.entry.exe_name &&
      before->entry.comm == k.entry.comm) {
    k.lowered = before->lowered;
  } else {
    k.lowered = LoweredNames{unicode_lower(k.entry.exe_name), unicode_lower(k.entry.comm)};
    index_.reset();
  }
  return k;
}

void ProcessWatch::reread_due(std::chrono::steady_clock::time_point now) {
  for (auto it = known_.begin(); it != known_.end();) {
    if (now < it->second.next_read) {
      ++it;
      continue;
    }
    if (auto k = read_known(it->first, it->second.ino, &it->second, now)) {
      it->second = std::move(*k);
      ++it;
    } else {
      it = known_.erase(it);
      index_.reset();
    }
  }
}

void ProcessWatch::relist(std::chrono::steady_clock::time_point now) {
  // One walk over the listing and what is known, both by ascending pid: the known that are
  // listed no more are dropped, the listed that are new are read.
  auto it = known_.begin();
  const auto drop_to = [&](pid_t pid) {
    while (it != known_.end() && it->first < pid) {
      it = known_.erase(it);
      index_.reset();
    }
  };
  for (const auto [pid, ino] : listed_pids(proc_root_)) {
    drop_to(pid);
    Known* before = nullptr;
    if (it != known_.end() && it->first == pid) {
      // A pid now listed with another folder belongs to another process: it is read as new.
      if (it->second.ino == ino) before = &it->second;
      if (before != nullptr && now < before->next_read) {
        ++it;
        continue;
      }
    }
    auto k = read_known(pid, ino, before, now);
    if (it != known_.end() && it->first == pid) {
      if (k) {
        it->second = std::move(*k);
        ++it;
      } else {
        it = known_.erase(it);  // ended since it was listed
        index_.reset();
      }
    } else if (k) {
      known_.emplace_hint(it, pid, std::move(*k));
    }
  }
  if (it != known_.end()) {
    known_.erase(it, known_.end());
    index_.reset();
  }
}

std::optional<ProcessWatch::TaskMark> ProcessWatch::task_mark() {
  const auto read_at_start = [&](UniqueFd& fd,
                                 const char* name) -> std::optional<std::string_view> {
    if (fd.get() < 0) fd = UniqueFd(::open((proc_root_ / name).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    mark_buf_.resize(std::max<std::size_t>(mark_buf_.size(), 4096));
    std::size_t used = 0;
    for (;;) {
      if (used == mark_buf_.size()) mark_buf_.resize(used * 2);
      const ssize_t n = ::pread(fd.get(), mark_buf_.data() + used, mark_buf_.size() - used,
                                static_cast<off_t>(used));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    return std::string_view(mark_buf_.data(), used);
  };
  const auto number_at = [](std::string_view text, std::size_t at) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data() + at, end, v);
    if (ec != std::errc() || p == text.data() + at) return std::nullopt;
    return v;
  };
  TaskMark mark;
  // "processes N": the tasks started since boot.
  auto stat = read_at_start(stat_fd_, "stat");
  if (!stat) return std::nullopt;
  constexpr std::string_view kStarted = "\nprocesses ";
  const std::size_t started = stat->find(kStarted);
  if (started == std::string_view::npos) return std::nullopt;
  auto n = number_at(*stat, started + kStarted.size());
  if (!n) return std::nullopt;
  mark.started = *n;
  // "l1 l5 l15 running/tasks last": the tasks now.
  auto load = read_at_start(loadavg_fd_, "loadavg");
  if (!load) return std::nullopt;
  const std::size_t slash = load->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  n = number_at(*load, slash + 1);
  if (!n) return std::nullopt;
  mark.tasks = *n;
  return mark;
}

bool process_name_matches(const ProcEntry& process, std::string_view name) {
  if (name.empty()) return false;
  const std::string lowered = unicode_lower(name);
  if (!process.exe_name.empty() && lowered == unicode_lower(process.exe_name)) return true;
  if (process.comm.empty()) return false;
  const std::string comm = unicode_lower(process.comm);
  if (lowered == comm) return true;
  return lowered.size() > kCommBytes && lowered.compare(0, kCommBytes, comm) == 0;
}

namespace {

std::vector<LoweredNames> lowered_names(const std::vector<ProcEntry>& table) {
  std::vector<LoweredNames> out;
  out.reserve(table.size());
  for (const auto& p : table) out.push_back({unicode_lower(p.exe_name), unicode_lower(p.comm)});
  return out;
}

}  // namespace

ProcessIndex::ProcessIndex(std::vector<ProcEntry> table)
    : table_(std::move(table)), lowered_(lowered_names(table_)) {
  build();
}

ProcessIndex::ProcessIndex(std::vector<ProcEntry> table, std::vector<LoweredNames> lowered)
    : table_(std::move(table)), lowered_(std::move(lowered)) {
  build();
}

void ProcessIndex::build() {
  for (std::size_t i = 0; i < table_.size() && i < lowered_.size(); ++i) {
    const ProcEntry& p = table_[i];
    pids_.insert(p.pid);
    if (!p.exe_name.empty()) by_exe_.emplace(lowered_[i].exe_name, p.pid);
    if (!p.comm.empty()) by_comm_.emplace(lowered_[i].comm, p.pid);
    if (p.exe_id) files_.emplace(p.exe_id->dev, p.exe_id->ino);
  }
}

bool ProcessIndex::some_name_contains(std::string_view lowered_part) const {
  for (std::size_t i = 0; i < table_.size() && i < lowered_.size(); ++i) {
    const std::string& name = table_[i].exe_name.empty() ? lowered_[i].comm : lowered_[i].exe_name;
    if (name.find(lowered_part) != std::string::npos) return true;
  }
  return false;
}

std::vector<pid_t> ProcessIndex::pids_named(std::string_view name) const {
  std::set<pid_t> found;
  if (name.empty()) return {};
  const std::string lowered = unicode_lower(name);
  auto collect = [&](const std::multimap<std::string, pid_t, std::less<>>& m,
                     std::string_view key) {
    auto [b, e] = m.equal_range(key);
    for (auto it = b; it != e; ++it) found.insert(it->second);
  };
  collect(by_exe_, lowered);
  collect(by_comm_, lowered);
  if (lowered.size() > kCommBytes)
    collect(by_comm_, std::string_view(lowered).substr(0, kCommBytes));
  return {found.begin(), found.end()};
}

bool ProcessIndex::runs_file(const FileId& id) const { return files_.count({id.dev, id.ino}) > 0; }

bool ProcessIndex::has_pid(pid_t pid) const { return pids_.count(pid) > 0; }

}  // namespace zyv::platform
