// One application of the catalogue as the front ends show it (an "apps" entry read
// leniently). Field order is the order in which the bridge carries the record.
#pragma once

#include <string>
#include <vector>

namespace zyv::catalogue {

struct AppInfo {
  std::string id;
  std::string title;
  std::string tagline;
  std::string description;
  std::string category;
  bool license_safe = true;
  std::vector<std::string> deps;
  std::vector<std::string> models;
  std::string icon;
  std::string install_dir;
  std::string exe;
  std::string homepage_url;
  std::string docs_url;
  bool downloadable = false;
  bool revoked = false;

  bool operator==(const AppInfo&) const = default;
};

}  // namespace zyv::catalogue
