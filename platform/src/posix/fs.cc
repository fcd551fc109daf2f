/*
 * Collects the POSIX file system helpers: writing and replacing files, making folders and files
 * below a base without following links, reading file status, and judging whether the volume behind
 * a path is there. The beneath functions share open_dir_beneath, which walks from one folder
 * descriptor to the next. volume_present combines the mount table, fstab and the usual places for
 * removable media. Older-style helpers report a Result with a message, while the descriptor
 * functions near the end return a plain error code.
 */
#include "zyv/platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "zyv/platform/text.h"
#include "zyv/platform/unique_fd.h"
#include "zyv/platform/volumes.h"

namespace zyv::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

Error sys_error(const char* what, const fs::path& p, int err) {
  return Error(std::string(what) + " " + p.string(), {errno_text(err)});
}

// A rename is durable only once the folder holding the name is synced. An empty `dir` is the
// parent of a bare file name, hence ".".
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: some file systems refuse to sync a folder
  ::close(fd);
}

// The folder `rel` below `base`, opened component by component without following links; with
// `create`, missing components are made on the way.
Result<UniqueFd> open_dir_beneath(const fs::path& base, const fs::path& rel, bool create,
                                  std::vector<fs::path>* created) {
  UniqueFd cur(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return fail(sys_error("打开目录失败", base, errno));
  fs::path at = base;
  for (const auto& piece : rel) {
    const std::string name = piece.string();
    // A trailing separator shows up as an empty last piece: "a/" iterates as "a" and "".
    if (name.empty() || name == ".") continue;
    // O_NOFOLLOW stops links but not "..", which would climb out of `base`. An absolute `rel` is
    // caught by its first piece, "/".
    if (name == ".." || piece.has_root_directory()) {
      return fail(sys_error("路径越出目录", base / rel, EINVAL));
    }
    at /= piece;
    if (create) {
      if (::mkdirat(cur.get(), name.c_str(), 0755) == 0) {
        // Just the folders made by this call are listed, parents before children. They stay on
        // disk and in the list if a later component fails.
        if (created) created->push_back(at);
      } else if (errno != EEXIST) {
        return fail(sys_error("创建目录失败", at, errno));
      }
    }
    // EEXIST above does not say what exists; this open refuses a link or a plain file in that
    // place. `base` itself was opened with links followed.
    UniqueFd next(
        ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return fail(sys_error("打开目录失败", at, errno));
    cur = std::move(next);
  }
  return cur;
}

std::vector<std::string> split_ws(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Normal absolute form without a trailing separator, so prefixes compare by component.
fs::path normal_abs(const fs::path& p) {
  std::error_code ec;
  // Resolves links in the part that exists and keeps the missing tail, so a path on an absent disk
  // still gets a usable form. The fallback below is purely textual.
  fs::path abs = fs::weakly_canonical(p, ec);
  if (ec) {
    abs = fs::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
  }
  // "/mnt/disk/" has an empty file name and becomes "/mnt/disk"; "/" has no relative part and
  // stays as it is.
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

// True when `base` equals `p` or is a folder above it.
bool is_within(const fs::path& p, const fs::path& base) {
  // Compares whole components: "/mnt/disk2" is not within "/mnt/disk", although the text is a
  // prefix.
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // trailing separator
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

bool missing_or_empty(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return true;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;  // there but unreadable: not ours to call absent
  return it == fs::directory_iterator();
}

Result<void> write_fd_all(const UniqueFd& fd, std::string_view bytes, const fs::path& file) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("写入文件失败", file, errno));
    }
    // A write of zero bytes sets no errno, so EIO stands in for it.
    if (n == 0) return fail(sys_error("写入文件失败", file, EIO));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Writes in place: the old content is gone at the open, and a failure can leave the file empty or
// partly written. Writing to a second name and then calling replace_file avoids that.
Result<void> write_file_bytes(const fs::path& file, std::string_view bytes, unsigned mode,
                              bool sync) {
  UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail(sys_error("无法创建文件", file, errno));
  // An existing file keeps its permissions through O_TRUNC; take away what `mode` withholds.
  struct stat st {};
  // Done before any byte is written, so the new content never sits under the wider permissions.
  // With `mode` 0600 an existing 0644 file has 0044 too much and becomes 0600; with `mode` 0644 an
  // existing 0600 file is left alone, as bits are never added.
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 07777 & ~mode) != 0) {
    if (::fchmod(fd.get(), st.st_mode & 07777 & mode) != 0) {
      return fail(sys_error("无法设置文件权限", file, errno));
    }
  }
  if (auto r = write_fd_all(fd, bytes, file); !r) return r;
  if (sync && ::fsync(fd.get()) != 0) return fail(sys_error("写入文件失败", file, errno));
  // close can report a delayed write error, so it is checked here. release() gives the descriptor
  // up first, so that it is not closed twice.
  if (::close(fd.release()) != 0) return fail(sys_error("写入文件失败", file, errno));
  return {};
}

// Tests that a file can be created and written at this name, then deletes it. Whatever file or
// link had the name before is deleted too, so the name must be one that may be lost.
Result<void> probe_new_file(const fs::path& file, std::string_view bytes) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(file.c_str(), kFlags, 0600));
  if (fd.get() < 0 && errno == EEXIST) {
    // unlink removes a link itself, not what it points at.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return fail(sys_error("无法删除文件", file, errno));
    }
    // One retry only: if something takes the name again in between, EEXIST is reported.
    fd = UniqueFd(::open(file.c_str(), kFlags, 0600));
  }
  if (fd.get() < 0) return fail(sys_error("无法创建文件", file, errno));
  auto written = write_fd_all(fd, bytes, file);
  if (written && ::close(fd.release()) != 0) written = fail(sys_error("写入文件失败", file, errno));
  ::unlink(file.c_str());
  return written;
}

