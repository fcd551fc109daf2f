// Bulk file I/O for downloads: files opened for appending or rewriting, written in large
// blocks, and whole files appended to another inside the kernel where it can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "zyv/error.h"

namespace zyv::platform {

class DataFile {
 public:
  // kWriteAtEnd: writes go to the end, like kAppend, but through a plain descriptor (which
  // the in-kernel copy of append_file needs).
  enum class Mode { kRead, kAppend, kTruncate, kWriteAtEnd };

  DataFile() = default;
  ~DataFile() { close(); }
  DataFile(DataFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DataFile& operator=(DataFile&& o) noexcept;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // kAppend, kTruncate and kWriteAtEnd create the file (mode 0644 less the umask) when missing.
  static Result<DataFile> open(const std::filesystem::path& file, Mode mode);
  // A new file in `folder` that has no name yet (mode 0644 less the umask), open for writing.
  // It disappears when closed unless link_as named it; a crash leaves nothing behind. Fails
  // where the file system cannot make one.
  static Result<DataFile> create_unnamed(const std::filesystem::path& folder);

  bool is_open() const { return fd_ >= 0; }
  // Writes all bytes, repeating interrupted and short writes.
  Result<void> write_all(const char* data, std::size_t len);
  // Reads up to len bytes; 0 at the end of the file.
  Result<std::size_t> read(char* data, std::size_t len);
  // Appends the whole of `source` (read from its start) to this file: a reflink clone where
  // the file system shares blocks at this end (btrfs, XFS), else an in-kernel copy.
  Result<void> append_file(const std::filesystem::path& source);
  // Writes exactly `len` bytes of `source`, from `source_offset` on, into this file at
  // `offset` (an in-kernel copy where it can); neither file position moves. Fails when the
  // source ends before.
  Result<void> copy_range(const DataFile& source, std::uint64_t source_offset, std::uint64_t len,
                          std::uint64_t offset);
  // Gives a file made by create_unnamed the name `file`, which must not exist yet.
  Result<void> link_as(const std::filesystem::path& file);
  Result<std::uint64_t> size() const;
  void close();

 private:
  explicit DataFile(int fd) : fd_(fd) {}
  // Writes the whole of `source` into this file at `offset`, the file position untouched: a
  // reflink clone where the file system offers one there, else an in-kernel copy, else reads
  // and writes.
  Result<void> copy_file_at(const std::filesystem::path& source, std::uint64_t offset);

  int fd_ = -1;
};

// The length of a regular file; absent when it is missing or cannot be read.
std::optional<std::uint64_t> file_length(const std::filesystem::path& file);

}  // namespace zyv::platform
