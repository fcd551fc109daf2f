#include "catalogue/reading.h"

#include <fmt/format.h>

#include "util/json_io.h"
#include "zyv/platform/text.h"

namespace zyv::catalogue {

namespace {

std::optional<bool> bool_member(const Json& obj, std::string_view key) {
  const Json* v = util::json_member(obj, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::uint32_t array_len(const Json& obj, std::string_view key) {
  const Json* v = util::json_member(obj, key);
  if (v && v->is_array()) return static_cast<std::uint32_t>(v->size());
  return 0;
}

}  // namespace

bool id_is_one_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string unsafe_id_text(std::string_view id) {
  return fmt::format(
      "清单条目 id '{}' 不合法（只能是一个文件夹名：不能为空、. 或 ..，不能含 / \\ : 或控制字符）",
      platform::escape_controls(id));
}

std::string str_or_empty(const Json& value, std::string_view key) {
  return util::json_str(value, key);
}

std::vector<std::string> json_str_list(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& e : array) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

AppInfo app_info_from_entry(const Json& e) {
  AppInfo a;
  std::string id = util::json_str(e, "id");
  if (id.empty()) id = util::json_str(e, "name");
  a.id = id;
  a.title = util::json_str(e, "title");
  if (a.title.empty()) a.title = a.id;
  a.tagline = util::json_str(e, "tagline");
  a.description = util::json_str(e, "desc");
  if (a.description.empty()) a.description = util::json_str(e, "description");
  a.category = util::json_str(e, "category");
  if (auto v = bool_member(e, "license_safe")) {
    a.license_safe = *v;
  } else if (auto c = bool_member(e, "commercial_ok")) {
    a.license_safe = *c;
  } else {
    a.license_safe = true;
  }
  if (const Json* d = util::json_member(e, "deps"); d && d->is_array()) a.deps = json_str_list(*d);
  if (const Json* m = util::json_member(e, "models"); m && m->is_array())
    a.models = json_str_list(*m);
  a.icon = util::json_str(e, "icon");
  a.install_dir = util::json_str(e, "install_dir");
  if (a.install_dir.empty()) a.install_dir = a.id;
  a.exe = util::json_str(e, "exe");
  if (a.exe.empty()) a.exe = a.id + "_app.exe";
  a.homepage_url = util::json_str(e, "homepage_url");
  a.docs_url = util::json_str(e, "docs_url");
  const Json* files = util::json_member(e, "files");
  a.downloadable = !util::json_str(e, "url").empty() ||
                   (files && (files->is_array() || files->is_object()) && !files->empty());
  a.revoked = bool_member(e, "revoked").value_or(false);
  return a;
}

std::vector<AppInfo> app_infos_from_entries(const Json& apps) {
  std::vector<AppInfo> out;
  if (!apps.is_array()) return out;
  out.reserve(apps.size());
  for (const auto& e : apps) out.push_back(app_info_from_entry(e));
  return out;
}

ManifestResult manifest_result(const std::optional<Json>& catalogue) {
  ManifestResult r;
  if (!catalogue) {
    r.error = "清单未拉取";
    return r;
  }
  const Json& c = *catalogue;
  r.ok = true;
  if (const Json* apps = util::json_member(c, "apps"); apps && apps->is_array())
    r.apps = app_infos_from_entries(*apps);
  r.models = array_len(c, "models");
  r.deps = array_len(c, "deps");
  r.version = util::json_str(c, "version");
  return r;
}

std::optional<Json> find_manifest_entry(const Json& catalogue, std::string_view section,
                                        std::string_view key) {
  const Json* arr = util::json_member(catalogue, section);
  if (!arr || !arr->is_array() || arr->empty()) return std::nullopt;
  for (const auto& e : *arr) {
    if (util::json_str(e, "id") == key) return e;
    if (util::json_str(e, "name") == key) return e;
  }
  return std::nullopt;
}

}  // namespace zyv::catalogue
