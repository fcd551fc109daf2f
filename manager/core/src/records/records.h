// The records the install engine keeps in the core state and hands to the front ends:
// live progress, the outcome of a job, models the user fetches by hand, and the planned
// install units. They live in the bottom module `records` because the core state, the
// progress writer and the install engine all hold them. Fields stand in the order the
// front-end bridge carries them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace zyv::records {

// Stage values of InstallProgress::stage. Only "done" and "failed" bypass the write
// throttle of install_progress.json.
inline constexpr std::string_view kStageDownloading = "downloading";
inline constexpr std::string_view kStageVerifying = "verifying";
inline constexpr std::string_view kStageExtracting = "extracting";
inline constexpr std::string_view kStageInstalling = "installing";
inline constexpr std::string_view kStageDone = "done";
inline constexpr std::string_view kStageFailed = "failed";

// One file in flight.
struct DownloadFileProgress {
  std::string name;   // the download's label
  std::string label;  // the same text
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::string stage = std::string(kStageDownloading);  // always "downloading"
  std::uint32_t attempt = 0;
  double speed_bps = 0.0;

  bool operator==(const DownloadFileProgress&) const = default;
};

// The live progress of an install job. A default-constructed record is the empty one.
struct InstallProgress {
  std::string label;
  std::uint64_t received = 0;          // bytes of the current download (or of the batch)
  std::optional<std::uint64_t> total;  // absent when the size is not given
  std::string stage;
  std::uint32_t total_files = 0;
  std::uint32_t done_files = 0;
  std::uint32_t failed_files = 0;            // carried along; no step raises it
  double speed_bps = 0.0;                    // smoothed, never negative
  std::optional<std::uint32_t> eta_seconds;  // at least 1 when present
  std::uint32_t retries = 0;
  std::vector<DownloadFileProgress> files;  // at most one entry: the current file

  bool operator==(const InstallProgress&) const = default;
};

// A model that has no download of its own: the user fetches it by hand.
struct ManualModelInfo {
  std::string id;
  std::optional<std::string> license;
  std::optional<std::string> license_url;
  std::optional<std::string> download_url;
  std::optional<std::string> manual;

  // From the catalogue's model entry; a key that is missing, not a text or empty stays absent.
  static ManualModelInfo from_entry(std::string id, const Json& entry) {
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!entry.is_object()) return std::nullopt;
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_string() ||
          it->template get_ref<const std::string&>().empty()) {
        return std::nullopt;
      }
      return it->template get<std::string>();
    };
    ManualModelInfo m;
    m.id = std::move(id);
    m.license = text("license");
    m.license_url = text("license_url");
    m.download_url = text("download_url");
    m.manual = text("manual");
    return m;
  }

  bool operator==(const ManualModelInfo&) const = default;
};

// The result of one install job.
struct InstallOutcome {
  bool ok = false;
  std::string status;   // "done" or "failed"
  std::string message;  // the failure message; empty on success
  std::vector<std::string> manual_models;
  std::vector<ManualModelInfo> manual_model_infos;  // same order as manual_models

  static InstallOutcome success() {
    InstallOutcome o;
    o.ok = true;
    o.status = std::string(kStageDone);
    return o;
  }
  static InstallOutcome failed(std::string message) {
    InstallOutcome o;
    o.status = std::string(kStageFailed);
    o.message = std::move(message);
    return o;
  }

  bool operator==(const InstallOutcome&) const = default;
};

// One planned install: an application, a model or a runtime dependency.
struct InstallUnit {
  std::string kind;  // "app", "model" or "dep"
  std::string id;
  std::string version;
  std::string label;
  Json entry;                    // copy of the catalogue entry
  std::filesystem::path target;  // app: versioned folder; model: <root>/models; dep: the root
  std::string install_dir;       // app only
  std::string exe;               // app only

  static InstallUnit create(std::string kind, std::string id, std::string version,
                            std::string label, Json entry, std::filesystem::path target,
                            std::string install_dir, std::string exe) {
    InstallUnit u;
    u.kind = std::move(kind);
    u.id = std::move(id);
    u.version = std::move(version);
    u.label = std::move(label);
    u.entry = std::move(entry);
    u.target = std::move(target);
    u.install_dir = std::move(install_dir);
    u.exe = std::move(exe);
    return u;
  }

  bool operator==(const InstallUnit&) const = default;
};

// The entry's "version" text; empty when missing or not a text.
inline std::string entry_version(const Json& entry) {
  if (!entry.is_object()) return {};
  auto it = entry.find("version");
  if (it == entry.end() || !it->is_string()) return {};
  return it->template get<std::string>();
}

// A model's version: its "version", "1.0" when missing or empty.
inline std::string model_version(const Json& entry) {
  std::string v = entry_version(entry);
  return v.empty() ? std::string("1.0") : v;
}

// The unit of a model the application lists: target is the "models" folder of the data root.
inline InstallUnit model_unit(const std::string& model_id, const Json& entry,
                              const std::filesystem::path& data_root) {
  std::string version = model_version(entry);
  std::string label = "模型 " + model_id + " " + version;
  return InstallUnit::create("model", model_id, std::move(version), std::move(label), entry,
                             data_root / "models", {}, {});
}

// The unit of a runtime dependency (its "name"); it installs below the data root itself.
inline InstallUnit dep_unit(const std::string& name, const Json& entry,
                            const std::filesystem::path& data_root) {
  std::string version = entry_version(entry);
  std::string label = "依赖 " + name + " " + version;
  return InstallUnit::create("dep", name, std::move(version), std::move(label), entry, data_root,
                             {}, {});
}

}  // namespace zyv::records
