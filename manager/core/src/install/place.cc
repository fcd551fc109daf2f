/*
 * Moves unpacked packages from a staging folder to their place under the data root, and later
 * looks at the disk to tell whether an installed package is there. Placement has two paths: a
 * dependency with an extract rule replaces its destination folder as a whole, while other content
 * is merged over the target by copying. Both check the destination before changing anything there
 * and drop the staging folder once the content has landed. Verification shares no state with
 * placement, so it can run at any later time. Functions that return an optional string answer
 * nothing on success and the failure text otherwise.
 */
#include "install/place.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue/dist.h"
#include "download/engine.h"
#include "log/crash.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/folder_content.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/text.h"

namespace zyv::install {
namespace fs = std::filesystem;

namespace {

// "a/b" as a path below `base`, one component at a time.
fs::path join_rel(const fs::path& base, std::string_view rel) {
  // An empty tail must not add a trailing separator to `base`.
  fs::path tail = util::native_rel_path(rel);
  return tail.empty() ? base : base / tail;
}

// The components of a "/"-separated relative path, lowered (ASCII): folder names are
// compared as the file systems the packs come from compare them.
std::vector<std::string> lowered_components(std::string_view rel) {
  std::vector<std::string> out;
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const std::string_view piece = rel.substr(0, slash);
    // Empty pieces are dropped, so "Deps//Foo/" gives {"deps", "foo"}. "." and ".." are kept as
    // they are, so paths have to be normalised before they get here.
    if (!piece.empty()) out.push_back(platform::ascii_lower(piece));
    rel.remove_prefix(slash == std::string_view::npos ? rel.size() : slash + 1);
  }
  return out;
}

// `a` and `b` are the same folder or one holds the other.
bool nested(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Only the shared leading components are compared: {"r", "deps"} and {"r", "deps", "x"} nest,
  // {"r", "deps"} and {"r", "deps2"} do not. An empty list nests with everything.
  const std::size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

// Purely lexical: links are not resolved, and the path need not exist.
std::vector<std::string> lowered_path(const fs::path& p) {
  return lowered_components(std::string_view(p.lexically_normal().generic_string()));
}

// The folders of the group root that the install owns: its work folders and the versioned
// application folders.
std::vector<std::vector<std::string>> group_root_folders(const store::Store& store) {
  std::vector<std::vector<std::string>> out;
  for (const char* name : {".zyvtmp", ".share"})
    out.push_back(lowered_path(store.group_root / name));
  std::error_code ec;
  for (fs::directory_iterator it(store.group_root, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code: the loop condition tests `ec`, so one unreadable entry must not end
    // the listing. A link to a folder is skipped because its own type is asked for.
    std::error_code e2;
    if (it->symlink_status(e2).type() != fs::file_type::directory) continue;
    if (it->path().filename().string().find('@') != std::string::npos)
      out.push_back(lowered_path(it->path()));
  }
  return out;
}

void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::optional<Error> io_error(const std::error_code& ec, const fs::path& path) {
  return Error(path.string(), {ec.message()});
}

// Replaces the rule's "to" folder with its "from" folder out of `staging`. Both paths and the
// destination are checked before anything on disk changes.
std::optional<std::string> apply_extract_rule(const store::Store& store, const Json& rule,
                                              const fs::path& staging) {
  auto from = util::normalize_rel_path(util::json_str(rule, "from"));
  if (!from) return fmt::format("extract.from 不合法: {}", from.error().full());
  auto to = util::normalize_rel_path(util::json_str(rule, "to"));
  if (!to) return fmt::format("extract.to 不合法: {}", to.error().full());
  // The destination is replaced as a whole: over a folder of the layout it would wipe the
  // settings, the logs, every model or an application.
  if (auto bad = dep_destination_error(store, *to)) return bad;

  const fs::path source = join_rel(staging, *from);
  std::error_code ec;
  // The link itself is examined, so a link standing in for the "from" folder is refused even if it
  // leads to a folder.
  if (!fs::is_directory(fs::symlink_status(source, ec)))
    return fmt::format("官方包里没有 {}/ 目录", *from);

  // Dropped while still in staging, so these sub-paths never appear at the destination. An item
  // that is no valid relative path is skipped without failing the install.
  for (const auto& item : catalogue::parse_str_list(util::json_member(rule, "drop"))) {
    auto rel = util::normalize_rel_path(item);
    if (!rel) continue;
    remove_tree_quietly(join_rel(source, *rel));
  }

  // The three steps below may fail without ending the install (the copy is the fallback);
  // each failure is still recorded, since a half-removed old folder explains a later fault.
  const fs::path dest = join_rel(store.root, *to);
  // The old folder has to go first, since a rename onto a folder with content fails. Asking for
  // the link status also catches a dangling link, which a plain existence test would report as
  // absent.
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
    ec.clear();
    fs::remove_all(dest, ec);
    if (ec) log::soft_fail("install", "清掉旧目录再落新包", io_error(ec, dest));
  }
  ec.clear();
  fs::create_directories(dest.parent_path(), ec);
  if (ec) log::soft_fail("install", "建落位父目录", io_error(ec, dest.parent_path()));

  // A rename cannot cross volumes, hence the copy below. The code is kept apart from `ec` because
  // the final message reports both the rename error and the copy error.
  std::error_code rename_ec;
  fs::rename(source, dest, rename_ec);
  if (rename_ec) {
    log::soft_fail("install", "整包 rename 落位（失败转拷贝）", io_error(rename_ec, dest));
    auto copied = catalogue::copy_tree(source, dest);
    if (!copied)
      return fmt::format("整包落位失败: {} / {}", rename_ec.message(), copied.error().full());
  }
  // After a rename this clears whatever lay beside the "from" folder; after a copy it also clears
  // the source itself.
  remove_tree_quietly(staging);
  return std::nullopt;
}

std::string join_issues(const std::vector<std::string>& issues, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < issues.size() && i < limit; ++i) {
    if (i) out += "，";
    out += issues[i];
  }
  return out;
}

// "raw_size" of the first "files" element whose "path" is `path`, when it is above 0.
std::optional<std::uint64_t> expected_raw_size(const Json& entry, const std::string& path) {
  const Json* files = util::json_member(entry, "files");
  if (!files || !files->is_array()) return std::nullopt;
  for (const auto& f : *files) {
    const Json* p = util::json_member(f, "path");
    if (!p || !p->is_string() || p->get_ref<const std::string&>() != path) continue;
    const Json* rs = util::json_member(f, "raw_size");
    if (rs && rs->is_number_integer()) {
      // Unsigned values are read as such, because one above the signed 64-bit range would turn
      // negative in the branch below and be taken for no size.
      if (rs->is_number_unsigned()) {
        auto v = rs->get<std::uint64_t>();
        if (v > 0) return v;
      } else if (rs->get<std::int64_t>() > 0) {
        return static_cast<std::uint64_t>(rs->get<std::int64_t>());
      }
    }
    // The first element with this path decides: if its size is missing, zero or negative, later
    // duplicates are not consulted.
    return std::nullopt;
  }
  return std::nullopt;
}

// The model's folder below "models"; nothing for an id that is no relative path.
std::optional<fs::path> model_folder(std::string_view model_id) {
  auto rel = util::normalize_rel_path(model_id);
  if (!rel) return std::nullopt;
  return util::native_rel_path(*rel);
}

}  // namespace

