// Getting the catalogue (manifest.json) from the configured site, another URL, a file or a
// folder; and the two URL routines every HTTP caller of the core uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "zyv/error.h"

namespace zyv::store {
struct Store;
}

namespace zyv::catalogue {

struct FetchOptions {
  long connect_timeout_ms = 30000;
  long total_timeout_ms = 45000;
  // The largest reply read: the biggest catalogue published (100,000 entries) is about 42 MB.
  std::uint64_t max_body_bytes = 256ull << 20;
  std::string ca_file;  // extra CA to trust (tests); production uses the system store
};

// Where a raw source text points: a local path or an http(s) URL to manifest.json.
std::string manifest_source(std::string_view raw);

// Reads the catalogue from `override_source` when it is given and not blank, else from the
// "website" setting. One attempt, nothing kept. `on_element` sees every element of its
// top-level arrays as it is read (Catalogue::parse); the catalogue keeps the store's order.
Result<Catalogue> fetch_manifest(const store::Store& store,
                                 std::optional<std::string_view> override_source,
                                 const FetchOptions& options = {},
                                 const Catalogue::ElementHook& on_element = {});

// The same with the raw source given directly, read in `order`.
Result<Catalogue> fetch_manifest_from(std::string_view raw_source, const FetchOptions& options = {},
                                      const Catalogue::ElementHook& on_element = {},
                                      JsonOrder order = JsonOrder::sorted);

// url + ("?" or "&") + "zyvcb=<UTC microseconds>-<random u32>".
std::string cache_bust_url(std::string_view url);

// A plain-HTTP URL with its host name replaced by the first address the resolver gives
// (IPv6 in brackets); https URLs and literal addresses come back unchanged.
Result<std::string> resolve_url_host(std::string_view url);

// resolve_url_host, falling back to the URL itself, then cache_bust_url: the form in which
// every request of the core leaves.
std::string request_url(std::string_view url);

}  // namespace zyv::catalogue
