#include "store/store.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "util/clock.h"
#include "util/crash_log.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/env.h"
#include "zyv/platform/file_lock.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/random.h"
#include "zyv/platform/text.h"

namespace zyv::store {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_blank(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  if (platform::trim_unicode(*v).empty()) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string> runtime_env_root() {
  for (const char* name : {"ZYV_RUNTIME_DIR", "ZYV_HOME"}) {
    if (auto v = platform::env_trimmed(name)) return v;
  }
  return std::nullopt;
}

Error fs_error(const std::error_code& ec) { return Error(ec.message()); }

// The "schema" member as a signed 64-bit integer; absent when it is missing, not an integer
// or out of that range.
std::optional<std::int64_t> schema_of(const Json& config) {
  auto it = config.find("schema");
  if (it == config.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

bool schema_newer(const Json& config) {
  auto v = config.is_object() ? schema_of(config) : std::nullopt;
  return v && *v >= 2;
}

// The schema rule: absent, not an integer, out of the signed 64-bit range or 0 is repaired
// to 1; other integers stay. Returns whether the value was repaired.
bool fix_schema(SharedJson& config, bool& newer) {
  newer = false;
  if (auto v = schema_of(config.get()); v && *v != 0) {
    newer = *v >= 2;
    return false;
  }
  config["schema"] = 1;
  return true;
}

// The settings text as a value in `order`. A sorted store reads it through the sorted type,
// which finds a member by halving.
Result<Json> parse_settings(std::string_view text, JsonOrder order) {
  if (order == JsonOrder::document) return util::parse_json_strict_reason(text);
  auto v = util::parse_sorted_json_strict(text);
  if (!v) return fail(v.error());
  return Json(std::move(*v));
}

// apply_config_changes in either of the library's types: the sorted one finds a member among
// 100,000 by halving, the other one by one.
template <class J>
void apply_changes(J& current, const J& base, const J& mine) {
  if (&mine == &base || mine == base) return;
  if (!mine.is_object() || !current.is_object()) {
    current = mine;
    return;
  }
  static const J kEmpty = J::object();
  const J& from = base.is_object() ? base : kEmpty;
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (!mine.contains(it.key())) current.erase(it.key());
  }
  for (auto it = mine.begin(); it != mine.end(); ++it) {
    auto was = from.find(it.key());
    if (was != from.end() && *was == *it) continue;
    auto now = current.find(it.key());
    if (now == current.end()) {
      current[it.key()] = *it;
    } else {
      apply_changes(*now, was != from.end() ? *was : kEmpty, *it);
    }
  }
}

// apply_config_changes for a sorted store, whose values are sorted: member by member at the
// top, where the settings have a handful, and each changed object below in the sorted type, so
// that only the members that changed are copied (the install records are 36 MB).
void apply_sorted_changes(Json& current, const Json& base, const Json& mine) {
  if (&mine == &base || mine == base) return;
  if (!mine.is_object() || !current.is_object()) {
    current = util::sorted_members(mine);
    return;
  }
  static const Json kEmpty = Json::object();
  const Json& from = base.is_object() ? base : kEmpty;
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (!mine.contains(it.key())) current.erase(it.key());
  }
  bool added = false;
  for (auto it = mine.begin(); it != mine.end(); ++it) {
    auto was = from.find(it.key());
    if (was != from.end() && *was == *it) continue;
    auto now = current.find(it.key());
    if (now == current.end()) {
      current[it.key()] = util::sorted_members(*it);
      added = true;
      continue;
    }
    nlohmann::json merged(*now);
    apply_changes(merged, was != from.end() ? nlohmann::json(*was) : nlohmann::json::object(),
                  nlohmann::json(*it));
    *now = Json(std::move(merged));
  }
  if (!added) return;
  // The members added went last; the top level is put in key order again.
  std::vector<std::string> keys;
  for (auto it = current.begin(); it != current.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json sorted = Json::object();
  for (const auto& k : keys) sorted[k] = std::move(current[k]);
  current = std::move(sorted);
}

// The settings file's object with the stamp of the file it came from.
struct ConfigRead {
  SharedJson value;
  std::optional<platform::FileStamp> stamp;
};

// The settings file's object, or why it is none. A file whose stamp is `known` is not read
// again: `known_value` is its object.
Result<ConfigRead> config_object(const fs::path& config_path, JsonOrder order,
                                 const std::optional<platform::FileStamp>& known = std::nullopt,
                                 const SharedJson* known_value = nullptr) {
  auto read =
      util::read_file_stamped(config_path, kConfigFileMax + 1, known_value ? known : std::nullopt);
  if (!read) return fail(read.error());
  if (!read->bytes) return ConfigRead{*known_value, read->stamp};
  if (read->bytes->size() > kConfigFileMax) return fail("文件超过 64 MiB");
  auto v = parse_settings(*read->bytes, order);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("不是 JSON 对象");
  return ConfigRead{SharedJson(std::move(*v)), read->stamp};
}

// Loads the settings file. A file that is there but does not read as a JSON object is moved
// aside rather than overwritten, so a damaged file can still be recovered by hand; when even
// that fails, `keep_file` tells the caller not to write over it.
ConfigRead load_config(const fs::path& config_path, JsonOrder order, bool& keep_file) {
  keep_file = false;
  std::error_code ec;
  auto st = fs::symlink_status(config_path, ec);
  if (ec || st.type() == fs::file_type::not_found) return {};
  if (auto v = config_object(config_path, order)) return std::move(*v);

  // Read again under the writers' lock: the other process may have saved a good file since,
  // and that one must not be moved aside.
  auto lock = platform::FileLock::take(config_path);
  if (!lock) {
    keep_file = true;
    util::crash_log_line("boot.log", "zyv_config.json 无法读取或不是 JSON 对象，等不到它的锁（" +
                                         lock.error().full() + "），先不改它");
    return {};
  }
  auto again = config_object(config_path, order);
  if (again) return std::move(*again);
  if (fs::symlink_status(config_path, ec).type() == fs::file_type::not_found) return {};
  const std::string why = again.error().full();
  fs::path bad = config_path;
  bad += ".bad-" + std::to_string(util::unix_now());
  std::error_code rec;
  fs::rename(config_path, bad, rec);
  const std::string head = "zyv_config.json 无法读取或不是 JSON 对象（" + why + "），";
  if (rec) {
    keep_file = true;
    util::crash_log_line("boot.log",
                         head + "改名为 " + bad.string() + " 失败（" + rec.message() + "）");
  } else {
    util::crash_log_line("boot.log", head + "已改名为 " + bad.string() + "，改用新的空配置");
  }
  return {};
}

}  // namespace

std::string default_log_endpoint() {
  return std::string(kDefaultLogHost) + ":" + std::to_string(kLogPort);
}

std::optional<std::string> resolve_data_root(std::optional<std::string_view> fallback) {
  if (auto v = runtime_env_root()) return v;
  if (auto v = read_location_data_root()) return v;
  if (fallback) {
    std::string t = platform::trim_unicode(*fallback);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

fs::path location_json_path() { return platform::local_app_data_dir() / "ZYV" / "location.json"; }

std::optional<std::string> read_location_data_root() {
  auto bytes = util::read_file(location_json_path());
  if (!bytes) return std::nullopt;
  auto v = util::parse_json_strict(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("data_root");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  std::string root = platform::trim_unicode(it->get_ref<const std::string&>());
  if (root.empty()) return std::nullopt;
  if (!platform::volume_present(fs::path(root))) return std::nullopt;
  return root;
}

bool consent_accepted(const fs::path& state_dir) {
  Json v = util::read_json_value(state_dir / "consent.json");
  if (!v.is_object()) return false;
  auto ver = v.find("version");
  if (ver == v.end() || !ver->is_string() ||
      ver->get_ref<const std::string&>() != kConsentVersion) {
    return false;
  }
  auto acc = v.find("accepted");
  if (acc == v.end() || !acc->is_boolean()) return false;
  return acc->get<bool>();
}

Result<void> write_consent(const fs::path& state_dir, JsonOrder order) {
  Json rec = Json::object();
  rec["version"] = std::string(kConsentVersion);
  rec["accepted"] = true;
  rec["accepted_at"] = util::unix_now();
  return util::write_file_atomic(state_dir / "consent.json", util::dump_pretty(rec, order));
}

MachineIdentity MachineIdentity::of_this_machine() {
  return MachineIdentity{platform::machine_guid(), platform::computer_name()};
}

Result<std::string> load_or_create_device_id(const fs::path& state_dir) {
  return load_or_create_device_id(state_dir, MachineIdentity::of_this_machine());
}

Result<std::string> load_or_create_device_id(const fs::path& state_dir,
                                             const MachineIdentity& identity) {
  const fs::path file = state_dir / "device.id";
  if (auto text = util::read_file(file); text && platform::is_valid_utf8(*text)) {
    std::string id = platform::trim_unicode(*text);
    if (id.size() >= 8) return id;
  }
  std::string id;
  if (!identity.machine_guid.empty() || !identity.computer_name.empty()) {
    id = "dev-" + util::sha256_hex("zyv|" + identity.machine_guid + "|" + identity.computer_name)
                      .substr(0, 16);
  } else {
    std::string rnd = platform::secure_random_hex(8);
    if (rnd.size() != 16) return fail("无法生成设备 ID");
    id = "dev-" + rnd;
  }
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) return fail(fs_error(ec));
  if (auto r = platform::write_file_bytes(file, id); !r) return fail(r.error());
  return id;
}

fs::path group_root_for(const fs::path& root) {
  if (auto g = platform::env_trimmed("ZYV_GROUP_ROOT")) return fs::path(*g);
  fs::path parent = util::path_parent(root);
  if (platform::ascii_lower(util::path_file_name(root)) == "zyv" && !parent.empty()) return parent;
  return root;
}

Result<Store> Store::open(std::optional<std::string_view> root_arg, JsonOrder order) {
  Store s;
  s.json_order = order;
  std::string root;
  if (auto v = non_blank(root_arg)) {
    root = *v;
  } else if (auto e = runtime_env_root()) {
    root = *e;
  } else if (auto l = read_location_data_root()) {
    root = *l;
  } else if (auto x = platform::exe_dir()) {
    root = x->string();
  } else {
    root = ".";
  }
  s.root = fs::path(root);

  s.group_root = group_root_for(s.root);

  s.state_dir = s.root / "state";
  s.logs_dir = s.root / "logs";
  s.status_dir = s.root / "status";
  s.downloads_dir = s.root / "downloads";
  s.deps_dir = s.root / "deps";
  s.config_path = s.root / "config" / "zyv_config.json";

  std::error_code ec;
  s.fresh = !fs::is_regular_file(s.state_dir / "device.id", ec);

  for (const fs::path& dir :
       {s.state_dir, s.logs_dir, s.status_dir, s.downloads_dir, s.root / "config"}) {
    fs::create_directories(dir, ec);
    if (ec) return fail(fs_error(ec));
  }

  auto id = load_or_create_device_id(s.state_dir);
  if (!id) return fail(id.error());
  s.device_id = std::move(*id);

  s.consent = consent_accepted(s.state_dir) || write_consent(s.state_dir, order).has_value();

  bool keep_file = false;
  ConfigRead read = load_config(s.config_path, order, keep_file);
  s.config = read.value;
  s.config_base = read.value;
  s.config_read = std::move(read.value);
  s.config_stamp = read.stamp;
  if (fix_schema(s.config, s.config_newer_schema) && !keep_file) {
    if (auto r = s.save_config(); !r) {
      util::crash_log_line("boot.log", "补 config schema 写盘失败 " + r.error().full() + "（" +
                                           s.config_path.string() + "）");
    }
  }
  return s;
}

std::int64_t Store::layout_rev() const {
  auto text = util::read_file(state_dir / "layout.txt");
  if (!text) return 0;
  return util::parse_i64(platform::trim_unicode(*text)).value_or(0);
}

std::string config_bytes(const Json& config, JsonOrder order) {
  return util::dump_pretty(config, order);
}

void apply_config_changes(Json& current, const Json& base, const Json& mine) {
  apply_changes(current, base, mine);
}

Result<void> Store::save_config() {
  if (config_newer_schema) return {};
  bool newer = false;
  std::optional<Error> unwritable;
  Json written;
  std::optional<platform::FileStamp> stamp;
  auto changed = util::change_shared_file(
      config_path,
      [&](const std::optional<std::string>& now) {
        Json current = config_base.is_object() ? config_base.get() : Json::object();
        if (now) {
          if (auto v = parse_settings(*now, json_order); v && v->is_object()) {
            current = std::move(*v);
          }
        }
        if (schema_newer(current)) {
          newer = true;
          return util::FileChange::keep();
        }
        if (config.same(config_base)) {
          // Nothing of this copy's own: the file stays as it is.
        } else if (json_order == JsonOrder::sorted) {
          apply_sorted_changes(current, config_base, config);
        } else {
          apply_config_changes(current, config_base, config);
        }
        std::string bytes;
        try {
          bytes = config_bytes(current, json_order);
        } catch (const std::exception& e) {
          unwritable = Error("配置序列化失败", {e.what()});
          return util::FileChange::keep();
        }
        written = std::move(current);
        // The file holds API keys: readable by its owner only, the temporary file included.
        return util::FileChange::replace(std::move(bytes));
      },
      0600, kConfigFileMax, &stamp);
  if (!changed) return changed;
  if (unwritable) return fail(*unwritable);
  if (newer) {
    config_newer_schema = true;
    return {};
  }
  config = SharedJson(std::move(written));
  config_base = config;
  config_read = config;
  config_stamp = stamp;
  return {};
}

void Store::reload_config() {
  // read_json_value gives an empty object for a missing or broken file; starting over from
  // that would drop every other setting at the next save, so such a file changes nothing.
  if (auto v = config_object(config_path, json_order, config_stamp, &config_read)) {
    config = v->value;
    config_base = v->value;
    config_read = std::move(v->value);
    config_stamp = v->stamp;
  }
}

void Store::refresh_install_records() {
  auto v = config_object(config_path, json_order, config_stamp, &config_read);
  if (!v || !config.is_object()) return;
  // Still the version both copies hold: nothing to take.
  if (v->value.same(config_read) && config.same(config_read) && config_base.same(config_read))
    return;
  if (!config_base.is_object()) config_base = Json::object();
  const Json& file = v->value;
  for (const char* key : {"deps", "apps"}) {
    auto it = file.find(key);
    if (it == file.end() || !it->is_object()) continue;
    config[key] = *it;
    config_base[key] = *it;
  }
  config_read = std::move(v->value);
  config_stamp = v->stamp;
}

}  // namespace zyv::store