// The input is lowered before the comparison, so every name in this list must be written in lower
// case to match.
bool is_layout_folder_name(std::string_view name) {
  const std::string lower = platform::ascii_lower(name);
  for (const char* n : {"state", "logs", "status", "downloads", "config", ".zyvtmp", "models",
                        "deps", "tools", ".share", "updates"})
    if (lower == n) return true;
  return false;
}

std::optional<std::string> dep_destination_error(const store::Store& store, std::string_view to,
                                                 bool merged) {
  // Examples for a replacing install: "deps/foo" passes this first check, while "deps", "Models/x"
  // and an empty path, which is the data root itself, are refused.
  const auto parts = lowered_components(to);
  auto refused = [&] { return fmt::format("extract.to 不合法: {}", to); };
  if (parts.empty()) return refused();
  // Below "deps" each dependency has its own folder; every other layout folder is the store's.
  if (is_layout_folder_name(parts.front()) &&
      (parts.front() != "deps" || (parts.size() == 1 && !merged)))
    return refused();
  // The full path is compared as well, because the data root and the group root may overlap: if
  // they are the same folder, "foo@1/bin" is refused once "foo@1" exists there.
  auto dest = lowered_path(store.root);
  dest.insert(dest.end(), parts.begin(), parts.end());
  for (const auto& owned : group_root_folders(store))
    if (nested(dest, owned)) return refused();
  return std::nullopt;
}

std::optional<std::string> staged_model_error(const fs::path& staging, std::string_view model_id) {
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e2;
    // The match is exact, including case. An entry name is a single component, so an id containing
    // "/" matches nothing and any staged content is refused.
    if (name != model_id || it->symlink_status(e2).type() != fs::file_type::directory)
      return fmt::format("分发文件路径不能越界: {}", name);
  }
  return std::nullopt;
}

std::optional<std::string> place_model_files(const store::Store& store, const InstallUnit& unit,
                                             const fs::path& staging) {
  // Every kind other than "dep" is handled as a model.
  const bool dep = unit.kind == "dep";
  const fs::path target = dep ? store.root : store.root / "models";
  if (dep) {
    const Json* rule = util::json_member(unit.entry, "extract");
    if (rule && rule->is_object()) return apply_extract_rule(store, *rule, staging);
    // Copied over the data root itself: the package must not bring the layout's own folders.
    std::error_code ec;
    // Each top-level name is checked as a destination of its own before the copy starts, so a
    // refused name leaves the data root unchanged.
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto bad = dep_destination_error(store, it->path().filename().string(), true)) return bad;
    }
  } else if (auto bad = staged_model_error(staging, unit.id)) {
    return bad;
  }
  auto copied = catalogue::copy_tree(staging, target);
  if (!copied) return fmt::format("安装文件失败: {}", copied.error().full());
  remove_tree_quietly(staging);
  return std::nullopt;
}

