// One runtime dependency as the front end sees it. The runtime-dependency code fills it from
// the catalogue and the installed files; the configuration view fills it from the "deps"
// records of zyv_config.json.
#pragma once

#include <string>

namespace zyv::records {

struct DepEntry {
  std::string name;
  std::string version;
  bool installed = false;
  std::string sha256;

  bool operator==(const DepEntry&) const = default;
};

}  // namespace zyv::records
