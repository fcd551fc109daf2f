// File primitives the system builds its atomic writes on, and the "is this path's volume
// present" question (the Linux form of "is that drive letter there").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zyv/error.h"
#include "zyv/platform/unique_fd.h"

namespace zyv::platform {

// Creates or truncates `file` and writes all of `bytes`, retrying interrupted writes; with
// `sync` the data is forced to the disk before the file is closed. A new file gets `mode`
// (less the umask); an existing one loses every permission bit that `mode` does not grant.
Result<void> write_file_bytes(const std::filesystem::path& file, std::string_view bytes,
                              unsigned mode = 0666, bool sync = false);

// Proves that a folder takes new files: creates `file` as a new file without following a link
// (a link or a stale file at that name is removed, never followed, and the creation tried once
// more), writes `bytes`, closes and removes it. Whatever lay at the name is never written.
Result<void> probe_new_file(const std::filesystem::path& file, std::string_view bytes);

// Renames `from` over `to` in one step (rename(2)): a reader sees the old or the new file,
// never none. The containing folder is synced afterwards so the new name survives a crash.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `link` a second name of the existing file `target`.
Result<void> hard_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Folders and files below a folder `base`, reached one component at a time from `base` without
// following a link at any step (`base` itself is taken as given): a link left where a folder
// is expected, by an archive or by anyone else, cannot redirect a write out of `base`. `rel`
// is relative and holds no ".." (an error otherwise).
//
// Creates the missing folders of `rel` (mode 0755 less the umask); each folder it made is
// appended to `created`, outermost first. A link or a file in the way is an error.
Result<void> make_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                               std::vector<std::filesystem::path>* created = nullptr);
// Creates or truncates the file `rel` for writing (`mode` for a new file, less the umask); its
// folders must exist. A link at the file's own name is an error too.
Result<UniqueFd> create_file_beneath(const std::filesystem::path& base,
                                     const std::filesystem::path& rel, unsigned mode);

// --- what a path is -------------------------------------------------------------------------

// A regular file (links followed) that this process may execute.
bool is_executable_file(const std::filesystem::path& p);

// What a path names: its kind, owner, permission bits, size and identity.
struct LinkStatus {
  bool regular = false;
  bool dir = false;
  bool link = false;
  unsigned uid = 0;
  unsigned mode = 0;  // the permission bits (07777)
  std::uint64_t size = 0;
  std::uint64_t nlink = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;  // last write, nanoseconds since the epoch
};
// The path itself, a link not followed; nothing when it cannot be read.
std::optional<LinkStatus> link_status(const std::filesystem::path& p);
// What the path leads to, links followed.
std::optional<LinkStatus> file_status(const std::filesystem::path& p);

// Where the mount tables are read from; tests give their own copies.
struct MountTables {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path fstab = "/etc/fstab";
};

// Mount points listed in a mountinfo file (field 5, octal escapes decoded), in file order.
std::vector<std::string> mounted_points(const std::filesystem::path& mountinfo);
// Mount points an fstab declares (field 2), skipping comments, swap and "none".
std::vector<std::string> fstab_points(const std::filesystem::path& fstab);

// Whether the volume that holds `path` is there, the way a drive letter is present or not.
// A relative path needs its first component to exist. An absolute path is absent when it lies
// under a place meant for a mount that is not mounted now: a mount point that fstab declares,
// or a removable-media folder (/media/<name>, /media/<user>/<name>, /run/media/<user>/<name>,
// /mnt/<name>) that is missing or empty. Every other absolute path is on a present volume,
// even when the folder does not exist yet.
bool volume_present(const std::filesystem::path& path, const MountTables& tables = {});

}  // namespace zyv::platform

namespace zyv::platform {

// The canonical absolute form of `p` (every link resolved, "." and ".." gone); absent when it
// cannot be resolved (a missing part, a loop, no permission).
std::optional<std::string> resolved_path(const std::filesystem::path& p);

// What the file open on `fd` is.
std::expected<LinkStatus, std::error_code> descriptor_status(int fd);
// Where the file open on `fd` lies now, whatever links led there or renames happened since.
std::expected<std::filesystem::path, std::error_code> descriptor_path(int fd);

// Opens `file` for reading without waiting on it: a FIFO or a device put in a file's place
// cannot hold the caller. Reads stay non-blocking until make_blocking.
std::expected<UniqueFd, std::error_code> open_read_no_wait(const std::filesystem::path& file);
// Makes calls on `fd` wait again.
std::error_code make_blocking(int fd);

// Creates the one folder `dir` (its parent must exist) with `mode` less the umask.
std::error_code create_dir(const std::filesystem::path& dir, unsigned mode);

// Whether this process may write into `p` (the system's check of the real user's rights).
bool may_write(const std::filesystem::path& p);

}  // namespace zyv::platform
