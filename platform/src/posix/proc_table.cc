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
  const auto now = now_();
  if (!listed_at_ || now < *listed_at_ || now - *listed_at_ >= reuse) {
    relist(now);
    listed_at_ = now;
  }
  std::vector<ProcEntry> out;
  out.reserve(known_.size());
  for (const auto& [pid, k] : known_) out.push_back(k.entry);
  return out;
}

void ProcessWatch::relist(std::chrono::steady_clock::time_point now) {
  std::map<pid_t, Known> next;
  for (const auto [pid, ino] : listed_pids(proc_root_)) {
    auto it = known_.find(pid);
    // A pid now listed with another folder belongs to another process: it is read as new.
    if (it != known_.end() && it->second.ino != ino) it = known_.end();
    if (it != known_.end() && now < it->second.next_read) {
      next.emplace(pid, std::move(it->second));
      continue;
    }
    auto e = read_entry(proc_root_, pid, false);
    if (!e) continue;  // ended since it was listed
    Known k{std::move(*e), ino, now + timings_.settle, false};
    if (it != known_.end()) {
      k.settled = true;
      // The first read after settling picks a slot by pid, so that the processes come up
      // for their next reads spread over the whole period.
      k.next_read = it->second.settled
                        ? now + timings_.recheck
                        : now + timings_.recheck * (1 + static_cast<unsigned>(pid) % 16) / 16;
    }
    next.emplace(pid, std::move(k));
  }
  known_ = std::move(next);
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

ProcessIndex::ProcessIndex(std::vector<ProcEntry> table) : table_(std::move(table)) {
  for (const auto& p : table_) {
    pids_.insert(p.pid);
    if (!p.exe_name.empty()) by_exe_.emplace(unicode_lower(p.exe_name), p.pid);
    if (!p.comm.empty()) by_comm_.emplace(unicode_lower(p.comm), p.pid);
    if (p.exe_id) files_.emplace(p.exe_id->dev, p.exe_id->ino);
  }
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
