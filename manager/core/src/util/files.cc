/*
 * Replaces, reads and hashes files, and cleans up paths and UTF-8 text. A change to a shared file
 * takes the file's lock, reads the present content, asks the callback for a decision and passes
 * new content to the atomic writer, which fills a temporary file and renames it over the target.
 * File failures come back as a Result whose message names the step and, where there is one, the
 * system's reason. The path functions work on the text of a path and do not touch the disk.
 */
#include "util/files.h"

#include <cerrno>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "zyv/platform/fd_io.h"
#include "zyv/platform/file_lock.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/sha256.h"
#include "zyv/platform/system.h"
#include "zyv/platform/text.h"

namespace zyv::util {

namespace fs = std::filesystem;

namespace {

// The path's pieces between separators, without empty and "." pieces.
std::vector<std::string> named_pieces(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The loop also runs once with i at the end of the text, which yields an empty piece that is
  // dropped; the last piece then sets i past the end and stops it.
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string piece = s.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
    i = j + 1;
  }
  return out;
}

}  // namespace

fs::path atomic_temp_path(const fs::path& target) {
  fs::path tmp = target;
  // Only the last extension is replaced, so a.json and a.toml in one folder get the same temporary
  // name within a process. The process id keeps other processes apart.
  tmp.replace_extension("tmp" + std::to_string(platform::process_id()));
  return tmp;
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error("无法创建目录 " + parent.string(), {ec.message()}));
  }
  const fs::path tmp = atomic_temp_path(target);
  // Threads of this process that replace files of the same stem share the temporary name;
  // without this they could interleave their bytes in it.
  static std::mutex stripes[16];
  // The stripe is picked by the temporary name, not the target, so two targets that share that
  // name also share the lock. Unrelated names may fall on the same stripe and then merely wait for
  // each other.
  std::lock_guard lock(stripes[std::hash<std::string>{}(tmp.string()) % 16]);
  // Never delete the target first: a crash between the two steps would lose it.
  auto r = platform::write_file_bytes(tmp, bytes, mode, /*sync=*/true);
  // The rename runs only after the write has succeeded; a partly written file must not replace the
  // target.
  if (r) r = platform::replace_file(tmp, target);
  if (!r) {
    // What a failed write or rename left under the temporary name goes with it; a folder in
    // that place was never ours.
    if (auto st = platform::link_status(tmp); st && !st->dir) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
  }
  return r;
}

Result<void> change_shared_file(
    const fs::path& file,
    const std::function<FileChange(const std::optional<std::string>&)>& change, unsigned mode,
    std::size_t max_bytes, std::optional<platform::FileStamp>* written) {
  const fs::path parent = file.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error("无法创建目录 " + parent.string(), {ec.message()}));
  }
  // The lock is taken before the read and held until the function returns, so reading, deciding
  // and writing form one step for everyone who uses this lock.
  auto lock = platform::FileLock::take(file);
  if (!lock) return fail(lock.error());
  std::optional<std::string> now;
  // Asking for one byte more than allowed tells a file of exactly max_bytes, which is accepted,
  // from a longer one, which would otherwise look complete after being cut off.
  if (auto bytes = read_file_at_most(file, max_bytes + 1); bytes && bytes->size() <= max_bytes) {
    now = std::move(*bytes);
  }
  FileChange what = change(now);
  switch (what.kind) {
    case FileChange::Kind::keep:
      return {};
    case FileChange::Kind::replace: {
      auto r = write_file_atomic(file, what.bytes, mode);
      if (r && written) *written = platform::file_stamp(file);
      return r;
    }
    case FileChange::Kind::remove: {
      std::error_code ec;
      // A file that is already missing is no error here: remove then returns false and leaves ec
      // clear.
      fs::remove(file, ec);
      if (ec) return fail(Error("删除文件失败 " + file.string(), {ec.message()}));
      return {};
    }
  }
  return {};
}

std::string sha256_hex(std::string_view bytes) { return platform::sha256_hex(bytes); }

namespace {

// The system's reason, the way every file error of this module shows it.
std::string reason(const std::error_code& ec) {
  // An error code of zero would be worded as success, so EIO stands in for it.
  return std::system_category().message(ec.value() ? ec.value() : EIO);
}

}  // namespace

Result<std::string> file_sha256_hex(const fs::path& file) {
  auto digest = platform::sha256_file(file);
  if (digest) return std::move(*digest);
  const auto& e = digest.error();
  switch (e.step) {
    case platform::FileReadError::Step::open:
      return fail("打开文件失败: " + file.string(), {reason(e.code)});
    case platform::FileReadError::Step::read:
      return fail(reason(e.code));
    case platform::FileReadError::Step::no_hash:
      return fail("SHA-256 不可用");
    case platform::FileReadError::Step::no_memory:
      break;
  }
  return fail("内存不足");
}

