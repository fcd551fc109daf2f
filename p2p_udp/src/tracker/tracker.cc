/*
 * Talks to the tracker over HTTP: announcing, fetching a manifest, and reporting punch statistics
 * and transfers. Each call fills a Request, and perform runs it on a fresh curl handle while
 * on_header and on_body record progress in the Reply it hands back. The Stage in the Outcome then
 * decides which error text the caller builds. The *_blocking functions do the work on the calling
 * thread; the coroutines at the end pass them to spawn_blocking and await the result.
 */
#include "tracker/tracker.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/output.h"
#include "base/runtime.h"
#include "transport/manifest.h"
#include "zyv/platform/env.h"
#include "zyv/platform/netif.h"
#include "zyv/platform/text.h"

namespace zyv::varo {

namespace {

// perform holds this as a function-local static, whose construction C++ makes thread-safe, so
// requests starting at once on several threads still initialise curl once.
struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// An empty variable counts as unset, so http_proxy="" falls through to HTTP_PROXY.
std::optional<std::string> env_either(const char* lower, const char* upper) {
  if (auto v = platform::env_var(lower); v && !v->empty()) return v;
  if (auto v = platform::env_var(upper); v && !v->empty()) return v;
  return std::nullopt;
}

// Only s is lowered, so the prefix must already be lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && platform::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// State shared between perform and the two curl callbacks during one transfer. The callbacks
// record why they ended it, because curl reports either refusal as the same write error.
struct Reply {
  long status = 0;
  // Set by the blank line that ends a header block of status 200 or above; perform uses it to tell
  // a Connect failure from a Body failure.
  bool headers_done = false;
  bool stop_after_headers_2xx = false;
  bool stopped = false;
  std::size_t cap = 0;
  bool over_cap = false;
  // Read by on_body during the transfer. perform's unique_ptr owns the handle and destroys it on
  // return, so it must not be used from a returned Outcome.
  CURL* handle = nullptr;
  bool reserved = false;
  std::string body;
};

// curl calls this once per header line, including the status line and the closing blank line.
// Returning less than the given size aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a redirect or a 1xx): its headers start now.
    r->headers_done = false;
    auto sp = line.find(' ');
    // "HTTP/1.1 200 OK" leaves "200 OK" after the first space, and atol stops at the next one,
    // giving 200. The copy supplies the terminating zero that the view lacks.
    r->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    // A 1xx block also ends in a blank line, but the real reply follows it, so it doesn't count as
    // finished headers.
    if (r->status >= 200) {
      r->headers_done = true;
      if (r->stop_after_headers_2xx && r->status < 300) {
        r->stopped = true;
        return 0;  // the body is not read
      }
    }
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  // Tested before appending, so the stored body never exceeds the cap; a body of exactly cap bytes
  // is accepted.
  if (r->body.size() + size * n > r->cap) {
    r->over_cap = true;
    return 0;  // ends the transfer: nothing more is received
  }
  if (!r->reserved) {
    r->reserved = true;
    // One allocation of the size the reply says it has, at most the cap: a body grown by
    // doubling would leave every smaller buffer behind in the allocator's heap, up to twice
    // the cap resident for one reply. Pages of the reserve that are never written cost nothing.
    curl_off_t len = -1;
    // len stays -1 when the reply states no length, and then the whole cap is reserved.
    if (r->handle) curl_easy_getinfo(r->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    r->body.reserve(len >= 0 ? std::min<std::size_t>(static_cast<std::size_t>(len), r->cap)
                             : r->cap);
  }
  r->body.append(data, size * n);
  return size * n;
}

// Input for perform. curl keeps a pointer to body instead of a copy, so the Request must stay
// unchanged until perform returns.
struct Request {
  std::string url;
  bool post = false;
  std::string body;
  std::optional<asio::ip::address> bind;
  std::chrono::milliseconds timeout = TRACKER_TIMEOUT;
  // 64 << 20 is 67,108,864 bytes. The callers here replace this and the timeout with the values
  // from TrackerTimeouts.
  std::size_t reply_cap = std::size_t{64} << 20;
  bool stop_after_headers_2xx = false;
};

// Ok means that an HTTP reply arrived, whatever its status: a 404 is Ok too. Callers judge success
// from the JSON's ok field or through is_2xx.
enum class Stage { Build, Connect, Body, Ok };

struct Outcome {
  Stage stage = Stage::Ok;
  std::string error;  // the client's error text when stage is not Ok
  Reply reply;
};

// One request with a client of its own. Failures are sorted by where they happened: before
// the reply headers (Connect) or while the body was read (Body).
Outcome perform(const Request& rq) {
  static CurlInit init;  // curl's global set-up is the process's, once, before the first handle
  Outcome out;
  // Checked before curl sees the URL, because curl would guess a scheme for "host:80/announce".
  // Stage Connect makes callers report it like an unreachable tracker, with this text as the
  // cause.
  if (!starts_with_ci(rq.url, "http://") && !starts_with_ci(rq.url, "https://")) {
    out.stage = Stage::Connect;
    out.error = rq.url.find("://") == std::string::npos ? "relative URL without a base"
                                                        : "URL scheme is not allowed";
    return out;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) {
    out.stage = Stage::Build;
    out.error = "curl_easy_init failed";
    return out;
  }
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by curl itself, past the check above, so the scheme limit has to be set
  // again for them.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Without this curl may use signals for name lookup timeouts, which does not work in a process
  // with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer, redirects included, not just the connection set-up.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);

  // Proxies from the environment only, in both letter cases (libcurl alone ignores
  // HTTP_PROXY in capitals).
  const bool https = starts_with_ci(rq.url, "https://");
  // Picked by the scheme of the first URL, with all_proxy as the fallback. For an https URL with
  // only HTTP_PROXY and all_proxy set, all_proxy is used.
  auto proxy =
      https ? env_either("https_proxy", "HTTPS_PROXY") : env_either("http_proxy", "HTTP_PROXY");
  if (!proxy) proxy = env_either("all_proxy", "ALL_PROXY");
  // The empty string turns proxying off and stops curl from looking up proxy variables itself;
  // leaving the option unset would not.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  auto no_proxy = env_either("no_proxy", "NO_PROXY");
  if (no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy->c_str());

  std::string iface;
  if (rq.bind) {
    // The "host!" prefix makes curl read the value as an address and not as an interface name.
    iface = "host!" + rq.bind->to_string();
    curl_easy_setopt(c, CURLOPT_INTERFACE, iface.c_str());
  }

  curl_slist* headers = nullptr;
  // A header name with no value removes the header. Otherwise curl may send "Expect: 100-continue"
  // with a larger POST and wait for an answer before sending the body.
  headers = curl_slist_append(headers, "Expect:");
  if (rq.post) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, rq.body.data());
    // An explicit size keeps curl from measuring the body with strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // curl stores only the list pointer, so the list has to live until curl_easy_perform is done;
  // this also frees it on each return below.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  out.reply.stop_after_headers_2xx = rq.stop_after_headers_2xx;
  out.reply.cap = rq.reply_cap;
  out.reply.handle = c;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.reply);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.reply);

  const CURLcode rc = curl_easy_perform(c);
  // When on_header stops after a 2xx, curl returns a write error although the reply is what was
  // wanted, so that case counts as Ok.
  if (rc == CURLE_OK || (out.reply.stopped && out.reply.headers_done)) {
    out.stage = Stage::Ok;
    return out;
  }
  // Must come before the general case, which would show curl's write error instead of the limit.
  // The shift gives whole MiB: 67,108,864 >> 20 is 64.
  if (out.reply.over_cap) {
    out.stage = Stage::Body;
    out.error = fmt::format("回复超过 {} MiB", rq.reply_cap >> 20);
    return out;
  }
  out.error = errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(rc), errbuf)
                        : std::string(curl_easy_strerror(rc));
  out.stage = out.reply.headers_done ? Stage::Body : Stage::Connect;
  return out;
}

