// The settings as the front end sees them: the API key masked, the recorded installs as
// lists, the two service addresses with their defaults filled in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/dep_entry.h"
#include "store/store.h"

namespace zyv::store {

struct PrecisionEntry {
  std::string model;
  std::string mode;
  bool operator==(const PrecisionEntry&) const = default;
};

struct InstalledApp {
  std::string id;
  std::string version;
  std::string sha256;
  std::int64_t installed_at = 0;  // Unix seconds; 0 when absent or unusable
  std::uint32_t mcp_port = 0;     // 0-65535; 0 when none
  bool operator==(const InstalledApp&) const = default;
};

// Fields in the order the front-end bridge carries them. The API key itself never enters it.
struct ConfigDto {
  std::string deepseek_base_url;
  bool deepseek_key_set = false;
  std::string deepseek_key_masked;  // "****" when a key is set
  std::string jianying_draft_dir;
  bool fp16 = false;
  std::string precision_default;
  std::vector<PrecisionEntry> precision_models;
  std::vector<records::DepEntry> deps;
  std::vector<InstalledApp> installed_apps;
  std::string log_endpoint;
  std::string website;
  bool operator==(const ConfigDto&) const = default;
};

// A snapshot of the Store's settings object; reads nothing from disk. The lists follow the
// store's order: ascending keys, or the file's order (members added since last) in the
// desktop program.
ConfigDto config_dto_from_store(const Store& store);

}  // namespace zyv::store