// Uses the strictest check the entry allows. Models and dependencies with an extract rule only
// need content in their folder; other entries are checked file by file for presence, type and,
// where listed, size. The digest list serves as the list of paths: file contents are not hashed
// here.
std::optional<std::string> verify_installed_files(const fs::path& root, const Json& entry,
                                                  std::string_view id, std::string_view kind) {
  if (kind == "model") {
    auto rel = model_folder(id);
    if (rel && download::dir_has_content(root / "models" / *rel)) return std::nullopt;
    return std::string("模型目录里没有文件");
  }
  const Json* rule = util::json_member(entry, "extract");
  if (rule && rule->is_object()) {
    auto to = util::normalize_rel_path(util::json_str(*rule, "to"));
    if (!to) return fmt::format("extract.to 不合法: {}", to.error().full());
    const fs::path folder = join_rel(root, *to);
    if (download::dir_has_content(folder)) return std::nullopt;
    return fmt::format("{} 里没有文件", folder.string());
  }
  const auto pairs = catalogue::entry_file_digests(entry);
  // With nothing to compare, the dependency counts as incomplete rather than complete.
  if (pairs.empty()) return std::string("清单里没有 files 明细，无法核对");
  std::vector<std::string> issues;
  for (const auto& [path, sha] : pairs) {
    auto rel = util::normalize_rel_path(path);
    if (!rel) {
      issues.push_back(fmt::format("{}(路径非法)", path));
      continue;
    }
    const auto expected = expected_raw_size(entry, path);
    const fs::path file = join_rel(root, *rel);
    std::error_code ec;
    const auto st = fs::symlink_status(file, ec);
    if (ec || st.type() == fs::file_type::not_found) {
      issues.push_back(fmt::format("{}(不在)", path));
      continue;
    }
    const bool regular = st.type() == fs::file_type::regular;
    // A known size is above 0, so a failed size query, taken as 0, shows up as a mismatch. With
    // 1000 expected and 400 on disk the issue reads "(应 1000 实际 400)". Without a known size, being
    // a regular file is enough.
    if (expected) {
      const auto lst = platform::link_status(file);
      const std::uint64_t actual = lst ? lst->size : 0;
      if (!regular || actual != *expected)
        issues.push_back(fmt::format("{}(应 {} 实际 {})", path, *expected, actual));
    } else if (!regular) {
      issues.push_back(fmt::format("{}(不在)", path));
    }
  }
  if (issues.empty()) return std::nullopt;
  // The count covers every issue but only the first three are spelled out: five bad files give "5"
  // followed by three paths.
  return fmt::format("{} 个文件不齐：{}", issues.size(), join_issues(issues, 3));
}

bool model_files_ok(const fs::path& root, std::string_view model_id) {
  // The empty entry is fine because the model branch returns before reading it.
  return !verify_installed_files(root, Json(), model_id, "model").has_value();
}

ModelFiles::ModelFiles(fs::path root, const std::vector<std::string>& model_ids)
    : root_(std::move(root)) {
  // Repeated ids are looked at once. The pointers refer to the map's own keys, which stay put when
  // the map rehashes.
  std::vector<const std::string*> ids;
  for (const auto& id : model_ids)
    if (seen_.emplace(id, false).second) ids.push_back(&seen_.find(id)->first);
  // Not a vector<bool>: that packs several flags into one word, and threads writing neighbouring
  // flags would race. The map itself is filled only after all looks have ended.
  std::vector<char> found(ids.size(), 0);
  // Each folder is reached from "models", held open: a lookup of its own name, not of the path.
  const auto models = ids.empty() ? std::nullopt : platform::open_folder(root_ / "models");
  look_in_parallel(ids.size(), [&](std::size_t i) {
    const auto rel = model_folder(*ids[i]);
    found[i] = models && rel && download::dir_has_content(*models, *rel) ? 1 : 0;
  });
  for (std::size_t i = 0; i < ids.size(); ++i) seen_.find(*ids[i])->second = found[i] != 0;
}

// The shared counter hands each index to exactly one thread, in no fixed order of completion.
// `look` must tolerate concurrent calls and must not throw, since an exception leaving a pool
// thread ends the process.
void look_in_parallel(std::size_t count, const std::function<void(std::size_t)>& look) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) look(i);
  };
  // Below 512 items the caller works alone; 512 gives two threads in total and 1024 or more gives
  // four. The caller is one of them, so the pool starts counting at 1.
  const std::size_t threads = std::min<std::size_t>(4, count / 256);
  // Declared after `next` and `run`, so it is destroyed first: its threads are joined while the
  // objects they use still exist, and the function returns only when every look is done.
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
}

bool ModelFiles::ok(std::string_view model_id) const {
  auto it = seen_.find(model_id);
  // A miss is not stored, so such a model is looked at on every call. Stored answers do not change
  // when a model is installed or removed later.
  return it != seen_.end() ? it->second : model_files_ok(root_, model_id);
}

}  // namespace zyv::install
