// The process-wide table of mirror hosts and their single-stream speed caps, filled from
// the catalogue's mirrors and read by the download engine. Entries are never removed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/dist.h"

namespace zyv::catalogue {

using HostSpeedCaps = std::vector<std::pair<std::string, std::uint64_t>>;

// Records (host text, kbps) of every enabled mirror with a URL that holds "://" and a host.
void note_url_hosts(const std::vector<Mirror>& mirrors);

// A copy of the table, in insertion order.
HostSpeedCaps host_speed_caps();

// The host text of a URL: after the first "://" up to the next "/" (port included); empty
// when the URL has no "://".
std::string url_host_text(std::string_view url);

}  // namespace zyv::catalogue
