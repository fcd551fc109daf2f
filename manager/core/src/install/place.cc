#include "install/place.h"

#include <fmt/format.h>

#include <vector>

#include "catalogue/dist.h"
#include "download/engine.h"
#include "log/crash.h"
#include "util/files.h"
#include "util/json_io.h"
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

std::string first_component(std::string_view rel) {
  return std::string(rel.substr(0, rel.find('/')));
}

void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::optional<Error> io_error(const std::error_code& ec, const fs::path& path) {
  return Error(path.string(), {ec.message()});
}

std::optional<std::string> apply_extract_rule(const store::Store& store, const Json& rule,
                                              const fs::path& staging) {
  auto from = util::normalize_rel_path(util::json_str(rule, "from"));
  if (!from) return fmt::format("extract.from 不合法: {}", from.error().full());
  auto to = util::normalize_rel_path(util::json_str(rule, "to"));
  if (!to) return fmt::format("extract.to 不合法: {}", to.error().full());
  // Moving a package over the store's own folders would wipe the settings, logs or downloads.
  if (is_store_folder_name(first_component(*to))) return fmt::format("extract.to 不合法: {}", *to);

  const fs::path source = join_rel(staging, *from);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(source, ec)))
    return fmt::format("官方包里没有 {}/ 目录", *from);

  for (const auto& item : catalogue::parse_str_list(util::json_member(rule, "drop"))) {
    auto rel = util::normalize_rel_path(item);
    if (!rel) continue;
    remove_tree_quietly(join_rel(source, *rel));
  }

  // The three steps below may fail without ending the install (the copy is the fallback);
  // each failure is still recorded, since a half-removed old folder explains a later fault.
  const fs::path dest = join_rel(store.root, *to);
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
    ec.clear();
    fs::remove_all(dest, ec);
    if (ec) log::soft_fail("install", "清掉旧目录再落新包", io_error(ec, dest));
  }
  ec.clear();
  fs::create_directories(dest.parent_path(), ec);
  if (ec) log::soft_fail("install", "建落位父目录", io_error(ec, dest.parent_path()));

  std::error_code rename_ec;
  fs::rename(source, dest, rename_ec);
  if (rename_ec) {
    log::soft_fail("install", "整包 rename 落位（失败转拷贝）", io_error(rename_ec, dest));
    auto copied = catalogue::copy_tree(source, dest);
    if (!copied)
      return fmt::format("整包落位失败: {} / {}", rename_ec.message(), copied.error().full());
  }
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
      if (rs->is_number_unsigned()) {
        auto v = rs->get<std::uint64_t>();
        if (v > 0) return v;
      } else if (rs->get<std::int64_t>() > 0) {
        return static_cast<std::uint64_t>(rs->get<std::int64_t>());
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool is_store_folder_name(std::string_view name) {
  const std::string lower = platform::ascii_lower(name);
  for (const char* n : {"state", "logs", "status", "downloads", "config", ".zyvtmp"})
    if (lower == n) return true;
  return false;
}

std::optional<std::string> place_model_files(const store::Store& store, const InstallUnit& unit,
                                             const fs::path& staging) {
  const bool dep = unit.kind == "dep";
  const fs::path target = dep ? store.root : store.root / "models";
  if (dep) {
    const Json* rule = util::json_member(unit.entry, "extract");
    if (rule && rule->is_object()) return apply_extract_rule(store, *rule, staging);
    // Copied over the data root itself: the package must not bring the store's own folders.
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (is_store_folder_name(name)) return fmt::format("extract.to 不合法: {}", name);
    }
  }
  auto copied = catalogue::copy_tree(staging, target);
  if (!copied) return fmt::format("安装文件失败: {}", copied.error().full());
  remove_tree_quietly(staging);
  return std::nullopt;
}

std::optional<std::string> verify_installed_files(const fs::path& root, const Json& entry,
                                                  std::string_view id, std::string_view kind) {
  if (kind == "model") {
    auto rel = util::normalize_rel_path(id);
    if (rel && download::dir_has_content(join_rel(root / "models", *rel))) return std::nullopt;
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
  return fmt::format("{} 个文件不齐：{}", issues.size(), join_issues(issues, 3));
}

bool model_files_ok(const fs::path& root, const Json& entry, std::string_view model_id) {
  return !verify_installed_files(root, entry, model_id, "model").has_value();
}

}  // namespace zyv::install
