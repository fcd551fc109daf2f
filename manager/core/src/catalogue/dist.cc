/*
 * Reads the file, digest, size and mirror parts of a catalogue entry and checks or copies the
 * files on disk that they describe. An entry's "files" comes as a list of objects or as an object
 * of path to digest, and each reader handles both forms. dist_files is the strict reading, failing
 * the whole entry on a bad path or size; entry_file_digests is the lenient one, whose pairs feed
 * the combined digest, the payload test and verify_entry_files. Mirrors go through parse_mirrors
 * and are then added to the finished files by add_mirror_urls. The functions keep no state between
 * calls here.
 */
#include "catalogue/dist.h"

#include <fmt/format.h>

#include <algorithm>

#include "catalogue/host_speed.h"
#include "store/store.h"
#include "util/files.h"
#include "util/json_io.h"
#include "util/saturating.h"
#include "zyv/platform/text.h"

namespace zyv::catalogue {

namespace fs = std::filesystem;

namespace {

// Catalogue paths may be written with either separator, while the URLs built from them need "/".
std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

void push_item(std::vector<std::string>& out, std::string_view item) {
  std::string t = platform::trim_unicode(item);
  if (!t.empty()) out.push_back(std::move(t));
}

// Keeps one record per exact URL: a repeat replaces the settings but stays at the first one's
// place, so the order of the list holds. A mirror without a URL is dropped here, which spares the
// callers that check.
void merge_mirror(std::vector<Mirror>& list, Mirror m) {
  if (m.url.empty()) return;
  for (auto& existing : list) {
    if (existing.url == m.url) {
      existing = std::move(m);
      return;
    }
  }
  list.push_back(std::move(m));
}

}  // namespace

// Accepts one text holding several items or an array of texts. Only the single text is split: "a
// b" gives two items, but ["a b"] gives one. Any other kind of value, or null, gives an empty
// list.
std::vector<std::string> parse_str_list(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    std::size_t start = 0;
    // Runs one step past the end so that the last item is pushed too. For "a, b" the comma pushes
    // "a", the space pushes an empty piece that push_item drops, and i == 4 pushes "b".
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '\n' || s[i] == '\r' || s[i] == ',' || s[i] == ' ' ||
          s[i] == '\t') {
        push_item(out, std::string_view(s).substr(start, i - start));
        start = i + 1;
      }
    }
  } else if (value->is_array()) {
    for (const auto& e : *value) {
      if (e.is_string()) push_item(out, e.get_ref<const std::string&>());
    }
  }
  return out;
}

Error size_out_of_range(std::string_view shown) {
  return Error(fmt::format("文件大小超出范围：{}", shown));
}

// Three outcomes: a size, no size (absent, or neither an integer nor a text that reads as one), or
// an error when the number is above kMaxDeclaredSize. Negative numbers pass through as they are,
// so callers that add sizes up must test the sign.
Result<std::optional<std::int64_t>> declared_size(const Json& holder, std::string_view key) {
  const Json* v = util::json_member(holder, key);
  if (v == nullptr) return std::optional<std::int64_t>();
  const auto max = static_cast<std::int64_t>(kMaxDeclaredSize);
  if (v->is_number_integer()) {
    // An unsigned number is compared as unsigned: one above the int64 range would turn negative if
    // converted first and slip under the limit.
    const bool over = v->is_number_unsigned() ? v->get<std::uint64_t>() > kMaxDeclaredSize
                                              : v->get<std::int64_t>() > max;
    if (over) return fail(size_out_of_range(v->dump()));
    return std::optional<std::int64_t>(v->get<std::int64_t>());
  }
  if (!v->is_string()) return std::optional<std::int64_t>();
  const std::string& text = v->get_ref<const std::string&>();
  if (auto n = util::parse_i64(text)) {
    if (*n > max) return fail(size_out_of_range(text));
    return std::optional<std::int64_t>(*n);
  }
  // parse_i64 gave nothing, which means either no number or one too large. Digits alone, such as
  // "9223372036854775808", mean too large and are an error; "abc" counts as no size. A negative
  // text below the range has a "-" and so also counts as no size.
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  if (decimal) return fail(size_out_of_range(text));  // past the signed range
  return std::optional<std::int64_t>();
}

