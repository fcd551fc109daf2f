// The data root and the Store: the root's folders, the settings object of zyv_config.json,
// the device id and the consent record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/shared_json.h"
#include "util/json.h"
#include "zyv/error.h"
#include "zyv/platform/file_stamp.h"

namespace zyv::store {

// Version of the consent text that consent.json must name to count as accepted.
inline constexpr std::string_view kConsentVersion = "2026-11-21";

// Built-in addresses of outside services; the settings of the same name override them.
inline constexpr std::string_view kDefaultWebsite = "https://zyv.example";
inline constexpr std::string_view kDefaultLogHost = "log.zyv.example";
inline constexpr int kLogPort = 14448;
inline constexpr std::string_view kDefaultTracker = "http://tracker.zyv.example:18080/p2p";
inline constexpr std::string_view kDefaultUdpPort = "49000";

// The largest settings file read: it holds a record of every installed application and
// model, about 180 bytes each, so it grows with the catalogue.
inline constexpr std::size_t kConfigFileMax = 64 * 1024 * 1024;

// "<log host>:14448".
std::string default_log_endpoint();

// The data root named by ZYV_RUNTIME_DIR, ZYV_HOME, location.json or `fallback`, in that
// order (each trimmed, blank ones skipped); absent when none names one.
std::optional<std::string> resolve_data_root(std::optional<std::string_view> fallback);

// <local application-data folder>/ZYV/location.json.
std::filesystem::path location_json_path();

// The trimmed "data_root" of location.json, when the file holds one whose volume is present
// (a root on an unplugged disk or an unmounted mount point is ignored).
std::optional<std::string> read_location_data_root();

// consent.json in `state_dir` names the current consent version and "accepted" is a boolean:
// that boolean; false otherwise.
bool consent_accepted(const std::filesystem::path& state_dir);

// Writes an accepted consent record dated now, its members in `order`.
Result<void> write_consent(const std::filesystem::path& state_dir, JsonOrder order);

// What a new device id is derived from.
struct MachineIdentity {
  std::string machine_guid;   // /etc/machine-id
  std::string computer_name;  // COMPUTERNAME, else the host name
  static MachineIdentity of_this_machine();
};

// The id in device.id (at least 8 bytes after trimming), or a new one written there:
// "dev-" + 16 hex digits of SHA-256 over "zyv|<guid>|<name>", random when both are empty.
Result<std::string> load_or_create_device_id(const std::filesystem::path& state_dir);
Result<std::string> load_or_create_device_id(const std::filesystem::path& state_dir,
                                             const MachineIdentity& identity);

// The group folder of a data root: ZYV_GROUP_ROOT when set and not blank, else the parent of
// a root whose own folder is named "zyv" (any letter case), else the root itself.
std::filesystem::path group_root_for(const std::filesystem::path& root);

// One opened data root. A plain value: copies share the settings objects until one of them
// changes its own.
struct Store {
  std::filesystem::path root;
  std::filesystem::path group_root;  // where application folders go
  std::filesystem::path state_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path status_dir;
  std::filesystem::path downloads_dir;
  std::filesystem::path deps_dir;  // named here, created by the dependency installer
  std::filesystem::path config_path;
  std::string device_id;
  SharedJson config;  // working copy of zyv_config.json
  // The object as this copy last read it from the file or wrote it there: a save writes what
  // `config` changed against it into the file as the file is then, so what another process
  // saved meanwhile stays.
  SharedJson config_base;
  // The file's object as this copy last read or wrote it, and the stamp of that file: a read
  // that finds the file with the same stamp takes this object instead of parsing it again.
  // Writers replace the file by rename, so a new version is a new file.
  SharedJson config_read;
  std::optional<platform::FileStamp> config_stamp;
  bool fresh = false;  // device.id was not there: first start on this root
  bool consent = false;
  bool config_newer_schema = false;  // written by a newer version: never save
  // The order of the objects this copy writes and reads: ascending keys in the service and
  // the library, the file's order (new members last) in the desktop program. The settings in
  // memory and every list read from them follow it.
  JsonOrder json_order = JsonOrder::sorted;

