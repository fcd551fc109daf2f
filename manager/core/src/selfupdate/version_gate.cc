/*
 * Compares the running manager's version with two catalogue entries: the version on offer and the
 * minimum demanded. manifest_manager_version answers whether there is something newer to fetch,
 * while manager_version_gate builds on required_manager_version to decide whether use is refused.
 * Nothing is stored, so each call judges the catalogue it is given.
 */
#include "selfupdate/version_gate.h"

#include <fmt/format.h>

#include "log/crash.h"
#include "store/store.h"
#include "util/json_io.h"
#include "util/version.h"

namespace zyv::selfupdate {

namespace {

// The non-empty text under `key` of an object, else empty.
std::string nonempty_str(const Json* obj, std::string_view key) {
  // A missing member, a wrong type and an empty text all come back as the empty string, so callers
  // need a single test.
  if (obj == nullptr || !obj->is_object()) return {};
  const Json* v = util::json_member(*obj, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

}  // namespace

std::optional<std::string> manifest_manager_version(
    const std::optional<catalogue::Catalogue>& catalogue) {
  if (!catalogue) return std::nullopt;
  std::string v = nonempty_str(catalogue->member("manager"), "version");
  if (v.empty()) return std::nullopt;
  // An equal version counts as no update, so an up-to-date manager is not offered itself.
  if (!(util::parse_version(log::kManagerVersion) < util::parse_version(v))) return std::nullopt;
  return v;
}

std::string required_manager_version(const std::optional<catalogue::Catalogue>& catalogue) {
  std::string min = catalogue ? catalogue->str("min_manager_version") : std::string();
  // The constant is a floor: a catalogue minimum of "0.9.0" yields "1.0.0", while "1.2.0" is
  // returned unchanged.
  if (!min.empty() && util::parse_version(kLowestManagerVersion) < util::parse_version(min))
    return min;
  return kLowestManagerVersion;
}

std::optional<std::string> manager_version_gate(
    const std::optional<catalogue::Catalogue>& catalogue, bool last_update_failed) {
  const std::string required = required_manager_version(catalogue);
  // Meeting the minimum exactly is enough: at a minimum of 1.2.0, a manager at 1.2.0 passes and
  // one at 1.1.9 is refused.
  if (!(util::parse_version(log::kManagerVersion) < util::parse_version(required)))
    return std::nullopt;
  // The failure flag picks the wording only; the gate is already closed here either way.
  if (!last_update_failed)
    return fmt::format(
        "当前管理器 {} 低于服务器要求的最低版本 {}，已禁止使用：点「检查并更新」升级后才能继续",
        log::kManagerVersion, required);
  return fmt::format(
      "当前管理器 {} 低于服务器要求的最低版本 {}，已禁止使用；自动更新失败，请到官网 {} "
      "下载最新管理器覆盖安装",
      log::kManagerVersion, required, store::kDefaultWebsite);
}

}  // namespace zyv::selfupdate
