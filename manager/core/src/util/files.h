// File, hash and path helpers shared by every module. They behave the same in the core
// library, the service and the desktop program.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zyv/error.h"
#include "zyv/platform/file_stamp.h"

namespace zyv::util {

// Replaces `target` with `bytes` in one step: the bytes go to a temporary file beside it
// (its last extension replaced by "tmp<pid>", so zyv_config.json is written through
// zyv_config.tmp<pid>), are flushed to the disk, and the temporary file is renamed over the
// target. Readers in other processes always find either the old or the new file. Missing
// parent folders are created. On failure the old target is untouched and the temporary file
// is removed. A new file gets `mode` less the umask; files that hold secrets pass 0600.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               unsigned mode = 0666);

// The temporary name write_file_atomic uses for `target` in this process.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// What a change of a shared file makes of it.
struct FileChange {
  enum class Kind { keep, replace, remove };
  Kind kind = Kind::keep;
  std::string bytes;  // the new content of a replacement

  static FileChange keep() { return {}; }
  static FileChange replace(std::string bytes) { return {Kind::replace, std::move(bytes)}; }
  static FileChange remove() { return {Kind::remove, {}}; }
};

// The largest shared file read back (a larger one reads as absent), unless its writer names
// another bound.
inline constexpr std::size_t kSharedFileMax = 16 * 1024 * 1024;

// Files of the data root that the window and the service both change are written only through
// this: under the file's lock (platform::FileLock, "<file>.lock" beside it), `change` is given
// the file's bytes as they are now (absent when it is missing, unreadable or past
// `max_bytes`) and says what becomes of it; a replacement goes through write_file_atomic
// with `mode`. So every change starts from what the other process last wrote, and nothing it
// wrote between our read and our write is lost. Missing parent folders are created. Fails when
// the lock is not had in time or the write fails; `change` runs only under the lock. A
// replacement sets `written`, when given, to the stamp of the file it made, taken before the
// lock is let go, so that no other writer's file can pass for it.
Result<void> change_shared_file(
    const std::filesystem::path& file,
    const std::function<FileChange(const std::optional<std::string>& now)>& change,
    unsigned mode = 0666, std::size_t max_bytes = kSharedFileMax,
    std::optional<platform::FileStamp>* written = nullptr);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a file's contents, streamed through one buffer of at most 1 MiB.
Result<std::string> file_sha256_hex(const std::filesystem::path& file);

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& file);
// At most `limit` bytes from the file's start (a file without a size, such as a pipe, is read
// only so far).
Result<std::string> read_file_at_most(const std::filesystem::path& file, std::size_t limit);

// What read_file_stamped found.
struct StampedRead {
  // Of the very file the bytes come from; nothing when it could not be stamped.
  std::optional<platform::FileStamp> stamp;
  std::optional<std::string> bytes;  // absent when the stamp was the one already known
};
// Opens `file` and stamps the open file; unless its stamp is `known`, reads at most `limit`
// bytes of it, failing as read_file_at_most does. A file replaced meanwhile leaves the bytes
// and the stamp of the same version.
Result<StampedRead> read_file_stamped(const std::filesystem::path& file, std::size_t limit,
                                      const std::optional<platform::FileStamp>& known);

// The last named component of `path` ("." components and trailing separators ignored),
// non-UTF-8 bytes replaced by U+FFFD; empty for an empty path, a root alone, or a path that
// ends in "..".
std::string path_file_name(const std::filesystem::path& path);

// `path` without its last named component (trailing separators and "." ignored); empty when
// there is none.
std::filesystem::path path_parent(const std::filesystem::path& path);

// The "/"-separated form of a relative path that must stay inside its folder. Fails with
// "分发文件路径必须是相对路径: {}" (absolute, or holding ":"), "分发文件路径不能越界: {}"
// (a ".." piece) or "空文件路径"; the placeholder is the text as given.
Result<std::string> normalize_rel_path(std::string_view text);

// A relative "/" or "\\" separated path as a native relative path, one component at a time;
// empty pieces are dropped. No check is made: callers pass paths already made safe.
std::filesystem::path native_rel_path(std::string_view rel);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The longest start of the valid UTF-8 text `s` that has at most `max_bytes` bytes and ends
// at the end of a character.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

}  // namespace zyv::util
