#include "install/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "zyv/platform/env.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/process.h"
#include "zyv/platform/unique_fd.h"

namespace zyv::install {
namespace fs = std::filesystem;

namespace {

// 64 KiB reads keep the buffer in cache; 1 MiB reads cost more system time than they save.
constexpr std::size_t kReadBlock = 64 << 10;

bool is_sep(char c) { return c == '/' || c == '\\'; }

std::string errno_text(int e) { return std::strerror(e); }

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "未知错误";
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

enum class Format { zip, sevenzip };

// Copies the entry's bytes into a new file. Opening with O_NOFOLLOW means a link already
// lying at the output path is never written through.
Result<void> write_entry(archive* a, const fs::path& out, mode_t mode) {
  platform::UniqueFd fd(
      ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return fail(fmt::format("创建文件失败: {}", out.string()), {errno_text(errno)});
  const void* buf = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t end = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail("读取压缩包数据失败", {archive_text(a)});
    const char* p = static_cast<const char*>(buf);
    std::size_t left = size;
    la_int64_t at = offset;
    while (left > 0) {
      ssize_t w = ::pwrite(fd.get(), p, left, at);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("写入文件失败: {}", out.string()), {errno_text(errno)});
      }
      p += w;
      at += w;
      left -= static_cast<std::size_t>(w);
    }
    end = std::max(end, at);
  }
  // A sparse tail (offset past the last block) still gives the file its full length.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size < end) {
    if (::ftruncate(fd.get(), end) != 0)
      return fail(fmt::format("写入文件失败: {}", out.string()), {errno_text(errno)});
  }
  if (::close(fd.release()) != 0)
    return fail(fmt::format("写入文件失败: {}", out.string()), {errno_text(errno)});
  return {};
}

Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("创建目录失败: {}", dir.string()), {ec.message()});
  return {};
}

Result<void> unpack(const fs::path& archive_path, const fs::path& folder, Format format,
                    bool flat) {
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

  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail("读取压缩包条目失败", {archive_text(a.get())});
    const char* raw = archive_entry_pathname_utf8(e);
    if (!raw) raw = archive_entry_pathname(e);
    std::string_view name = raw ? raw : "";
    auto safe = enclosed_name(name);
    if (!safe) continue;
    const mode_t type = archive_entry_filetype(e);
    const bool dir_entry = (!name.empty() && is_sep(name.back())) || type == AE_IFDIR;
    if (dir_entry) {
      if (flat) continue;
      if (auto d = make_dirs(folder / *safe); !d) return d;
      continue;
    }
    // Links and device files are not part of a package; a link could aim anywhere.
    if (type != AE_IFREG && type != 0) continue;
    if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr) continue;
    if (safe->empty()) continue;
    fs::path out = flat ? folder / safe->filename() : folder / *safe;
    if (!flat) {
      if (auto d = make_dirs(out.parent_path()); !d) return d;
    }
    const mode_t mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
    if (auto w = write_entry(a.get(), out, mode); !w) return w;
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

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A copy in the data root must belong to root or to us and be writable by no one else.
bool trusted_copy(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return ::access(p.c_str(), X_OK) == 0;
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

Result<void> extract_zip(const fs::path& archive, const fs::path& folder) {
  return unpack(archive, folder, Format::zip, false);
}

Result<void> extract_zip_flat(const fs::path& archive, const fs::path& folder) {
  return unpack(archive, folder, Format::zip, true);
}

Result<void> extract_7z_tree(const fs::path& archive, const fs::path& folder) {
  return unpack(archive, folder, Format::sevenzip, false);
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
      if (is_file(dir / n) && ::access((dir / n).c_str(), X_OK) == 0) return dir / n;
  for (const auto& dir : {data_root / "tools", data_root})
    for (const char* n : kNames)
      if (trusted_copy(dir / n)) return dir / n;
  return std::nullopt;
}

Result<void> extract_7z(const fs::path& archive, const fs::path& output,
                        const fs::path& data_root) {
  return extract_7z(archive, output, data_root, SevenZipSearch::from_environment());
}

Result<void> extract_7z(const fs::path& archive, const fs::path& output, const fs::path& data_root,
                        const SevenZipSearch& search) {
  fs::path work = archive;
  work.replace_extension("unpack");
  std::error_code ec;
  if (fs::symlink_status(work, ec).type() != fs::file_type::not_found) {
    fs::remove_all(work, ec);
    if (ec) return fail(fmt::format("清理临时目录失败: {}", work.string()), {ec.message()});
  }
  fs::create_directories(work, ec);
  if (ec) return fail(fmt::format("创建目录失败: {}", work.string()), {ec.message()});

  if (auto built_in = extract_7z_tree(archive, work); !built_in) {
    Error kept(fmt::format("解压 {} 失败：{}", archive.string(), built_in.error().full()));
    auto program = find_7z_program(data_root, search);
    if (!program) return fail(kept);
    fs::remove_all(work, ec);
    ec.clear();
    fs::create_directories(work, ec);
    if (ec) return fail(fmt::format("创建目录失败: {}", work.string()), {ec.message()});
    platform::SpawnOptions o;
    o.program = program->string();
    o.args = {"x", "-y", fmt::format("-o{}", work.string()), archive.string()};
    o.stdin_spec = platform::StdinSpec::null_device();
    o.stdout_spec = platform::OutputSpec::null_device();
    o.stderr_spec = platform::OutputSpec::null_device();
    auto child = platform::spawn(o);
    if (!child) return fail(child.error());
    auto st = child->wait();
    if (!st || !st->success()) return fail(kept);
  }

  auto files = regular_files(work);
  if (files.size() != 1) {
    fs::remove_all(work, ec);
    return fail(fmt::format("单文件 7z 条目数应为 1，实际 {}", files.size()));
  }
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
    fs::copy_file(files.front(), output, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(fmt::format("复制文件失败: {}", files.front().string()), {ec.message()});
  }
  fs::remove_all(work, ec);
  return {};
}

}  // namespace zyv::install