// A list item without a path or a digest is skipped, but one with both must have a readable path
// and sizes, or the whole result is an error. The object form carries paths and digests alone, so
// its files have no sizes, mirrors or packing.
Result<std::vector<DistFile>> dist_files(const Json& entry) {
  std::vector<DistFile> out;
  std::string base =
      std::string(platform::trim_trailing_slashes(util::json_str(entry, "base_url")));
  const Json* files = util::json_member(entry, "files");
  if (files && files->is_array()) {
    for (const auto& e : *files) {
      std::string path = util::json_str(e, "path");
      std::string sha = util::json_str(e, "sha256");
      if (path.empty() || sha.empty()) continue;
      DistFile f;
      f.url = util::json_str(e, "url");
      // The item's own "url" wins; otherwise base_url is joined with the path as the catalogue
      // wrote it, not the normalized one. With neither, the URL stays empty and the file is still
      // returned.
      if (f.url.empty() && !base.empty()) f.url = fmt::format("{}/{}", base, slashes(path));
      auto norm = util::normalize_rel_path(path);
      if (!norm) return fail(norm.error());
      f.path = *norm;
      const Json* mirrors = util::json_member(e, "mirrors");
      // "mirror" is a second spelling, looked at only when "mirrors" is not found; the two are not
      // merged.
      if (mirrors == nullptr) mirrors = util::json_member(e, "mirror");
      f.mirrors = parse_str_list(mirrors);
      f.sha256 = std::move(sha);
      auto size = declared_size(e, "size");
      if (!size) return fail(size.error());
      f.size = *size;
      auto raw_size = declared_size(e, "raw_size");
      if (!raw_size) return fail(raw_size.error());
      f.raw_size = *raw_size;
      f.raw_sha256 = util::json_str(e, "raw_sha256");
      // Lowered because pack_cache_path compares it with "7z" and "zip" exactly.
      f.pack = platform::ascii_lower(util::json_str(e, "pack"));
      out.push_back(std::move(f));
    }
  } else if (files && files->is_object()) {
    for (auto it = files->begin(); it != files->end(); ++it) {
      if (it.key().empty() || !it.value().is_string() ||
          it.value().get_ref<const std::string&>().empty()) {
        continue;
      }
      DistFile f;
      auto norm = util::normalize_rel_path(it.key());
      if (!norm) return fail(norm.error());
      f.path = *norm;
      if (!base.empty()) f.url = fmt::format("{}/{}", base, slashes(it.key()));
      f.sha256 = it.value().get<std::string>();
      out.push_back(std::move(f));
    }
  }
  return out;
}

// Takes a text of several URLs, or an array mixing plain texts and objects. Texts become enabled
// mirrors with a kbps of 2048; objects keep Mirror's defaults for whatever they leave out or give
// in the wrong type.
std::vector<Mirror> parse_mirrors(const Json* value) {
  std::vector<Mirror> out;
  if (value == nullptr) return out;
  if (value->is_string()) {
    for (auto& u : parse_str_list(value)) merge_mirror(out, Mirror{std::move(u), true, 2048});
    return out;
  }
  if (!value->is_array()) return out;
  for (const auto& e : *value) {
    if (e.is_object()) {
      Mirror m;
      const Json* u = util::json_member(e, "url");
      if (u == nullptr) u = util::json_member(e, "base");
      if (u && u->is_string()) m.url = platform::trim_unicode(u->get_ref<const std::string&>());
      if (const Json* k = util::json_member(e, "kbps")) {
        // The unsigned test comes first so that values above the int64 range are kept whole. Zero
        // falls to the second test, fails there too, and leaves the default in place.
        if (k->is_number_unsigned() && k->get<std::uint64_t>() > 0) {
          m.kbps = k->get<std::uint64_t>();
        } else if (k->is_number_integer() && k->get<std::int64_t>() > 0) {
          m.kbps = static_cast<std::uint64_t>(k->get<std::int64_t>());
        }
      }
      if (const Json* en = util::json_member(e, "enabled"); en && en->is_boolean())
        m.enabled = en->get<bool>();
      merge_mirror(out, std::move(m));
    } else if (e.is_string()) {
      merge_mirror(out,
                   Mirror{platform::trim_unicode(e.get_ref<const std::string&>()), true, 2048});
    }
  }
  return out;
}

