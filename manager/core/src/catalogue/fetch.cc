/*
 * Turns a source text into a parsed catalogue. The text is normalised to a path or URL, then read
 * from disk or fetched over HTTP, and both routes end in parse_manifest. A plain-http URL has its
 * host resolved and each requested URL gets a unique query parameter just before it is sent. The
 * optional cache holds one catalogue, guarded by its mutex, and serves local reads that have no
 * element hook.
 */
#include "catalogue/fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>

#include "net/http.h"
#include "store/store.h"
#include "util/files.h"
#include "zyv/platform/random.h"
#include "zyv/platform/resolve.h"
#include "zyv/platform/text.h"

namespace zyv::catalogue {

namespace {

// Frees the handle on each return path of resolve_url_host. Strings that curl_url_get hands out
// are separate allocations and still need curl_free.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::string url_error(CURLUcode rc) { return curl_url_strerror(rc); }

// A byte-order mark is refused like everywhere else: the library alone would skip it.
Result<Catalogue> parse_manifest(std::string_view text, const Catalogue::ElementHook& on_element,
                                 JsonOrder order) {
  auto v = Catalogue::parse(text, on_element, order);
  if (!v) return fail("manifest JSON 解析失败", {v.error().message});
  return std::move(*v);
}

Result<Catalogue> parse_local(const std::string& path, std::string_view bytes,
                              const Catalogue::ElementHook& on_element, JsonOrder order) {
  auto parsed = parse_manifest(bytes, on_element, order);
  // The reader refuses every text that is not UTF-8, which is told apart only then.
  if (!parsed && !platform::is_valid_utf8(bytes)) {
    return fail(fmt::format("读取清单失败: {}", path), {"stream did not contain valid UTF-8"});
  }
  return parsed;
}

Result<Catalogue> read_local(const std::string& path, const Catalogue::ElementHook& on_element,
                             JsonOrder order) {
  auto bytes = util::read_file(path);
  if (!bytes) return fail(bytes.error().context(fmt::format("读取清单失败: {}", path)));
  return parse_local(path, *bytes, on_element, order);
}

Result<Catalogue> read_http(const std::string& source, const FetchOptions& options,
                            const Catalogue::ElementHook& on_element, JsonOrder order) {
  net::ClientOptions copt;
  copt.connect_timeout_ms = options.connect_timeout_ms;
  copt.default_timeout_ms = options.total_timeout_ms;
  net::Client client(copt);
  net::Request req;
  req.url = request_url(source);
  req.headers = {{"Cache-Control", "no-cache, no-store, max-age=0"}, {"Pragma", "no-cache"}};
  req.ca_file = options.ca_file;
  req.max_body_bytes = options.max_body_bytes;
  long status = 0;
  req.on_headers = [&](long s, const net::Headers&) {
    status = s;
    return s >= 200 && s <= 299;  // the body of a failed answer is not read
  };
  auto resp = client.perform(req);
  if (!resp) return fail(resp.error());
  // When on_headers was not called, status is still 0 and the code stored in the response decides.
  if (status == 0) status = resp->status;
  if (status < 200 || status > 299)
    return fail(fmt::format("manifest HTTP {}", net::status_text(status)));
  return parse_manifest(resp->body, on_element, order);
}

}  // namespace

Result<Catalogue> read_local_cached(ManifestCache& cache, const std::string& path,
                                    JsonOrder order) {
  // Held through the read and the parse, so a second reader of the same cache waits and can then
  // take the result of the first.
  std::lock_guard lock(cache.mutex_);
  // The order is part of the key because the held catalogue keeps the order it was parsed in.
  // Paths are compared as text, so another spelling of the same file counts as a miss.
  const bool held = cache.catalogue_ && cache.path_ == path && cache.order_ == order;
  auto read = util::read_file_stamped(path, std::numeric_limits<std::size_t>::max(),
                                      held ? cache.stamp_ : std::nullopt);
  // A file that cannot be read fails as it does without the cache.
  if (!read) return read_local(path, {}, order);
  // No bytes means that the file still has the stamp passed in. A stamp is passed only when held
  // is true, so catalogue_ has a value here.
  if (!read->bytes) return *cache.catalogue_;
  auto parsed = parse_local(path, *read->bytes, {}, order);
  // Emptied before the outcome is looked at: after a failed parse, or a read without a stamp, the
  // next call must parse again instead of getting the catalogue of the earlier content.
  cache.catalogue_.reset();
  if (parsed && read->stamp) {
    cache.path_ = path;
    cache.order_ = order;
    cache.stamp_ = read->stamp;
    cache.catalogue_ = *parsed;
  }
  return parsed;
}

// Trailing slashes go first, so "data/" becomes "data/manifest.json". A text ending in ".json" is
// taken as it is, and so is an existing regular file with another ending; other local texts are
// treated as folders. A URL is settled before the file system is asked.
std::string manifest_source(std::string_view raw_in) {
  std::string raw = platform::trim_unicode(raw_in);
  while (!raw.empty() && raw.back() == '/') raw.pop_back();
  if (raw.size() > 4 && raw.ends_with(".json")) return raw;
  if ((raw.starts_with("http://") && raw.size() >= 7) ||
      (raw.starts_with("https://") && raw.size() >= 8)) {
    return raw + "/manifest.json";
  }
  std::error_code ec;
  if (!raw.empty() && std::filesystem::is_regular_file(raw, ec)) return raw;
  return raw + "/manifest.json";
}

Result<Catalogue> fetch_manifest_from(std::string_view raw_source, const FetchOptions& options,
                                      const Catalogue::ElementHook& on_element, JsonOrder order,
                                      ManifestCache* cache) {
  std::string source = manifest_source(raw_source);
  if (!source.starts_with("http://") && !source.starts_with("https://")) {
    // A cache hit parses nothing, so a hook would see no elements. A call with a hook therefore
    // goes past the cache and leaves its content as it was.
    if (cache && !on_element) return read_local_cached(*cache, source, order);
    return read_local(source, on_element, order);
  }
  return read_http(source, options, on_element, order);
}

Result<Catalogue> fetch_manifest(const store::Store& store,
                                 std::optional<std::string_view> override_source,
                                 const FetchOptions& options,
                                 const Catalogue::ElementHook& on_element, ManifestCache* cache) {
  if (override_source && !platform::trim_unicode(*override_source).empty()) {
    return fetch_manifest_from(*override_source, options, on_element, store.json_order, cache);
  }
  return fetch_manifest_from(store.config_str("website", store::kDefaultWebsite), options,
                             on_element, store.json_order, cache);
}

// The separator depends on whether a query is already there: "m.json?a=1" becomes
// "m.json?a=1&zyvcb=5000000-7". The random part tells apart two calls within the same microsecond.
std::string cache_bust_url(std::string_view url) {
  const char* sep = url.find('?') != std::string_view::npos ? "&" : "?";
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::uint32_t rnd = 0;
  platform::secure_random(&rnd, sizeof rnd);
  return fmt::format("{}{}zyvcb={}-{}", url, sep, static_cast<std::int64_t>(micros), rnd);
}

// Fails on a URL curl cannot parse, on a missing host and on a failed lookup. An https URL keeps
// its name because the server's certificate is checked against it.
Result<std::string> resolve_url_host(std::string_view url_text) {
  UrlHandle u(curl_url());
  if (!u) return fail("URL 解析失败");
  std::string text(url_text);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return fail(url_error(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return text;
  // Copied first, because the next line frees curl's buffer.
  std::string sch = scheme;
  curl_free(scheme);
  if (sch != "http") return text;
  char* host_c = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host_c, 0) != CURLUE_OK || host_c == nullptr ||
      !*host_c) {
    if (host_c) curl_free(host_c);
    return fail(fmt::format("URL 缺少 host: {}", text));
  }
  std::string host = host_c;
  curl_free(host_c);
  if (host.starts_with('[')) return text;  // IPv6 literal
  if (platform::is_ipv4_literal(host)) return text;
  auto resolved = platform::resolve_first_address(host);
  if (!resolved) return fail(fmt::format("域名解析失败: {}", host));
  const std::string& addr = *resolved;
  // Changes the host inside the parsed URL, so the port, path and query are carried over when the
  // text is rebuilt below.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_HOST, addr.c_str(), 0); rc != CURLUE_OK) {
    return fail(url_error(rc));
  }
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK)
    return fail(url_error(rc));
  std::string result = out;
  curl_free(out);
  return result;
}

// A failed lookup is not reported here: the URL goes out with its original host, and the request
// itself shows whether it can be reached. The view points into resolved, which lives until the new
// string is built.
std::string request_url(std::string_view url) {
  auto resolved = resolve_url_host(url);
  return cache_bust_url(resolved ? std::string_view(*resolved) : url);
}

}  // namespace zyv::catalogue
