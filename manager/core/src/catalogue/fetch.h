// Getting the catalogue (manifest.json) from the configured site, another URL, a file or a
// folder; and the two URL routines every HTTP caller of the core uses.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "zyv/error.h"
#include "zyv/platform/file_stamp.h"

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

// The catalogue last read from a local file by one reader that reads it again and again (the
// service's update passes), with the stamp of the file it came from: a read of the same file,
// in the same order, that finds it with the same stamp (device, inode, size, write and change
// time; writers replace the file by rename) takes the catalogue held instead of parsing it.
class ManifestCache {
 private:
  friend Result<Catalogue> read_local_cached(ManifestCache& cache, const std::string& path,
                                             JsonOrder order);
  std::mutex mutex_;
  std::string path_;
  JsonOrder order_ = JsonOrder::sorted;
  std::optional<platform::FileStamp> stamp_;
  std::optional<Catalogue> catalogue_;
};

// Reads the catalogue from `override_source` when it is given and not blank, else from the
// "website" setting. One attempt. `on_element` sees every element of its top-level arrays as
// it is read (Catalogue::parse); the catalogue keeps the store's order. With a `cache` and no
// `on_element`, a local file whose stamp is the one the cache holds is not read again.
Result<Catalogue> fetch_manifest(const store::Store& store,
                                 std::optional<std::string_view> override_source,
                                 const FetchOptions& options = {},
                                 const Catalogue::ElementHook& on_element = {},
                                 ManifestCache* cache = nullptr);

// The same with the raw source given directly, read in `order`.
Result<Catalogue> fetch_manifest_from(std::string_view raw_source, const FetchOptions& options = {},
                                      const Catalogue::ElementHook& on_element = {},
                                      JsonOrder order = JsonOrder::sorted,
                                      ManifestCache* cache = nullptr);

// url + ("?" or "&") + "zyvcb=<UTC microseconds>-<random u32>".
std::string cache_bust_url(std::string_view url);

// A plain-HTTP URL with its host name replaced by the first address the resolver gives
// (IPv6 in brackets); https URLs and literal addresses come back unchanged.
Result<std::string> resolve_url_host(std::string_view url);

// resolve_url_host, falling back to the URL itself, then cache_bust_url: the form in which
// every request of the core leaves.
std::string request_url(std::string_view url);

}  // namespace zyv::catalogue