std::vector<std::string> mirror_bases(const std::vector<Mirror>& mirrors) {
  std::vector<std::string> bases;
  for (const auto& m : mirrors) {
    if (m.enabled && !m.url.empty()) bases.emplace_back(platform::trim_trailing_slashes(m.url));
  }
  return bases;
}

// Appends one URL per enabled mirror to each file, after the mirrors the file already has. Because
// merge_mirror compares URLs exactly, "host/a" and "host/a/" are two mirrors with one base; the
// search below keeps their common URL from being added twice.
void add_mirror_urls(std::vector<DistFile>& files, const std::vector<Mirror>& mirrors) {
  const std::vector<std::string> bases = mirror_bases(mirrors);
  if (bases.empty()) return;
  note_url_hosts(mirrors);
  for (auto& f : files) {
    std::string rel = slashes(f.path);
    for (const auto& b : bases) {
      std::string u = fmt::format("{}/{}", b, rel);
      if (std::find(f.mirrors.begin(), f.mirrors.end(), u) == f.mirrors.end())
        f.mirrors.push_back(std::move(u));
    }
  }
}

// Paths are returned as written, without normalizing, so a path that dist_files refuses still
// appears here. An object's pairs follow its member order, which file_digests_sha256 depends on.
DigestPairs entry_file_digests(const Json& entry) {
  DigestPairs out;
  const Json* files = util::json_member(entry, "files");
  if (files && files->is_array()) {
    for (const auto& e : *files) {
      std::string path = util::json_str(e, "path");
      std::string sha = util::json_str(e, "sha256");
      if (!path.empty() && !sha.empty()) out.emplace_back(std::move(path), std::move(sha));
    }
  } else if (files && files->is_object()) {
    for (auto it = files->begin(); it != files->end(); ++it) {
      if (!it.key().empty() && it.value().is_string() &&
          !it.value().get_ref<const std::string&>().empty()) {
        out.emplace_back(it.key(), it.value().get<std::string>());
      }
    }
  }
  return out;
}

std::string entry_sha256(const Json& entry) {
  std::string own = util::json_str(entry, "sha256");
  if (!own.empty()) return own;
  return file_digests_sha256(entry_file_digests(entry));
}

// Hashes lines of "path:digest" joined by newlines, with none at the end: two files give
// "a:11\nb:22". Order, spelling and letter case all change the result. No pairs gives "" rather
// than the hash of an empty text, so callers can tell that there is nothing to identify.
std::string file_digests_sha256(const DigestPairs& pairs) {
  if (pairs.empty()) return {};
  std::string text;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) text += '\n';
    text += pairs[i].first;
    text += ':';
    text += pairs[i].second;
  }
  return util::sha256_hex(text);
}

std::uint64_t entry_total_size(const Json& entry) {
  // What dist_files would take of the entry, without making its files: a list whose files
  // all read gives the sum of their sizes; a "files" object declares none; a file that does
  // not read (its path or a size) makes the sum 0.
  const Json* files = util::json_member(entry, "files");
  if (!files || !files->is_array()) return 0;
  // Returns views into the entry's own strings, valid while the entry lives, so no text is copied
  // for each file.
  auto text = [](const Json& f, std::string_view key) -> std::string_view {
    const Json* v = util::json_member(f, key);
    return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : "";
  };
  std::uint64_t total = 0;
  for (const auto& f : *files) {
    const std::string_view path = text(f, "path");
    if (path.empty() || text(f, "sha256").empty()) continue;
    if (!util::normalize_rel_path(path)) return 0;
    auto size = declared_size(f, "size");
    if (!size || !declared_size(f, "raw_size")) return 0;
    // An absent, zero or negative size adds nothing. raw_size is read above only to see whether it
    // is valid and is never part of the sum.
    if (*size && **size > 0)
      total = util::saturating_add(total, static_cast<std::uint64_t>(**size));
  }
  return total;
}

