#include "catalogue/host_speed.h"

#include <mutex>

namespace zyv::catalogue {

namespace {

// One for the process: a mirror's measured speed is a fact of the network, shared by every
// download that picks between hosts.
struct Table {
  std::mutex mu;
  HostSpeedCaps entries;
};

Table& table() {
  static Table* t = new Table();  // outlives every thread that may still read it
  return *t;
}

}  // namespace

std::string url_host_text(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return {};
  std::string_view rest = url.substr(p + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

void note_url_hosts(const std::vector<Mirror>& mirrors) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  for (const auto& m : mirrors) {
    if (!m.enabled || m.url.empty() || m.url.find("://") == std::string::npos) continue;
    std::string host = url_host_text(m.url);
    if (host.empty()) continue;
    bool found = false;
    for (auto& [h, k] : t.entries) {
      if (h == host) {
        k = m.kbps;
        found = true;
        break;
      }
    }
    if (!found) t.entries.emplace_back(std::move(host), m.kbps);
  }
}

HostSpeedCaps host_speed_caps() {
  Table& t = table();
  std::lock_guard lk(t.mu);
  return t.entries;
}

}  // namespace zyv::catalogue
