// The settings operations of the Store. A store in document order (the desktop program's)
// keeps the file's member order and puts new members last, so every setter adds members in
// the order the file layout expects.
#include "store/store.h"

#include <chrono>

#include "util/clock.h"
#include "util/json_io.h"

namespace zyv::store {

namespace {

// A copy of obj[key] when it is an object, else an empty object.
Json object_copy(const Json& obj, std::string_view key) {
  const Json* v = util::json_member(obj, key);
  return v && v->is_object() ? *v : Json::object();
}

// obj[key] as an object, inserting or replacing it by an empty object when it is not one.
Json& object_slot(Json& obj, std::string_view key) {
  // operator[] inserts a null when the key is absent, and the test below turns that null, like any
  // other non-object, into an empty object.
  Json& slot = obj[std::string(key)];
  if (!slot.is_object()) slot = Json::object();
  return slot;
}

std::optional<std::string> app_text(const SharedJson& config, std::string_view app_id,
                                    std::string_view field) {
  const Json* rec = config.member_of("apps", app_id);
  const Json* v = rec ? util::json_member(*rec, field) : nullptr;
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::string Store::config_str(std::string_view key, std::string_view def) const {
  const Json* v = util::json_member(config, key);
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty())
    return v->get<std::string>();
  return std::string(def);
}

std::optional<std::string> Store::app_version(std::string_view app_id) const {
  return app_text(config, app_id, "version");
}
std::optional<std::string> Store::app_dir(std::string_view app_id) const {
  return app_text(config, app_id, "dir");
}
std::optional<std::string> Store::app_sha256(std::string_view app_id) const {
  return app_text(config, app_id, "sha256");
}

// An empty version or sha256 argument is not compared: with both empty, the answer rests on
// "installed" alone. A recorded field that is missing or not text reads as "", so it fails against
// any non-empty argument.
bool Store::dep_recorded(std::string_view name, std::string_view version,
                         std::string_view sha256) const {
  const Json* rec = config.member_of("deps", name);
  if (!rec) return false;
  auto text = [&](const char* key) -> std::string_view {
    const Json* v = util::json_member(*rec, key);
    return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : "";
  };
  if (!version.empty() && text("version") != version) return false;
  if (!sha256.empty() && text("sha256") != sha256) return false;
  const Json* installed = util::json_member(*rec, "installed");
  return installed && installed->is_boolean() && installed->get<bool>();
}

// nullopt leaves the stored member alone, while an empty text is written as given. Starting from a
// copy keeps the other members of "deepseek".
void Store::set_deepseek(std::optional<std::string_view> api_key,
                         std::optional<std::string_view> base_url) {
  Json ds = object_copy(config, "deepseek");
  if (api_key) ds["api_key"] = std::string(*api_key);
  if (base_url) ds["base_url"] = std::string(*base_url);
  config["deepseek"] = std::move(ds);
}

void Store::set_jianying_draft_dir(std::string_view draft_dir) {
  Json j = Json::object();
  j["draft_dir"] = std::string(draft_dir);
  config["jianying"] = std::move(j);
}

// Leaves "mode" and the per-model entries of "precision" as they were.
void Store::set_fp16(bool on) {
  Json p = object_copy(config, "precision");
  p["fp16"] = on;
  p["default"] = on ? "fp16" : "fp32";
  config["precision"] = std::move(p);
}

void Store::set_model_precision(std::string_view model_id, std::string_view mode) {
  Json p = object_copy(config, "precision");
  Json models = object_copy(p, "models");
  // "auto" is stored as the absence of an entry, so "models" holds just the models with a choice
  // of their own.
  if (mode.empty() || mode == "auto") {
    models.erase(std::string(model_id));
  } else {
    models[std::string(model_id)] = std::string(mode);
  }
  p["models"] = std::move(models);
  // "fp16" is written back as a real boolean: true stays true, while a missing value or a text
  // such as "true" becomes false.
  const Json* fp16 = util::json_member(p, "fp16");
  bool keep = fp16 && fp16->is_boolean() && fp16->get<bool>();
  p["fp16"] = keep;
  config["precision"] = std::move(p);
}

// "fast" is stored as "on" and "stable" as "off"; any other text, the empty one included, becomes
// "auto". The three members change together: "on" gives fp16 true and default "fp16", "auto" gives
// fp16 false and default "auto".
void Store::set_precision_mode(std::string_view mode) {
  std::string m;
  bool fp16 = false;
  std::string def;
  if (mode == "on" || mode == "fast") {
    m = "on", fp16 = true, def = "fp16";
  } else if (mode == "off" || mode == "stable") {
    m = "off", def = "fp32";
  } else {
    m = "auto", def = "auto";
  }
  Json p = object_copy(config, "precision");
  p["mode"] = m;
  p["fp16"] = fp16;
  p["default"] = def;
  config["precision"] = std::move(p);
}

void Store::record_dep_installed(std::string_view name, std::string_view version,
                                 std::string_view sha256) {
  // The record is built afresh, so a checksum from an earlier install does not linger when none is
  // passed now.
  Json rec = Json::object();
  rec["version"] = std::string(version);
  rec["installed"] = true;
  if (!sha256.empty()) rec["sha256"] = std::string(sha256);
  object_slot(config.edit(), "deps")[std::string(name)] = std::move(rec);
}

void Store::record_app_installed(std::string_view app_id, std::string_view version,
                                 std::string_view sha256, std::string_view install_dir) {
  reload_config();
  // The record is edited in place, after the reload, so members not set here, such as the "mcp"
  // port from set_app_mcp_port, survive an update of the app.
  Json& rec = object_slot(object_slot(config.edit(), "apps"), app_id);
  rec["version"] = std::string(version);
  rec["installed_at"] = util::unix_now();
  rec["sha256"] = std::string(sha256);
  rec["dir"] = std::string(install_dir);
}

bool Store::set_app_mcp_port(std::string_view app_id, std::uint16_t port) {
  reload_config();
  if (app_id == "manager") {
    object_slot(config.edit(), "mcp")["port"] = static_cast<std::uint64_t>(port);
  } else {
    const Json* apps_now = util::json_member(config, "apps");
    const Json* rec_now =
        apps_now && apps_now->is_object() ? util::json_member(*apps_now, app_id) : nullptr;
    // An app without a record is refused. The lookup avoids object_slot because that would create
    // the missing record.
    if (!rec_now || !rec_now->is_object()) return false;
    // apps_now points into config, so the port goes into a copy, which then replaces "apps" as a
    // whole.
    Json apps = *apps_now;
    object_slot(apps[std::string(app_id)], "mcp")["port"] = static_cast<std::uint64_t>(port);
    config["apps"] = std::move(apps);
  }
  // With this flag set the file is not written; the port is changed in memory and the call still
  // reports success.
  if (config_newer_schema) return true;
  return save_config().has_value();
}

}  // namespace zyv::store
