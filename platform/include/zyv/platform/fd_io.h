// Calls on an open descriptor, for code that reports the system's own reason: failures come
// back as the error number (std::error_code, generic category), never as a composed message.
// Interrupted calls are repeated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "zyv/platform/unique_fd.h"

namespace zyv::platform {

// Opens `file` for writing, creating it (`mode` less the umask) or emptying what is there.
std::expected<UniqueFd, std::error_code> create_truncated(const std::filesystem::path& file,
                                                          unsigned mode = 0644);
// Gives the file its length: shorter cuts, longer adds a hole.
std::error_code set_length(int fd, std::uint64_t size);
// The length of the file open on `fd`.
std::expected<std::uint64_t, std::error_code> file_size_of(int fd);
// Moves the descriptor's position to `offset` from the start.
std::error_code seek_to(int fd, std::uint64_t offset);
// Reads up to `len` bytes at the position; 0 at the end of the file.
std::expected<std::size_t, std::error_code> read_some(int fd, void* buf, std::size_t len);
// The whole file, read without exceptions; absent when it cannot be opened or read to its end.
// Files under /proc can vanish between open and read (the process ended): that reads as absent.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);
// Closes the descriptor and says whether the close itself failed (a write-back error shows
// there); `fd` is empty afterwards either way.
std::error_code close_checked(UniqueFd& fd);

// Writes all of `data` at `offset` without moving the file position, repeating interrupted
// and short writes.
std::expected<void, std::error_code> write_all_at(const UniqueFd& fd, const void* data,
                                                  std::size_t len, std::uint64_t offset);
// Lengthens the file to `length` bytes (the new tail reads as zeros); a longer file stays.
std::expected<void, std::error_code> extend_file(const UniqueFd& fd, std::uint64_t length);
// Whether the code means the volume or the user's quota is full.
bool is_out_of_space(const std::error_code& ec);

}  // namespace zyv::platform

namespace zyv::platform {

// Why a file could not be read: at its open or at a read, and the system's reason. (A file
// hash can also fail for want of the hash itself or of memory for its buffer: no code then.)
struct FileReadError {
  enum class Step { open, read, no_hash, no_memory };
  Step step = Step::open;
  std::error_code code;
};

// At most `limit` bytes from the start of `file` (a file without a size, such as a pipe, is
// read only so far); the whole file when it is shorter.
std::expected<std::string, FileReadError> read_file_prefix(const std::filesystem::path& file,
                                                           std::size_t limit);
// The same from what is open on `fd`, read on from where it stands.
std::expected<std::string, std::error_code> read_prefix_of(int fd, std::size_t limit);

// Opens an existing file for reading, or for writing without creating or emptying it.
std::expected<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& file);
std::expected<UniqueFd, std::error_code> open_for_writing(const std::filesystem::path& file);
// Creates `file`, which must not exist yet and is not reached through a link at its own name,
// for writing (`mode` less the umask).
std::expected<UniqueFd, std::error_code> create_new_file(const std::filesystem::path& file,
                                                         unsigned mode);

// Reads up to `len` bytes at `offset` without moving the file position; 0 at the end.
std::expected<std::size_t, std::error_code> read_at(int fd, void* buf, std::size_t len,
                                                    std::uint64_t offset);
// Writes up to `len` bytes at `offset` without moving the file position: how many it wrote.
std::expected<std::size_t, std::error_code> write_some_at(int fd, const void* data, std::size_t len,
                                                          std::uint64_t offset);
// Writes all of `data` at the descriptor's position (a pipe, a terminal, a file), repeating
// interrupted and short writes.
std::expected<void, std::error_code> write_all(int fd, const void* data, std::size_t len);

}  // namespace zyv::platform