// Goes through url_for_display, so user info and query values of the URL stay out of the message
// built here.
Error unreachable(const Request& rq, const Outcome& o) {
  return Error(fmt::format("连不上 tracker {}", url_for_display(rq.url)), {o.error});
}

bool is_2xx(long s) { return s >= 200 && s <= 299; }

}  // namespace

std::string trim_tracker_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string percent_encode_query_value(std::string_view v) { return platform::percent_encode(v); }

std::string url_for_display(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    out.append(url.substr(0, scheme + 3));
    rest = url.substr(scheme + 3);
    const auto auth_end = rest.find_first_of("/?#");
    // The search ends at the first '/', '?' or '#', so an '@' in the path is left alone. Taking
    // the last '@' also removes user info that itself contains one.
    const auto at = rest.substr(0, auth_end).rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
  }
  const auto q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, q + 1));
  std::string_view query = rest.substr(q + 1);
  std::string_view fragment;
  if (auto hash = query.find('#'); hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  std::size_t start = 0;
  while (true) {
    // Runs once more after the last '&', so the final part is copied too; an empty query is one
    // empty part and adds nothing.
    auto amp = query.find('&', start);
    std::string_view part =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.append(part);
    } else {
      out.append(part.substr(0, eq + 1));
      // "id=" stays bare, which shows that the value was empty.
      if (eq + 1 < part.size()) out.append("***");
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  out.append(fragment);
  return out;
}

// Removes loopback (127.x) and link-local (169.254.x) addresses and duplicates. There is no test
// for private ranges, so a public address on an interface stays in the list.
std::vector<std::string> private_ipv4_list(const std::vector<std::array<std::uint8_t, 4>>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (a[0] == 127) continue;
    if (a[0] == 169 && a[1] == 254) continue;
    out.push_back(fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> gather_priv_ip() {
  auto addrs = platform::local_ipv4_addresses();
  // A failed interface listing gives an empty list, so the announce still goes out.
  if (!addrs) return {};
  return private_ipv4_list(*addrs);
}

std::vector<std::string> announce_priv_ip(const std::optional<asio::ip::address>& bind) {
  if (!bind || bind->is_unspecified()) return gather_priv_ip();
  if (!bind->is_v4()) return {};
  return private_ipv4_list({bind->to_v4().to_bytes()});
}

AnnounceReq make_announce_req(const AnnounceArgs& a, std::vector<std::string> priv_ip) {
  AnnounceReq r;
  r.id = a.manifest.id;
  r.name = a.manifest.name;
  r.total = a.manifest.total;
  r.port = a.port;
  r.cert_fp = a.manifest.cert_fp;
  r.files = a.manifest.files;
  r.priv_ip = std::move(priv_ip);
  r.pub_addr = a.pub_addr;
  r.dev = a.dev;
  r.complete = a.complete;
  r.nat = a.nat;
  return r;
}

// Writes the object by hand with its keys in alphabetical order; a new field belongs at its sorted
// place.
std::string punch_stats_body(std::string_view id, std::string_view dev, std::string_view nat,
                             const PunchStats& s) {
  std::string out = "{";
  auto num = [&](std::string_view k, std::uint64_t v, bool first = false) {
    if (!first) out.push_back(',');
    append_json_string(out, k);
    out.push_back(':');
    out += std::to_string(v);
  };
  // Always writes a comma first, so a string field can't open the object; the first field has to
  // go through num with first set.
  auto str = [&](std::string_view k, std::string_view v) {
    out.push_back(',');
    append_json_string(out, k);
    out.push_back(':');
    append_json_string(out, v);
  };
  num("conn_hs_fail", s.conn_hs_fail, true);
  num("conn_ok", s.conn_ok);
  num("conn_timeout", s.conn_timeout);
  num("conn_try", s.conn_try);
  str("dev", dev);
  str("id", id);
  num("miss_bytes", s.miss_bytes);
  num("miss_files", s.miss_files);
  str("nat", nat);
  num("punch_pkts", s.punch_pkts);
  num("punch_try", s.punch_try);
  num("udp_bytes", s.udp_bytes);
  num("udp_files", s.udp_files);
  out.push_back('}');
  return out;
}

std::string transfer_report_body(std::string_view id, std::string_view downloader,
                                 std::string_view uploader, std::uint64_t bytes) {
  std::string out = "{\"id\":";
  append_json_string(out, id);
  out += ",\"downloader\":";
  append_json_string(out, downloader);
  out += ",\"uploader\":";
  append_json_string(out, uploader);
  out += ",\"bytes\":";
  out += std::to_string(bytes);
  out.push_back('}');
  return out;
}

// Sends the announce and turns each way it can fail into its own message: no client, no
// connection, unreadable body, bad JSON, or a refusal by the tracker. The HTTP status is not
// checked, so an error reply with a valid JSON body still yields the tracker's own text.
Result<AnnounceResp> announce_blocking(const AnnounceArgs& a, TrackerTimeouts t) {
  Request rq;
  rq.url = trim_tracker_base(a.tracker) + "/announce";
  rq.post = true;
  // Uses the same bind address as the request, so the announced addresses match the interface it
  // leaves from.
  rq.body = write_announce_req_json(make_announce_req(a, announce_priv_ip(a.bind)));
  rq.bind = a.bind;
  rq.timeout = t.total;
  rq.reply_cap = t.reply_cap;
  if (platform::env_var("ZYVUDPX_DEBUG")) log_err_line("announce body = " + rq.body);
  Outcome o = perform(rq);
  if (o.stage == Stage::Build) return fail(Error("建 HTTP 客户端失败", {o.error}));
  if (o.stage == Stage::Connect) return fail(unreachable(rq, o));
  if (o.stage == Stage::Body) return fail(Error("tracker 返回不是 JSON", {o.error}));
  auto resp = parse_announce_resp(o.reply.body);
  if (!resp) return fail(resp.error().context("tracker 返回不是 JSON"));
  if (!resp->ok) return fail(fmt::format("tracker 拒绝: {}", resp->error));
  return resp;
}

// Same error ladder as announce_blocking, but a GET without a bind address, so the system picks
// the local one.
Result<ManifestResp> fetch_tracker_manifest_blocking(const std::string& tracker,
                                                     const std::string& id, TrackerTimeouts t) {
  Request rq;
  rq.url = trim_tracker_base(tracker) + "/manifest?id=" + percent_encode_query_value(id);
  rq.timeout = t.total;
  rq.reply_cap = t.reply_cap;
  Outcome o = perform(rq);
  if (o.stage == Stage::Build) return fail(Error("建 HTTP 客户端失败", {o.error}));
  if (o.stage == Stage::Connect) return fail(unreachable(rq, o));
  if (o.stage == Stage::Body) return fail(Error("tracker 返回不是 JSON", {o.error}));
  auto resp = parse_manifest_resp(o.reply.body);
  if (!resp) return fail(resp.error().context("tracker 返回不是 JSON"));
  if (!resp->ok) return fail(fmt::format("tracker 说没有这个种: {}", resp->error));
  return resp;
}

namespace {

// POST for the two report calls: success on 2xx without reading the body, else the body text.
Result<void> post_report(const std::string& url, std::string body, TrackerTimeouts t,
                         std::string_view refused) {
  Request rq;
  rq.url = url;
  rq.post = true;
  rq.body = std::move(body);
  rq.timeout = t.total;
  rq.reply_cap = t.reply_cap;
  // On 2xx the transfer ends at the headers and body stays empty; for other statuses the body is
  // read, as it holds the reason for the refusal.
  rq.stop_after_headers_2xx = true;
  Outcome o = perform(rq);
  if (o.stage == Stage::Build) return fail(o.error);
  if (o.stage == Stage::Connect) return fail(unreachable(rq, o));
  if (o.stage == Stage::Ok && is_2xx(o.reply.status)) return {};
  // A body that broke off or passed the cap is left out, so the message ends after the colon. A
  // complete 404 reply with "no such id" gives "tracker 拒绝上报: no such id".
  const std::string text = o.stage == Stage::Ok ? utf8_lossy(o.reply.body) : std::string();
  return fail(fmt::format("{}: {}", refused, text));
}

}  // namespace

// Best effort: without a tracker it does nothing, and otherwise a failure ends up in one log line
// and is not returned to the caller.
void report_punch_stats_blocking(const std::optional<std::string>& tracker, const std::string& id,
                                 const std::string& dev, const std::string& nat,
                                 const PunchStats& s, TrackerTimeouts t) {
  if (!tracker) return;
  Result<void> r;
  // Without a device ID no request is made, but the reason is logged through the same failure
  // path.
  if (dev.empty()) {
    r = fail("没有设备 ID（--me 未传），统计无法归到设备上");
  } else {
    r = post_report(trim_tracker_base(*tracker) + "/punch", punch_stats_body(id, dev, nat, s), t,
                    "tracker 拒绝打洞统计");
  }
  if (r) {
    log_line(
        fmt::format("PUNCHSTAT ok try={} pkts={} conn={}/{} timeout={} hs_fail={} udp={}B "
                    "miss={}B",
                    s.punch_try, s.punch_pkts, s.conn_ok, s.conn_try, s.conn_timeout,
                    s.conn_hs_fail, s.udp_bytes, s.miss_bytes));
  } else {
    log_line("PUNCHSTAT 上报失败（不影响下载）: " + r.error().full());
  }
}

// Unlike the punch statistics, a failure here is returned and not logged, so the caller decides
// what to do with it.
Result<void> report_transfer_blocking(const std::string& tracker, const std::string& id,
                                      const std::string& downloader, const std::string& uploader,
                                      std::uint64_t bytes, TrackerTimeouts t) {
  auto r =
      post_report(trim_tracker_base(tracker) + "/report",
                  transfer_report_body(id, downloader, uploader, bytes), t, "tracker 拒绝上报");
  if (!r) return r;
  log_line(
      fmt::format("REPORT ok downloader={} uploader={} bytes={}", downloader, uploader, bytes));
  return {};
}

asio::awaitable<Result<AnnounceResp>> announce(AnnounceArgs a, TrackerTimeouts t) {
  // curl_easy_perform blocks its thread, so the call is handed to spawn_blocking. The job owns its
  // arguments and doesn't refer to this coroutine's parameters.
  auto job = spawn_blocking([a = std::move(a), t] { return announce_blocking(a, t); });
  co_return co_await std::move(job);
}

asio::awaitable<Result<ManifestResp>> fetch_tracker_manifest(std::string tracker, std::string id,
                                                             TrackerTimeouts t) {
  auto job = spawn_blocking([tracker = std::move(tracker), id = std::move(id), t] {
    return fetch_tracker_manifest_blocking(tracker, id, t);
  });
  co_return co_await std::move(job);
}

asio::awaitable<Result<void>> report_punch_stats(std::optional<std::string> tracker, std::string id,
                                                 std::string dev, std::string nat, PunchStats stats,
                                                 TrackerTimeouts t) {
  // The wrapped function returns nothing, so the job yields success even when the report failed;
  // only the log tells.
  auto job = spawn_blocking([=]() -> Result<void> {
    report_punch_stats_blocking(tracker, id, dev, nat, stats, t);
    return {};
  });
  co_return co_await std::move(job);
}

asio::awaitable<Result<void>> report_transfer(std::string tracker, std::string id,
                                              std::string downloader, std::string uploader,
                                              std::uint64_t bytes, TrackerTimeouts t) {
  // Captures copies and passes on report_transfer_blocking's result, so the awaiting caller sees a
  // refusal or connection error.
  auto job = spawn_blocking(
      [=] { return report_transfer_blocking(tracker, id, downloader, uploader, bytes, t); });
  co_return co_await std::move(job);
}

}  // namespace zyv::varo
