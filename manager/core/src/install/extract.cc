#include "install/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "store/volumes.h"
#include "util/files.h"
#include "zyv/platform/env.h"
#include "zyv/platform/fd_io.h"
#include "zyv/platform/file_io.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/process.h"
#include "zyv/platform/system.h"
#include "zyv/platform/unique_fd.h"
#include "zyv/platform/volumes.h"

namespace zyv::install {
namespace fs = std::filesystem;

namespace {

// 64 KiB reads keep the buffer in cache; 1 MiB reads cost more system time than they save.
constexpr std::size_t kReadBlock = 64 << 10;

bool is_sep(char c) { return c == '/' || c == '\\'; }

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "未知错误";
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

enum class Format { zip, sevenzip };

constexpr std::string_view kSpaceText = "解压时磁盘空间不足：";

std::unexpected<Error> space_error(const fs::path& folder, std::uint64_t left) {
  return fail(fmt::format("{}{} 只剩 {}", kSpaceText, folder.string(), store::human_size(left)));
}

bool is_space_error(const Error& e) { return e.message.starts_with(kSpaceText); }

// One unpack into one folder: what it made, so that a stop for lack of space takes it all
// back, and the space left on the folder's volume.
class Unpacker {
 public:
  // `made`: the folders up to and including `folder` that this unpack created, innermost first.
  Unpacker(archive* a, fs::path folder, const UnpackLimits& limits, std::vector<fs::path> made)
      : a_(a), folder_(std::move(folder)), limits_(limits), made_(std::move(made)) {}

  // Below the floor: the space error. A failed query does not stop the unpack.
  Result<void> check_space() {
    since_check_ = 0;
    auto space = platform::volume_space(folder_);
    if (!space || space->avail_bytes >= limits_.min_free_bytes) return {};
    return space_error(folder_, space->avail_bytes);
  }

  Result<void> make_dirs(const fs::path& rel) {
    if (auto r = platform::make_dirs_beneath(folder_, rel, &dirs_); !r)
      return fail(fmt::format("创建目录失败: {}", (folder_ / rel).string()), r.error().causes);
    return {};
  }

  // Copies the entry's bytes into a new file below the folder. Every folder on the way and
  // the file itself are opened without following links, so a link already lying anywhere on
  // the output path is never written through.
  Result<void> write_entry(const fs::path& rel, unsigned mode) {
    const fs::path out = folder_ / rel;
    if (auto s = check_space(); !s) return s;
    auto opened = platform::create_file_beneath(folder_, rel, mode);
    if (!opened) return fail(fmt::format("创建文件失败: {}", out.string()), opened.error().causes);
    files_.push_back(out);
    platform::UniqueFd fd = std::move(*opened);
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t end = 0;
    for (;;) {
      int r = archive_read_data_block(a_, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      // Every warning of the data read is about the bytes themselves (a checksum, a length
      // other than the headers say): what came out is not what was packed.
      if (r != ARCHIVE_OK) return fail("读取压缩包数据失败", {archive_text(a_)});
      if (auto w = platform::write_all_at(fd, buf, size, static_cast<std::uint64_t>(offset)); !w) {
        if (platform::is_out_of_space(w.error()))
          return space_error(folder_, platform::disk_free_bytes(folder_));
        return fail(fmt::format("写入文件失败: {}", out.string()), {w.error().message()});
      }
      const la_int64_t at = offset + static_cast<la_int64_t>(size);
      since_check_ += size;
      if (since_check_ >= limits_.check_every) {
        if (auto s = check_space(); !s) return s;
      }
      end = std::max(end, at);
    }
    // A sparse tail (offset past the last block) still gives the file its full length.
    if (auto x = platform::extend_file(fd, static_cast<std::uint64_t>(end)); !x)
      return fail(fmt::format("写入文件失败: {}", out.string()), {x.error().message()});
    if (auto ec = platform::close_checked(fd))
      return fail(fmt::format("写入文件失败: {}", out.string()), {ec.message()});
    return {};
  }

  // Removes the files written and the folders made, innermost last made first.
  void take_back() {
    std::error_code ec;
    for (const auto& f : files_) fs::remove(f, ec);
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) fs::remove(*it, ec);
    for (const auto& d : made_) fs::remove(d, ec);
  }