bool entry_has_payload(const Json& entry) {
  if (!util::json_str(entry, "url").empty()) return true;
  return !entry_file_digests(entry).empty();
}

// Names the cached pack by its digest, so files with the same sha256 and pack kind share one path.
// The raw digest comes next, and last a hash of the URL, which could not itself serve as a file
// name.
fs::path pack_cache_path(const fs::path& downloads_dir, const DistFile& file) {
  std::string key = !file.sha256.empty()       ? file.sha256
                    : !file.raw_sha256.empty() ? file.raw_sha256
                                               : util::sha256_hex(file.url);
  std::string ext = file.pack == "7z" ? ".7z" : file.pack == "zip" ? ".zip" : "";
  return downloads_dir / ".cache" / "pack" / (key + ext);
}

fs::path pack_cache_path(const store::Store& store, const DistFile& file) {
  return pack_cache_path(store.downloads_dir, file);
}

// Tests from cheapest to dearest: the kind of file, then the length, then a hash of the whole
// content. With an empty sha256 the first two decide alone, and a file that cannot be measured or
// read does not match.
bool local_file_matches(const fs::path& path, bool check_size, std::uint64_t size,
                        std::string_view sha256) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  if (check_size) {
    auto len = fs::file_size(path, ec);
    if (ec || len != size) return false;
  }
  if (sha256.empty()) return true;
  auto got = util::file_sha256_hex(path);
  return got && platform::eq_ignore_ascii_case(*got, sha256);
}

// Stops at the first file that is missing, unreadable or different, and names it in the error. An
// empty list succeeds without touching the disk.
Result<void> verify_entry_files(const fs::path& folder, const DigestPairs& pairs) {
  for (const auto& [path, sha] : pairs) {
    // A catalogue path that would leave the folder names no file of it: count it as missing.
    auto rel = util::normalize_rel_path(path);
    if (!rel) return fail(fmt::format("缺少文件 {}", path));
    fs::path p = folder / fs::path(*rel);
    std::error_code ec;
    (void)fs::status(p, ec);
    if (ec || !fs::exists(p, ec)) return fail(fmt::format("缺少文件 {}", path));
    auto got = util::file_sha256_hex(p);
    if (!got) return fail(got.error());
    if (!platform::eq_ignore_ascii_case(*got, sha))
      return fail(fmt::format("hash 不匹配 {}", path));
  }
  return {};
}

// Merges source into target: files of the same name are overwritten, and others already in target
// stay. A source that cannot be opened counts as nothing to copy and succeeds. An error partway
// leaves what was copied so far in place.
Result<void> copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec),
      end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::path& p = it->path();
    // Links are not followed: one pointing outside the tree would copy a file from elsewhere.
    std::error_code lec;
    if (it->is_symlink(lec)) continue;
    std::error_code rel_ec;
    fs::path rel = fs::relative(p, source, rel_ec);
    if (rel_ec || rel.empty()) return fail(fmt::format("无法取得相对路径: {}", p.string()));
    fs::path dst = target / rel;
    std::error_code e2;
    // Directories are created in their own right, so empty ones are carried over as well.
    if (fs::is_directory(p, e2)) {
      fs::create_directories(dst, e2);
      if (e2) return fail(fmt::format("创建目录失败: {}", dst.string()), {e2.message()});
      continue;
    }
    fs::create_directories(dst.parent_path(), e2);
    if (e2)
      return fail(fmt::format("创建目录失败: {}", dst.parent_path().string()), {e2.message()});
    fs::copy_file(p, dst, fs::copy_options::overwrite_existing, e2);
    if (e2) return fail(fmt::format("复制文件失败: {}", p.string()), {e2.message()});
  }
  return {};
}

// Returned paths start with folder and come in the file system's order, so sort them where order
// matters. A folder that cannot be opened gives an empty list.
std::vector<fs::path> list_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec),
      end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    std::error_code e2;
    // symlink_status looks at the link itself, so a link to a file is left out, in line with
    // copy_tree.
    if (it->symlink_status(e2).type() == fs::file_type::regular) out.push_back(it->path());
  }
  return out;
}

}  // namespace zyv::catalogue