  // Opens the data root `root` (when given and not blank), else the one the environment,
  // location.json, the program's folder or "." names. Creates the folders state, logs,
  // status, downloads and config, the device id and the consent record when missing, and
  // loads the settings. A settings file that is there but unreadable or not a JSON object is
  // kept aside as zyv_config.json.bad-<unix seconds> (noted in boot.log) before a fresh one
  // is written. The store writes and reads in `order`.
  static Result<Store> open(std::optional<std::string_view> root = std::nullopt,
                            JsonOrder order = JsonOrder::sorted);

  Store clone() const { return *this; }

  // The number in state/layout.txt; 0 when missing or not a signed 64-bit decimal.
  std::int64_t layout_rev() const;

  // --- settings (zyv_config.json) ---

  // The top-level text under `key` (dots are part of the key) when non-empty, else `def`.
  std::string config_str(std::string_view key, std::string_view def) const;

  std::optional<std::string> app_version(std::string_view app_id) const;
  std::optional<std::string> app_dir(std::string_view app_id) const;
  std::optional<std::string> app_sha256(std::string_view app_id) const;

  // "deps".<name> is recorded as installed, with this version and digest where given.
  bool dep_recorded(std::string_view name, std::string_view version, std::string_view sha256) const;

  // Setters change the object in memory only.
  void set_deepseek(std::optional<std::string_view> api_key,
                    std::optional<std::string_view> base_url);
  void set_jianying_draft_dir(std::string_view draft_dir);
  void set_fp16(bool on);
  void set_model_precision(std::string_view model_id, std::string_view mode);
  // The desktop program's form: one mode for every model ("on"/"fast", "off"/"stable",
  // anything else "auto").
  void set_precision_mode(std::string_view mode);
  void record_dep_installed(std::string_view name, std::string_view version,
                            std::string_view sha256);

  // Reloads the object from the file first (keeping the one in memory when the file does not
  // read as an object), so that what other processes saved is not lost.
  void record_app_installed(std::string_view app_id, std::string_view version,
                            std::string_view sha256, std::string_view install_dir);
  // Reloads, sets the MCP port of the application (or of the manager itself, id "manager")
  // and saves. False when the application has no record, or the save fails.
  bool set_app_mcp_port(std::string_view app_id, std::uint16_t port);

  // The one writer of zyv_config.json, which the window and the service both change. Under the
  // file's lock it reads the file again and applies to it what `config` changed against
  // `config_base` (members changed, added and removed, at every depth), then replaces it
  // atomically, without world access; `config` and `config_base` become what was written. A
  // file that does not read as an object counts as `config_base`. A file of a newer schema
  // (seen now inside the lock, or when the store opened) is never written: the save then
  // succeeds without writing and sets config_newer_schema.
  Result<void> save_config();

  // Reloads config from the file when it reads as an object.
  void reload_config();
  // Takes the install records ("deps" and "apps") from the file, where other processes (the
  // service's installs) write them; every other setting in memory stays, saved or not. A
  // file that is missing, broken or lacks a member changes nothing of it.
  void refresh_install_records();
};

// The settings file's bytes for `config`: two-space indentation, members in `order`, no final
// newline.
std::string config_bytes(const Json& config, JsonOrder order);

// `current` with what `mine` changed against `base`: a member that `mine` removed goes, one it
// added or changed is set, objects changed on both sides are merged member by member (an
// object both added counts as added to an empty one); every member that `mine` left as in
// `base` stays as it is in `current`. Values are compared with their members' order: a store
// in sorted order gives all three sorted, so that only members and values count.
void apply_config_changes(Json& current, const Json& base, const Json& mine);

}  // namespace zyv::store