 private:
  archive* a_;
  fs::path folder_;
  UnpackLimits limits_;
  std::uint64_t since_check_ = 0;
  std::vector<fs::path> files_;
  std::vector<fs::path> dirs_;
  std::vector<fs::path> made_;
};

// How entries land in the folder: with their folders, under their bare names, or (single) the
// one file entry under a name of the caller's.
enum class Layout { tree, flat, single };

Result<void> unpack(const fs::path& archive_path, const fs::path& folder, Format format,
                    Layout layout, const UnpackLimits& limits, const fs::path& single = {}) {
  const bool flat = layout == Layout::flat;
  ArchivePtr a(archive_read_new());
  if (!a) return fail("无法创建压缩包读取器");
  if (format == Format::zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_format_7zip(a.get());
  }
  archive_read_support_filter_none(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kReadBlock) != ARCHIVE_OK)
    return fail(fmt::format("打开压缩包失败: {}", archive_path.string()), {archive_text(a.get())});
  std::vector<fs::path> made;
  {
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec));
         p = p.parent_path()) {
      made.push_back(p);
      if (p == p.parent_path()) break;
    }
    ec.clear();
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("创建目录失败: {}", folder.string()), {ec.message()});
  }

  Unpacker u(a.get(), folder, limits, std::move(made));
  std::size_t files = 0;  // of a single-file archive
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning on a header is about the entry's description, not its bytes (a name the
    // locale cannot show, an attribute or extra field the reader does not know): the entry is
    // still unpacked, and its data read checks its bytes.
    if (r < ARCHIVE_WARN) return fail("读取压缩包条目失败", {archive_text(a.get())});
    const char* raw = archive_entry_pathname_utf8(e);
    if (!raw) raw = archive_entry_pathname(e);
    std::string_view name = raw ? raw : "";
    if (layout == Layout::single) {
      // Every entry but a folder counts, whatever its name or kind; only the first is read,
      // and its name is never used.
      if (!name.empty() && is_sep(name.back())) continue;
      if (++files > 1) continue;
      if (auto w = u.write_entry(single, 0644); !w) {
        if (is_space_error(w.error())) u.take_back();
        return w;
      }
      continue;
    }
    auto safe = enclosed_name(name);
    if (!safe) continue;
    const auto type = archive_entry_filetype(e);
    const bool dir_entry = (!name.empty() && is_sep(name.back())) || type == AE_IFDIR;
    if (dir_entry) {
      if (flat) continue;
      if (auto d = u.make_dirs(*safe); !d) return d;
      continue;
    }
    // Links and device files are not part of a package; a link could aim anywhere.
    if (type != AE_IFREG && type != 0) continue;
    if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr) continue;
    if (safe->empty()) continue;
    const fs::path rel = flat ? safe->filename() : *safe;
    if (!flat) {
      if (auto d = u.make_dirs(rel.parent_path()); !d) return d;
    }
    const unsigned mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
    if (auto w = u.write_entry(rel, mode); !w) {
      // Out of space: nothing half-unpacked is left to fill the disk.
      if (is_space_error(w.error())) u.take_back();
      return w;
    }
  }
  if (layout == Layout::single && files != 1) {
    u.take_back();
    return fail(fmt::format("单文件压缩包条目数应为 1，实际 {}: {}", files, archive_path.string()));
  }
  return {};
}

// Regular files under a folder, links not followed and not counted.
std::vector<fs::path> regular_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->symlink_status(e2).type() == fs::file_type::regular) out.push_back(it->path());
  }
  return out;
}

// A copy in the data root must belong to root or to us and be writable by no one else.
bool trusted_copy(const fs::path& p) {
  auto st = platform::link_status(p);
  if (!st || !st->regular) return false;
  if (st->uid != 0 && st->uid != platform::process_uid()) return false;
  if (st->mode & 022) return false;  // writable by group or others
  return platform::is_executable_file(p);
}

}  // namespace

