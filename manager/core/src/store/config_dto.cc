/*
 * Flattens the Store's settings into the plain struct the front end receives. It takes one ordered
 * copy of the settings and picks members out of it through helpers that answer null, empty text or
 * zero, so a missing or mistyped member becomes a default instead of an exception. The two service
 * addresses are read from the Store itself, which supplies their defaults.
 */
#include "store/config_dto.h"

#include "util/json_io.h"

namespace zyv::store {

namespace {

// Answering with a shared null lets lookups be nested without a check at each level. Otherwise the
// reference points into obj, which must outlive it.
const Json& member_or_null(const Json& obj, std::string_view key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string text_or_empty(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::uint32_t port_or_zero(const Json& record) {
  const Json& port = member_or_null(member_or_null(record, "mcp"), "port");
  // 65535 is passed on, 65536 gives 0.
  if (port.is_number_unsigned()) {
    auto v = port.get<std::uint64_t>();
    return v < 65536 ? static_cast<std::uint32_t>(v) : 0;
  }
  // A negative integer, a fraction or any other type has no port.
  return 0;
}

}  // namespace

ConfigDto config_dto_from_store(const Store& store) {
  // The lists come in the store's order, whatever order the members were set in since.
  const Json cfg = util::in_order(store.config, store.json_order);
  ConfigDto dto;
  const Json& deepseek = member_or_null(cfg, "deepseek");
  const Json& precision = member_or_null(cfg, "precision");

  const Json& models = member_or_null(precision, "models");
  if (models.is_object()) {
    for (auto it = models.begin(); it != models.end(); ++it) {
      // A model whose value is not text is still listed, with an empty mode.
      dto.precision_models.push_back(PrecisionEntry{it.key(), text_or_empty(it.value())});
    }
  }

  const Json& deps = member_or_null(cfg, "deps");
  if (deps.is_object()) {
    for (auto it = deps.begin(); it != deps.end(); ++it) {
      // A record that is not an object still yields an entry: its name, empty texts and installed
      // false.
      const Json& rec = it.value();
      const Json& installed = member_or_null(rec, "installed");
      dto.deps.push_back(records::DepEntry{it.key(), text_or_empty(member_or_null(rec, "version")),
                                           installed.is_boolean() && installed.get<bool>(),
                                           text_or_empty(member_or_null(rec, "sha256"))});
    }
  }

  const Json& apps = member_or_null(cfg, "apps");
  if (apps.is_object()) {
    for (auto it = apps.begin(); it != apps.end(); ++it) {
      const Json& rec = it.value();
      InstalledApp app;
      app.id = it.key();
      app.version = text_or_empty(member_or_null(rec, "version"));
      app.sha256 = text_or_empty(member_or_null(rec, "sha256"));
      app.installed_at = util::json_i64(rec, "installed_at").value_or(0);
      app.mcp_port = port_or_zero(rec);
      dto.installed_apps.push_back(std::move(app));
    }
  }

  dto.deepseek_base_url = text_or_empty(member_or_null(deepseek, "base_url"));
  const Json& key = member_or_null(deepseek, "api_key");
  // Nothing is trimmed here, so a key made of blanks counts as set.
  dto.deepseek_key_set = key.is_string() && !key.get_ref<const std::string&>().empty();
  dto.deepseek_key_masked = dto.deepseek_key_set ? "****" : "";
  dto.jianying_draft_dir =
      text_or_empty(member_or_null(member_or_null(cfg, "jianying"), "draft_dir"));
  const Json& fp16 = member_or_null(precision, "fp16");
  dto.fp16 = fp16.is_boolean() && fp16.get<bool>();
  dto.precision_default = text_or_empty(member_or_null(precision, "default"));
  // config_str also falls back on an empty text, so clearing an address in the settings brings its
  // default back.
  dto.log_endpoint = store.config_str("log_endpoint", default_log_endpoint());
  dto.website = store.config_str("website", kDefaultWebsite);
  return dto;
}

}  // namespace zyv::store
