// Unpacking downloaded packs: ZIP archives into a folder (with or without their folder
// structure) and single-file 7z archives into that one file.
//
// Both formats are read with libarchive. Every entry name is checked before anything is
// written: a name that is absolute, carries a drive or UNC prefix, or climbs out through ".."
// (with "/" or "\" as separators) is skipped, and so are links and special files, so no
// archive can write outside the folder it is unpacked into.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zyv/error.h"

namespace zyv::install {

// The entry name as a path below the unpack folder, or absent when the entry must be skipped:
// empty, holding a NUL, starting with "/" or "\", a drive ("C:") or UNC prefix, or leading out
// of the folder through "..". "." pieces are dropped and "a/../b" stays inside as "b".
std::optional<std::filesystem::path> enclosed_name(std::string_view name);

// What an unpack may take of its volume. Packs are not limited by their expansion ratio
// (model weights hardly compress); instead the free space of the volume written to is checked
// before each file and after every `check_every` bytes written, and below `min_free_bytes`
// the unpack stops with "解压时磁盘空间不足：{folder} 只剩 {free}" and removes what it wrote.
// A write refused for lack of space gives the same error.
struct UnpackLimits {
  std::uint64_t min_free_bytes = std::uint64_t{1} << 30;
  std::uint64_t check_every = std::uint64_t{64} << 20;
  // How often the free space is looked at while the external 7-Zip runs.
  std::chrono::milliseconds external_poll{250};
  // 7z archives of this size or more are unpacked by the external 7-Zip first (all cores).
  std::uint64_t external_first_min = std::uint64_t{64} << 20;
};

// Unpacks every file and folder entry of a ZIP archive into `folder`, keeping its structure.
// Folders and files are made below `folder` one component at a time without following links.
Result<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                         const UnpackLimits& limits = {});

// Unpacks the file entries of a ZIP archive into `folder` (which must exist) under their bare
// file names; a later entry with the same name overwrites an earlier one.
Result<void> extract_zip_flat(const std::filesystem::path& archive,
                              const std::filesystem::path& folder, const UnpackLimits& limits = {});

// Unpacks any 7z archive into `folder` with the built-in reader.
Result<void> extract_7z_tree(const std::filesystem::path& archive,
                             const std::filesystem::path& folder, const UnpackLimits& limits = {});

// Where the external 7-Zip program is looked for.
struct SevenZipSearch {
  std::optional<std::string> env_override;          // the value of ZYV_7Z
  std::vector<std::filesystem::path> program_dirs;  // the program's own folders, then the system's

  // ZYV_7Z; the running program's folder and its "tools" subfolder; /usr/local/bin,
  // /usr/bin, /bin.
  static SevenZipSearch from_environment();
};

// The external 7-Zip program: ZYV_7Z when it names an existing file; else "7zz" or "7z" in
// the program folders; else the same names in the data root's "tools" folder and in the data
// root itself, but only a copy owned by root or by this user that neither group nor others
// may write (the data root is writable by the user, and a planted program must not run).
std::optional<std::filesystem::path> find_7z_program(const std::filesystem::path& data_root,
                                                     const SevenZipSearch& search);

// Turns a 7z archive that holds exactly one file into `output`. Unpacks into a private work
// folder (mode 0700) beside the archive (its extension replaced by "unpack"). An archive of
// `external_first_min` bytes or more whose headers list only plain entries (names enclosed as
// given, no links, no special files, nothing encrypted) goes to the external program first,
// after its listed sizes were checked against the free space; its output is used only when
// it holds exactly the listed folders and files with the listed sizes. Otherwise, and on any
// failure of that road other than the lack of space, the built-in reader unpacks, with the
// external program as its fallback. The external program always runs with standard input
// from the null device (an encrypted archive fails instead of waiting for a password) and is
// stopped when the volume runs below the floor of `limits`. The work folder is removed on
// every way out, failures included.
Result<void> extract_7z(const std::filesystem::path& archive, const std::filesystem::path& output,
                        const std::filesystem::path& data_root);
Result<void> extract_7z(const std::filesystem::path& archive, const std::filesystem::path& output,
                        const std::filesystem::path& data_root, const SevenZipSearch& search,
                        const UnpackLimits& limits = {});

// Unpacks the one file entry of a ZIP archive into `output` (its folder made when missing),
// whatever the entry's name. Folder entries do not count, every other entry does: unless there
// is exactly one, the unpack fails with "单文件压缩包条目数应为 1，实际 {n}: {archive}" and
// takes back what it wrote. Written as extract_zip writes (the free-space floor of `limits`, no
// link followed at the output's name); damaged bytes fail the unpack.
Result<void> extract_zip_single_file(const std::filesystem::path& archive,
                                     const std::filesystem::path& output,
                                     const UnpackLimits& limits = {});

}  // namespace zyv::install