std::optional<fs::path> enclosed_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (is_sep(name.front())) return std::nullopt;  // "/abs", "\abs", "\\server\share"
  // A drive prefix: "C:", "C:\x", "C:x".
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = i;
    while (j < name.size() && !is_sep(name[j])) ++j;
    std::string_view piece = name.substr(i, j - i);
    if (piece == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      // A colon inside a piece is a drive or stream name on the system the packs come from.
      if (piece.find(':') != std::string_view::npos) return std::nullopt;
      parts.push_back(piece);
    }
    i = j + 1;
  }
  fs::path out;
  for (auto p : parts) out /= fs::path(std::string(p));
  return out;
}

Result<void> extract_zip(const fs::path& archive, const fs::path& folder,
                         const UnpackLimits& limits) {
  return unpack(archive, folder, Format::zip, Layout::tree, limits);
}

Result<void> extract_zip_flat(const fs::path& archive, const fs::path& folder,
                              const UnpackLimits& limits) {
  return unpack(archive, folder, Format::zip, Layout::flat, limits);
}

Result<void> extract_7z_tree(const fs::path& archive, const fs::path& folder,
                             const UnpackLimits& limits) {
  return unpack(archive, folder, Format::sevenzip, Layout::tree, limits);
}

SevenZipSearch SevenZipSearch::from_environment() {
  SevenZipSearch s;
  s.env_override = platform::env_var("ZYV_7Z");
  if (auto dir = platform::exe_dir()) {
    s.program_dirs.push_back(*dir);
    s.program_dirs.push_back(*dir / "tools");
  }
  for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin"}) s.program_dirs.emplace_back(d);
  return s;
}

std::optional<fs::path> find_7z_program(const fs::path& data_root, const SevenZipSearch& search) {
  if (search.env_override && !search.env_override->empty()) {
    fs::path p(*search.env_override);
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  static constexpr const char* kNames[] = {"7zz", "7z"};
  for (const auto& dir : search.program_dirs)
    for (const char* n : kNames)
      if (platform::is_executable_file(dir / n)) return dir / n;
  for (const auto& dir : {data_root / "tools", data_root})
    for (const char* n : kNames)
      if (trusted_copy(dir / n)) return dir / n;
  return std::nullopt;
}

Result<void> extract_7z(const fs::path& archive, const fs::path& output,
                        const fs::path& data_root) {
  return extract_7z(archive, output, data_root, SevenZipSearch::from_environment());
}

namespace {

// What 7-Zip reports when the packed bytes themselves are damaged ("ERROR: CRC Failed : x",
// "ERROR: Data Error : x"): no reader gets the packed file out of such an archive.
constexpr std::string_view kSevenZipDataErrors[] = {"CRC Failed", "Data Error"};

// The first lines 7-Zip wrote to its standard error, each cut short: they name the archive's
// own entries, which may be long or not UTF-8.
std::vector<std::string> external_error_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty() && out.size() < 4) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) out.push_back(util::utf8_lossy(line.substr(0, 240)));
  }
  return out;
}

bool names_damaged_data(const Error& e) {
  for (const auto& cause : e.causes)
    for (auto marker : kSevenZipDataErrors)
      if (cause.find(marker) != std::string::npos) return true;
  return false;
}

// Runs the external program into `work`, stopping it when the volume runs below the floor. A
// failed run answers `kept` with the program's error lines as further causes.
Result<void> run_external_7z(const fs::path& program, const fs::path& archive, const fs::path& work,
                             const UnpackLimits& limits, const Error& kept) {
  platform::SpawnOptions o;
  o.program = program.string();
  o.args = {"x", "-y", fmt::format("-o{}", work.string()), archive.string()};
  o.stdin_spec = platform::StdinSpec::null_device();
  o.stdout_spec = platform::OutputSpec::null_device();
  o.stderr_spec = platform::OutputSpec::capture();
  o.capture_limit = 16 << 10;
  auto child = platform::spawn(o);
  if (!child) return fail(child.error());
  for (;;) {
    if (auto st = child->wait(limits.external_poll)) {
      if (!st->success()) {
        Error e = kept;
        for (auto& line : external_error_lines(child->stderr_text()))
          e.causes.push_back(std::move(line));
        return fail(std::move(e));
      }
      return {};
    }
    auto space = platform::volume_space(work);
    if (space && space->avail_bytes < limits.min_free_bytes) {
      child->kill();
      child->wait();
      return space_error(work, space->avail_bytes);
    }
  }
}