// rename swaps the name in one step, so others see the old file or the new one. Both paths must be
// on the same file system, and the data of `from` is not synced here.
Result<void> replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    return fail(Error("重命名失败 " + from.string() + " -> " + to.string(), {errno_text(err)}));
  }
  sync_dir(to.parent_path());
  return {};
}

Result<void> make_dirs_beneath(const fs::path& base, const fs::path& rel,
                               std::vector<fs::path>* created) {
  auto dir = open_dir_beneath(base, rel, /*create=*/true, created);
  if (!dir) return fail(dir.error());
  return {};
}

// Parent folders must already exist; just the file is created.
Result<UniqueFd> create_file_beneath(const fs::path& base, const fs::path& rel, unsigned mode) {
  if (rel.relative_path().empty() || !rel.has_filename() || rel.filename() == "." ||
      rel.filename() == "..") {
    return fail(sys_error("创建文件失败", base / rel, EINVAL));
  }
  auto dir = open_dir_beneath(base, rel.parent_path(), /*create=*/false, nullptr);
  if (!dir) return fail(dir.error());
  // A link under the final name makes the open fail instead of being written through. An existing
  // regular file is truncated and keeps its own permissions.
  UniqueFd fd(::openat(dir->get(), rel.filename().c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail(sys_error("创建文件失败", base / rel, errno));
  return fd;
}

Result<void> hard_link(const fs::path& target, const fs::path& link) {
  if (::link(target.c_str(), link.c_str()) != 0) {
    int err = errno;
    return fail(
        Error("创建硬链接失败 " + link.string() + " -> " + target.string(), {errno_text(err)}));
  }
  return {};
}

std::vector<std::string> mounted_points(const fs::path& mountinfo) {
  std::vector<std::string> out;
  const auto text = read_mountinfo(mountinfo);
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options ...
    auto f = split_ws(line);
    // The mount point is the fifth field. The kernel writes a space in it as \040, so splitting at
    // blanks keeps it whole.
    if (f.size() >= 5) out.push_back(unescape_octal(f[4]));
  }
  return out;
}

std::vector<std::string> fstab_points(const fs::path& fstab) {
  std::vector<std::string> out;
  std::ifstream in(fstab);
  std::string line;
  while (std::getline(in, line)) {
    auto f = split_ws(line);
    if (f.size() < 2 || f[0].starts_with('#')) continue;
    std::string point = unescape_octal(f[1]);
    if (point.empty() || point[0] != '/') continue;  // "none", "swap"
    if (f.size() >= 3 && f[2] == "swap") continue;
    out.push_back(point);
  }
  return out;
}

// Tells whether the disk that should hold `path` is there, not whether `path` exists. A listed
// fstab point that is not mounted answers no first; after that the removable media folders are
// examined, and anything else counts as present.
bool volume_present(const fs::path& path, const MountTables& tables) {
  if (path.empty()) return false;
  std::error_code ec;
  if (path.is_relative()) {
    // Like a folder name without a drive: its first component has to be there.
    fs::path first = *path.begin();
    if (!fs::exists(first, ec)) return false;
  }
  const fs::path p = normal_abs(path);

  std::vector<fs::path> mounted;
  for (auto& m : mounted_points(tables.mountinfo))
    mounted.push_back(fs::path(m).lexically_normal());
  // Being within each other both ways means equal component by component.
  auto is_mounted = [&](const fs::path& point) {
    return std::any_of(mounted.begin(), mounted.end(), [&](const fs::path& m) {
      return is_within(m, point) && is_within(point, m);
    });
  };

  for (auto& s : fstab_points(tables.fstab)) {
    fs::path point = fs::path(s).lexically_normal();
    // Every absolute path lies below "/", so it would tell nothing.
    if (point == "/") continue;
    // Files lying in the unmounted folder do not matter here, unlike in the removable media checks
    // below.
    if (is_within(p, point) && !is_mounted(point)) return false;
  }

  // Removable media: desktops mount a disk on /media/<name>, /media/<user>/<name>,
  // /run/media/<user>/<name>, or by hand on /mnt/<name>. Such a folder that is not mounted and
  // holds nothing is a disk that is not there.
  std::vector<fs::path> comps(p.begin(), p.end());  // "/", "media", "u", "disk", ...
  auto comp = [&](std::size_t i) { return i < comps.size() ? comps[i].string() : std::string(); };
  auto prefix = [&](std::size_t n) {
    fs::path out;
    for (std::size_t i = 0; i < n && i < comps.size(); ++i) out /= comps[i];
    return out;
  };
  auto gone = [&](const fs::path& point) { return !is_mounted(point) && missing_or_empty(point); };
  // For "/mnt/usb/a" the components are "/", "mnt", "usb", "a", and prefix(3) is "/mnt/usb".
  // "/mnt" alone has two components and is skipped.
  if ((comp(1) == "media" || comp(1) == "mnt") && comps.size() > 2) {
    const fs::path first = prefix(3);
    if (!is_mounted(first)) {
      // /media/<user> is a plain folder that holds the mount points of that user.
      if (comp(1) == "media" && comps.size() > 3) {
        // For "/media/u/disk/x" prefix(4) is "/media/u/disk", the place where the disk would be
        // mounted.
        if (gone(prefix(4))) return false;
      } else if (missing_or_empty(first)) {
        return false;
      }
    }
  } else if (comp(1) == "run" && comp(2) == "media" && comps.size() > 4) {
    if (gone(prefix(5))) return false;
  }
  return true;
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  // Folders carry execute bits too, hence the test for a regular file.
  return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

namespace {

// The three type flags can all be false, as for a socket or a device. `mode` keeps just the
// permission, set-id and sticky bits.
LinkStatus status_of(const struct stat& st) {
  LinkStatus s;
  s.regular = S_ISREG(st.st_mode);
  s.dir = S_ISDIR(st.st_mode);
  s.link = S_ISLNK(st.st_mode);
  s.uid = static_cast<unsigned>(st.st_uid);
  s.mode = static_cast<unsigned>(st.st_mode & 07777);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.nlink = static_cast<std::uint64_t>(st.st_nlink);
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace

// Describes a link itself, so a dangling one still has a status; file_status follows it and gives
// none.
std::optional<LinkStatus> link_status(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return status_of(st);
}

std::optional<LinkStatus> file_status(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return status_of(st);
}

std::optional<std::string> resolved_path(const fs::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  // realpath allocates its result when given a null buffer, and the caller has to free it.
  std::free(r);
  return out;
}

std::expected<LinkStatus, std::error_code> descriptor_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return status_of(st);
}

// The kernel's own text for the descriptor: a deleted file's path ends in " (deleted)", and a
// socket or pipe gives no real path.
std::expected<fs::path, std::error_code> descriptor_path(int fd) {
  std::error_code ec;
  fs::path where = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::unexpected(ec);
  return where;
}

std::expected<UniqueFd, std::error_code> open_read_no_wait(const fs::path& file) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. make_blocking restores normal reads afterwards.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return UniqueFd(fd);
}

std::error_code make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears one flag and writes the others back. The flags belong to the open file, so duplicated
  // descriptors change too.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return {errno, std::generic_category()};
  return {};
}

// An existing folder is an error (EEXIST), parents are not made, and the umask still narrows
// `mode`.
std::error_code create_dir(const fs::path& dir, unsigned mode) {
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) return {errno, std::generic_category()};
  return {};
}

bool may_write(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

}  // namespace zyv::platform
