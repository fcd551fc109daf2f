/*
 * Builds application cards and refresh summaries from manifest entries and checks identifiers.
 * Cards are made by app_info_from_entry, either while the catalogue is being parsed, through the
 * collector's hook, or afterwards from its "apps" section. Cards and entry summaries take their
 * names from one helper, so both give an application the same id, folder and program.
 */
#include "catalogue/reading.h"

#include <fmt/format.h>

#include <limits>

#include "util/json_io.h"
#include "zyv/platform/text.h"

namespace zyv::catalogue {

namespace {

// Keeps "absent or not a boolean" apart from false, so that callers can go on to another key or a
// default. A number 1 or a text "true" counts as absent.
std::optional<bool> bool_member(const Json& obj, std::string_view key) {
  const Json* v = util::json_member(obj, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

}  // namespace

// Dots are refused only as the whole id, so "a.b" passes. The bytes are read as unsigned because
// UTF-8 bytes from 0x80 up could be negative as plain char and would then fall below 0x20.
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

namespace {

// The id is settled first because both other defaults are built from it. With only the name "demo"
// given, the result is id "demo", folder "demo" and program "demo_app.exe".
AppNames names_of(std::string id, std::string name, std::string install_dir, std::string exe) {
  AppNames n;
  n.id = id.empty() ? std::move(name) : std::move(id);
  n.install_dir = install_dir.empty() ? n.id : std::move(install_dir);
  n.exe = exe.empty() ? n.id + "_app.exe" : std::move(exe);
  return n;
}

}  // namespace

AppNames app_names(const EntrySummary& e) { return names_of(e.id, e.name, e.install_dir, e.exe); }

AppInfo app_info_from_entry(const Json& e) {
  AppInfo a;
  AppNames names = names_of(util::json_str(e, "id"), util::json_str(e, "name"),
                            util::json_str(e, "install_dir"), util::json_str(e, "exe"));
  a.id = std::move(names.id);
  a.install_dir = std::move(names.install_dir);
  a.exe = std::move(names.exe);
  a.title = util::json_str(e, "title");
  if (a.title.empty()) a.title = a.id;
  a.tagline = util::json_str(e, "tagline");
  a.description = util::json_str(e, "desc");
  if (a.description.empty()) a.description = util::json_str(e, "description");
  a.category = util::json_str(e, "category");
  // "license_safe" wins whenever it is a boolean, even false beside a true "commercial_ok". With
  // neither key usable the entry counts as safe.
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
  a.homepage_url = util::json_str(e, "homepage_url");
  a.docs_url = util::json_str(e, "docs_url");
  const Json* files = util::json_member(e, "files");
  // A non-empty "url" is enough; otherwise "files" must be an array or object with at least one
  // member. What those members hold is not looked at.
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

std::vector<AppInfo> app_infos_from_section(const Catalogue::Section& apps) {
  std::vector<AppInfo> out;
  out.reserve(apps.size());
  for (std::size_t i = 0; i < apps.size(); ++i) out.push_back(app_info_from_entry(apps.entry(i)));
  return out;
}

// The hook keeps a pointer to this collector, which must stay alive and in place while the
// catalogue is being read.
Catalogue::ElementHook AppInfoCollector::hook() {
  return [this](std::string_view key, std::size_t index, const Json& element) {
    if (key != "apps") return;
    // "apps" given again: the later array is the one that counts.
    if (index == 0) apps_.clear();
    // One card is added per element, whatever its shape, because take() compares the number of
    // cards with the size of the section.
    apps_.push_back(app_info_from_entry(element));
  };
}

std::vector<AppInfo> AppInfoCollector::take(const Catalogue& catalogue) {
  const Catalogue::Section apps = catalogue.section("apps");
  // The cards belong to the last "apps" array that was read; when the catalogue's "apps" is
  // another value (given twice, the last time as an empty array or no array), it decides.
  if (apps_.size() != apps.size()) return app_infos_from_section(apps);
  // Moves the cards out, so a collector gives them once per read. If an array of 3 was followed by
  // an empty one, the counts 3 and 0 differ and this line is not reached.
  return std::move(apps_);
}

ManifestResult manifest_result(const Catalogue& c, std::vector<AppInfo> apps) {
  ManifestResult r;
  r.ok = true;
  r.apps = std::move(apps);
  r.models = static_cast<std::uint32_t>(c.section("models").size());
  r.deps = static_cast<std::uint32_t>(c.section("deps").size());
  r.version = c.str("version");
  return r;
}

ManifestResult manifest_result(const std::optional<Catalogue>& catalogue) {
  if (!catalogue) {
    ManifestResult r;
    r.error = "清单未拉取";
    return r;
  }
  return manifest_result(*catalogue, app_infos_from_section(catalogue->section("apps")));
}

std::optional<Json> find_manifest_entry(const Catalogue& catalogue, std::string_view section,
                                        std::string_view key) {
  return catalogue.find_entry(section, key);
}

std::int64_t catalogue_layout_rev(const Catalogue& catalogue) {
  const Json* v = catalogue.member("layout_rev");
  if (!v) return 1;
  if (v->is_number_integer()) {
    // is_number_integer also accepts unsigned values, and one above the signed maximum would wrap
    // to a negative revision. So 9223372036854775808 gives 1, while -3 is returned as it stands.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return 1;
    return v->get<std::int64_t>();
  }
  return 1;
}

}  // namespace zyv::catalogue