// An entry as the archive's headers list it.
struct ListedEntry {
  bool dir = false;
  std::uint64_t size = 0;
  bool exec = false;
};

// The archive's entries from its headers alone (libarchive unpacks nothing while only
// headers are read). Absent when the headers cannot be read, or when any entry is one the
// built-in reader would skip or could not unpack: a name that is not plainly enclosed
// (absolute, a drive, "..", "\", "." pieces), a link, a special file, an encrypted entry. Such
// archives take the built-in road, which decides about each entry as it always has.
std::optional<std::map<fs::path, ListedEntry>> clean_listing(const fs::path& archive_path) {
  ArchivePtr a(archive_read_new());
  if (!a) return std::nullopt;
  archive_read_support_format_7zip(a.get());
  archive_read_support_filter_none(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kReadBlock) != ARCHIVE_OK)
    return std::nullopt;
  std::map<fs::path, ListedEntry> out;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::nullopt;
    const char* raw = archive_entry_pathname_utf8(e);
    if (!raw) raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    const auto type = archive_entry_filetype(e);
    const bool dir = type == AE_IFDIR || (!name.empty() && name.back() == '/');
    while (!name.empty() && name.back() == '/') name.pop_back();
    auto safe = enclosed_name(name);
    if (!safe || safe->empty() || safe->generic_string() != name) return std::nullopt;
    if (!dir && type != AE_IFREG && type != 0) return std::nullopt;
    if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr)
      return std::nullopt;
    if (archive_entry_is_encrypted(e)) return std::nullopt;
    if (!dir && !archive_entry_size_is_set(e)) return std::nullopt;
    ListedEntry le;
    le.dir = dir;
    le.size = dir ? 0 : static_cast<std::uint64_t>(archive_entry_size(e));
    le.exec = (archive_entry_perm(e) & 0111) != 0;
    if (!out.emplace(*safe, le).second) return std::nullopt;  // a name twice
  }
  if (archive_read_has_encrypted_entries(a.get()) > 0) return std::nullopt;
  return out;
}

// Whether `work` holds exactly what the listing names: folders that are listed or lead to a
// listed entry, regular files listed with the listed size, nothing else (no link, no special
// file, nothing unlisted), and every listed file. Files get the modes the built-in reader
// gives them.
bool result_matches(const fs::path& work, const std::map<fs::path, ListedEntry>& listed) {
  std::set<fs::path> leading;
  for (const auto& [rel, _] : listed)
    for (fs::path p = rel.parent_path(); !p.empty(); p = p.parent_path()) leading.insert(p);
  std::size_t files_seen = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(work, fs::directory_options::none, ec), end; it != end;
       it.increment(ec)) {
    if (ec) return false;
    const fs::path rel = it->path().lexically_relative(work);
    std::error_code e2;
    const auto st = it->symlink_status(e2);
    if (e2) return false;
    auto found = listed.find(rel);
    if (st.type() == fs::file_type::directory) {
      if (!leading.contains(rel) && (found == listed.end() || !found->second.dir)) return false;
      continue;
    }
    if (st.type() != fs::file_type::regular || found == listed.end() || found->second.dir)
      return false;
    if (platform::file_length(it->path()) != found->second.size) return false;
    fs::permissions(it->path(), found->second.exec ? fs::perms(0755) : fs::perms(0644),
                    fs::perm_options::replace | fs::perm_options::nofollow, e2);
    if (e2) return false;
    ++files_seen;
  }
  if (ec) return false;
  std::size_t files_listed = 0;
  for (const auto& [_, e] : listed) files_listed += e.dir ? 0 : 1;
  return files_seen == files_listed;
}

Result<void> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(fmt::format("创建目录失败: {}", dir.string()), {ec.message()});
  return {};
}

