#include "transport/manifest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/output.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/text.h"

namespace zyv::varo {

namespace {

std::string sys_message(int err) { return os_error_text(err); }

struct DirId {
  std::uint64_t dev;
  std::uint64_t ino;
  auto operator<=>(const DirId&) const = default;
};

struct Pending {
  std::filesystem::path fs;  // as pushed: the walked folder joined with the names below it
  std::string rel;           // the manifest path of this folder ("" for the walked folder)
};

}  // namespace

std::string utf8_lossy(std::string_view s) {
  if (platform::is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    // Longest valid sequence at i (1..4 bytes), else one replacement character for the byte.
    std::size_t len = 0;
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t want = b < 0x80         ? 1
                       : (b >> 5) == 6  ? 2
                       : (b >> 4) == 14 ? 3
                       : (b >> 3) == 30 ? 4
                                        : 0;
    if (want && i + want <= s.size() && platform::is_valid_utf8(s.substr(i, want))) len = want;
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      // Continuation bytes of the broken sequence belong to the same replacement.
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && want > 1) {
        ++i;
        --want;
      }
    }
  }
  return out;
}

Result<std::string> sha256_file(const std::filesystem::path& file) {
  auto digest = platform::sha256_file(file);
  if (digest) return std::move(*digest);
  const auto& e = digest.error();
  switch (e.step) {
    case platform::FileReadError::Step::open:
      return fail(fmt::format("打开失败 {}", utf8_lossy(file.string())),
                  {sys_message(e.code.value())});
    case platform::FileReadError::Step::read:
      return fail(sys_message(e.code.value()));
    case platform::FileReadError::Step::no_hash:
    case platform::FileReadError::Step::no_memory:
      break;
  }
  return fail(sys_message(ENOMEM));
}

void sort_entries(std::vector<FileEntry>& files) {
  // std::string compares through char_traits<char>, which compares as unsigned char.
  std::stable_sort(files.begin(), files.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
}

std::string manifest_id(const std::vector<FileEntry>& files) {
  Sha256 h;
  for (const auto& f : files) {
    h.update(f.path.data(), f.path.size());
    const unsigned char zero = 0;
    h.update(&zero, 1);
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(f.size >> (8 * i));
    h.update(le, 8);
    h.update(&zero, 1);
    h.update(f.sha256.data(), f.sha256.size());
  }
  return h.hex_digest();
}

std::optional<std::string> real_path(const std::filesystem::path& p) {
  return platform::resolved_path(p);
}

bool path_within(std::string_view root, std::string_view p) {
  if (root.empty()) return false;
  if (p == root) return true;
  if (root == "/") return p.starts_with('/');
  return p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/';
}

namespace {

// Why a name cannot be part of a unit, or nullptr. The fetch refuses a path with "\", ":" or
// a control character in a component (resolve_unit_path), so a seed that published one would
// offer a unit nobody can complete; a ".zyvpart" is what a broken fetch left behind and would
// make the folder a different unit.
const char* refused_name(std::string_view raw) {
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\') return "名字里有反斜杠，对端不会接受";
    if (ch == ':' || c < 0x20) return "名字里有冒号或控制字符，对端不会接受";
  }
  if (raw.ends_with(".zyvpart")) return "是下载留下的 .zyvpart 文件，不属于单元";
  return nullptr;
}

}  // namespace

Result<Manifest> build_manifest(const std::filesystem::path& folder, std::string name) {
  std::vector<FileEntry> entries;
  std::vector<Pending> stack{{folder, std::string()}};
  std::set<DirId> visited;
  if (const auto st = platform::file_status(folder); st && st->dir)
    visited.insert({st->dev, st->ino});
  // Links are taken only when they resolve inside this folder: a unit never carries what a
  // link inside it points to elsewhere on the machine.
  const std::optional<std::string> root = real_path(folder);

  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir.fs, ec);
    if (ec) {
      return fail(fmt::format("读目录失败 {}", utf8_lossy(dir.fs.string())),
                  {sys_message(ec.value())});
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      const std::string raw = it->path().filename().native();
      if (raw.starts_with('.')) continue;
      const std::filesystem::path path = dir.fs / raw;
      const std::string name_text = utf8_lossy(raw);
      const std::string rel = dir.rel.empty() ? name_text : dir.rel + "/" + name_text;

      const auto lst = platform::link_status(path);
      if (!lst) continue;
      const bool link = lst->link;
      const auto st = link ? platform::file_status(path) : lst;
      if (!st) continue;  // dangling link
      if (!st->dir && !st->regular) continue;
      if (const char* why = refused_name(raw)) {
        log_line(fmt::format("WARN {}，跳过: {}", why, rel));
        continue;
      }
      if (link) {
        const auto target = real_path(path);
        if (!root || !target || !path_within(*root, *target)) {
          log_line(fmt::format("WARN 链接指向单元目录之外，跳过: {}", rel));
          continue;
        }
      }
      if (st->dir) {
        if (!visited.insert({st->dev, st->ino}).second) {
          log_line(fmt::format("WARN 目录已经走过（链接回到了走过的目录），跳过: {}", rel));
          continue;
        }
        stack.push_back({path, rel});
        continue;
      }
      auto digest = sha256_file(path);
      if (!digest) return fail(std::move(digest.error()));
      // For a link to a file this is the target's length: the length that a peer can fetch.
      entries.push_back(FileEntry{rel, st->size, std::move(*digest)});
    }
    if (ec) return fail(sys_message(ec.value()));
  }

  sort_entries(entries);
  Manifest m;
  m.name = std::move(name);
  m.id = manifest_id(entries);
  for (const auto& e : entries) m.total += e.size;
  m.files = std::move(entries);
  return m;
}

Result<int> open_unit_file(const std::string& unit_real, const std::filesystem::path& local) {
  // Non-blocking, so that a FIFO put in a file's place cannot hold the caller.
  auto fd = platform::open_read_no_wait(local);
  if (!fd) return fail(sys_message(fd.error().value()));
  const auto st = platform::descriptor_status(fd->get());
  if (!st) return fail(sys_message(st.error().value()));
  if (!st->regular) return fail("不是普通文件");
  // Where the opened file really is, whatever links led there since the walk.
  const auto where = platform::descriptor_path(fd->get());
  if (!where) return fail(where.error().message());
  if (!path_within(unit_real, where->string())) return fail("文件在单元目录之外（经由链接）");
  if (const auto ec = platform::make_blocking(fd->get())) return fail(sys_message(ec.value()));
  return fd->release();
}

Result<std::filesystem::path> resolve_unit_path(const std::filesystem::path& unit_folder,
                                                std::string_view manifest_path) {
  auto refuse = [&] { return fail(fmt::format("清单里的路径不合法: {}", manifest_path)); };
  if (manifest_path.find('\\') != std::string_view::npos) return refuse();
  if (manifest_path.starts_with('/')) return refuse();
  std::filesystem::path out = unit_folder;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = manifest_path.find('/', start);
    const std::string_view comp = manifest_path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp.empty() || comp == ".." || comp.find(':') != std::string_view::npos) return refuse();
    for (char c : comp) {
      if (static_cast<unsigned char>(c) < 0x20) return refuse();
    }
    out /= std::string(comp);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace zyv::varo