Result<std::string> read_file(const fs::path& file) {
  return read_file_at_most(file, std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_file_at_most(const fs::path& file, std::size_t limit) {
  auto bytes = platform::read_file_prefix(file, limit);
  if (bytes) return std::move(*bytes);
  const auto& e = bytes.error();
  if (e.step == platform::FileReadError::Step::open)
    return fail("打开文件失败: " + file.string(), {reason(e.code)});
  return fail("读取文件失败: " + file.string(), {reason(e.code)});
}

Result<StampedRead> read_file_stamped(const fs::path& file, std::size_t limit,
                                      const std::optional<platform::FileStamp>& known) {
  auto fd = platform::open_for_reading(file);
  if (!fd) return fail("打开文件失败: " + file.string(), {reason(fd.error())});
  StampedRead out;
  // The stamp of the open file, so the bytes read below are of the version it names.
  out.stamp = platform::file_stamp_of(fd->get());
  // A match leaves bytes absent, which tells the caller to keep what it has. Without a stamp, or
  // without a known one, the file is read.
  if (out.stamp && known && *known == *out.stamp) return out;
  auto bytes = platform::read_prefix_of(fd->get(), limit);
  if (!bytes) return fail("读取文件失败: " + file.string(), {reason(bytes.error())});
  out.bytes = std::move(*bytes);
  return out;
}

std::string path_file_name(const fs::path& path) {
  auto pieces = named_pieces(path.string());
  if (pieces.empty() || pieces.back() == "..") return {};
  return utf8_lossy(pieces.back());
}

fs::path path_parent(const fs::path& path) {
  auto pieces = named_pieces(path.string());
  if (pieces.empty() || pieces.back() == "..") return {};
  // Drop trailing separators and "." pieces, then the last name.
  std::string s = path.string();
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.pop_back();
    } else if (s == "." || s.ends_with("/.")) {
      // Taking off just the "." leaves a separator for the next round: "a/b/./" shrinks to
      // "a/b/.", "a/b/" and "a/b", whose parent is "a".
      s.pop_back();
    } else {
      break;
    }
  }
  return fs::path(s).parent_path();
}

Result<std::string> normalize_rel_path(std::string_view text) {
  std::string t = platform::trim_unicode(text);
  for (auto& c : t) {
    // Backslashes are turned before the checks, so that "..\x" is recognised as holding a ".."
    // piece and "\x" as absolute.
    if (c == '\\') c = '/';
  }
  if (!t.empty() && (t[0] == '/' || t.find(':') != std::string::npos)) {
    return fail("分发文件路径必须是相对路径: " + std::string(text));
  }
  std::vector<std::string> kept;
  std::size_t i = 0;
  while (i <= t.size()) {
    std::size_t j = t.find('/', i);
    if (j == std::string::npos) j = t.size();
    std::string piece = t.substr(i, j - i);
    // A ".." piece is refused even where it would stay inside the folder, as in "a/../b". Other
    // input is tidied: "a\.//b" becomes "a/b".
    if (piece == "..") return fail("分发文件路径不能越界: " + std::string(text));
    if (!piece.empty() && piece != ".") kept.push_back(std::move(piece));
    i = j + 1;
  }
  if (kept.empty()) return fail("空文件路径");
  std::string out;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k) out.push_back('/');
    out += kept[k];
  }
  return out;
}

fs::path native_rel_path(std::string_view rel) {
  fs::path out;
  std::string piece;
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      // A leading separator only yields an empty piece, so it cannot make the result absolute. A
      // ".." piece is passed through as it stands.
      if (!piece.empty()) out /= piece;
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) out /= piece;
  return out;
}

std::string utf8_lossy(std::string_view s) {
  if (platform::is_valid_utf8(s)) return std::string(s);
  // One U+FFFD per maximal invalid subpart, as the Unicode standard recommends.
  std::string out;
  out.reserve(s.size() + 8);
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b0 = byte(i);
    // This stays 0 for bytes that cannot start a character: stray continuation bytes, 0xC0, 0xC1
    // and 0xF5 upwards. Each of them becomes one U+FFFD.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      // The narrowed ranges shut out overlong forms (after 0xE0 and 0xF0), surrogates (after 0xED)
      // and values above U+10FFFF (after 0xF4).
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    std::size_t got = 0;
    while (got < need && i + 1 + got < s.size()) {
      unsigned char b = byte(i + 1 + got);
      bool ok = got == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++got;
    }
    if (need > 0 && got == need) {
      out.append(s.substr(i, need + 1));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Skips the lead byte and the continuation bytes accepted with it, but not the byte that broke
    // the sequence. E2 82 41 gives one U+FFFD for the first two bytes, and 41 is then read afresh
    // as "A".
    i += 1 + got;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[n] is the first byte left out; if it continues a character, the cut would split that
  // character and moves back. For 61 C3 A9 and a limit of 2, n goes from 2 to 1 and only "a"
  // remains.
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace zyv::util