// Large archives go to the external program first: it unpacks on every core, the built-in
// reader on one. Its output counts only when it is exactly what the headers list, checked
// the way the built-in reader checks each entry. True: `work` holds that output. False: the
// road was not taken or failed, and `work` is empty again for the built-in reader. The error
// is the lack of space, which no reader gets past.
Result<bool> unpack_with_external_first(const fs::path& archive, const fs::path& work,
                                        const fs::path& data_root, const SevenZipSearch& search,
                                        const UnpackLimits& limits) {
  if (platform::file_length(archive).value_or(0) < limits.external_first_min) return false;
  auto program = find_7z_program(data_root, search);
  if (!program) return false;
  auto listed = clean_listing(archive);
  if (!listed) return false;
  std::uint64_t need = 0;
  for (const auto& [_, e] : *listed) need += e.size;
  if (auto space = platform::volume_space(work);
      space && space->avail_bytes < need + limits.min_free_bytes) {
    return space_error(work, space->avail_bytes);
  }
  auto ran = run_external_7z(*program, archive, work, limits,
                             Error(fmt::format("解压 {} 失败：7-Zip 报错", archive.string())));
  // Out of space, or damaged bytes: the built-in reader would get no further.
  if (!ran && (is_space_error(ran.error()) || names_damaged_data(ran.error())))
    return std::unexpected(ran.error());
  if (ran && result_matches(work, *listed)) return true;
  std::error_code ec;
  fs::remove_all(work, ec);
  if (auto made = make_private_dir(work); !made) return std::unexpected(made.error());
  return false;
}

}  // namespace

Result<void> extract_7z(const fs::path& archive, const fs::path& output, const fs::path& data_root,
                        const SevenZipSearch& search, const UnpackLimits& limits) {
  fs::path work = archive;
  work.replace_extension("unpack");
  std::error_code ec;
  if (fs::symlink_status(work, ec).type() != fs::file_type::not_found) {
    fs::remove_all(work, ec);
    if (ec) return fail(fmt::format("清理临时目录失败: {}", work.string()), {ec.message()});
  }
  // The work folder goes on every way out: a failed unpack may have left up to the whole
  // payload (or links from the external program) beside the pack.
  struct RemoveWork {
    const fs::path& p;
    ~RemoveWork() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } remove_work{work};
  if (auto made = make_private_dir(work); !made) return made;

  auto external_first = unpack_with_external_first(archive, work, data_root, search, limits);
  if (!external_first) return fail(external_first.error());
  if (*external_first) {
    // Unpacked and checked.
  } else if (auto built_in = extract_7z_tree(archive, work, limits); !built_in) {
    // Out of space is not a reader fault: the external program would fill the disk too.
    if (is_space_error(built_in.error())) return built_in;
    Error kept(fmt::format("解压 {} 失败：{}", archive.string(), built_in.error().full()));
    auto program = find_7z_program(data_root, search);
    if (!program) return fail(kept);
    fs::remove_all(work, ec);
    if (auto made = make_private_dir(work); !made) return made;
    if (auto ran = run_external_7z(*program, archive, work, limits, kept); !ran) return ran;
  }

  auto files = regular_files(work);
  if (files.size() != 1) return fail(fmt::format("单文件 7z 条目数应为 1，实际 {}", files.size()));
  if (output.has_parent_path()) {
    fs::create_directories(output.parent_path(), ec);
    if (ec)
      return fail(fmt::format("创建目录失败: {}", output.parent_path().string()), {ec.message()});
  }
  // Same volume as a rule (the pack cache and the staging folder share the downloads
  // folder): a rename saves copying a large file; a copy is the fallback across volumes.
  fs::rename(files.front(), output, ec);
  if (ec) {
    ec.clear();
    const auto size = fs::file_size(files.front(), ec);
    auto space =
        platform::volume_space(output.parent_path().empty() ? fs::path(".") : output.parent_path());
    if (!ec && space && space->avail_bytes < size + limits.min_free_bytes)
      return space_error(output.parent_path(), space->avail_bytes);
    ec.clear();
    fs::copy_file(files.front(), output, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::error_code e2;
      fs::remove(output, e2);
      return fail(fmt::format("复制文件失败: {}", files.front().string()), {ec.message()});
    }
  }
  return {};
}

Result<void> extract_zip_single_file(const fs::path& archive, const fs::path& output,
                                     const UnpackLimits& limits) {
  const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
  return unpack(archive, folder, Format::zip, Layout::single, limits, output.filename());
}

}  // namespace zyv::install
