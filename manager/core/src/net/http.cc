/*
 * Runs HTTP requests through libcurl, one easy handle per call, with connections, DNS answers and
 * TLS sessions shared by the calls of one Client. Client::perform turns a Request into curl
 * options and blocks until the transfer ends; meanwhile curl calls back into a Transfer, which
 * fills the Response, hands headers and data to the request's own callbacks and enforces the body
 * cap. The global set-up must come before the first handle, which the Client constructor sees to.
 * A stop asked for by a callback or the cancel flag comes back as a Response marked aborted, not
 * as an error.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "zyv/platform/env.h"
#include "zyv/platform/text.h"

namespace zyv::net {

namespace {

// libcurl's receive buffer (CURLOPT_BUFFERSIZE, 256 KiB here) comes from malloc, which hands
// out large blocks 16 bytes past a page start. The kernel copies socket data into such a
// buffer about three times slower than into a 64-byte aligned one (measured on x86-64), and
// that copy is most of a download's CPU time. Large blocks are therefore aligned; every block
// stays freeable with free() and resizable with realloc().
void* curl_alloc(size_t size) {
  if (size < 16384) return std::malloc(size);
  void* p = nullptr;
  // posix_memalign reports failure through its return value; null tells curl it is out of memory.
  return posix_memalign(&p, 64, size) == 0 ? p : nullptr;
}
void curl_release(void* p) { std::free(p); }
// realloc may move a block to an address without the 64-byte alignment. That costs speed, not
// correctness.
void* curl_resize(void* p, size_t size) { return std::realloc(p, size); }
// curl frees this copy through curl_release, so it has to come from malloc, as strdup's does.
char* curl_strdup_fn(const char* s) { return strdup(s); }
void* curl_zeroed(size_t n, size_t size) { return std::calloc(n, size); }

struct GlobalInit {
  // The OpenSSL call has to come first: curl's own set-up initializes OpenSSL, and the no-atexit
  // choice has no effect once that has happened. The memory functions must likewise be in place
  // before curl allocates anything, since its blocks are released through them.
  GlobalInit() {
    keep_tls_state_at_exit();
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, &curl_alloc, &curl_release, &curl_resize,
                         &curl_strdup_fn, &curl_zeroed);
  }
};

void ensure_global_init() {
  // curl's global set-up is the process's, once, before the first handle.
  static GlobalInit init;
  (void)init;
}

// Header values arrive with the line end attached: " text/html\r\n" becomes "text/html". Text of
// nothing but white space gives an empty string.
std::string trim_ascii(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n'))
    --b;
  return std::string(s.substr(a, b - a));
}

// Either letter case; lower case first, as curl itself prefers it.
std::string env_either(const char* lower_name, const char* upper_name) {
  if (auto v = platform::env_trimmed(lower_name)) return *v;
  if (auto v = platform::env_trimmed(upper_name)) return *v;
  return {};
}

// The state of one perform call, passed to the curl callbacks as their user pointer. It points at
// the caller's Request and at perform's local Response, so it must not outlive that call. Of the
// two stop flags, aborted means a callback or the cancel flag ended the transfer, and over_cap
// means the reply was too large; perform reports them differently.
struct Transfer {
  const Request* req;
  Response* resp;
  std::uint64_t body_cap = 0;
  bool headers_delivered = false;
  bool aborted = false;
  bool body_begun = false;
  bool over_cap = false;  // the body would not fit body_cap

  bool deliver_headers() {
    if (headers_delivered) return true;
    // Set before the call, so on_headers runs at most once for a transfer, even when it refuses.
    headers_delivered = true;
    if (req->on_headers && !req->on_headers(resp->status, resp->headers)) {
      aborted = true;
      return false;
    }
    return true;
  }

  // Growth by doubling, but never past the cap: the largest body never costs more than the cap
  // (and its one copy while growing to it), however the reply is cut into blocks.
  bool keep(const char* data, std::size_t len) {
    std::string& body = resp->body;
    if (!body_begun) {
      body_begun = true;
      // An announced length past the cap is refused before anything is held; one within it is
      // the size to hold, taken at once. (Only a body that comes counts: a HEAD answer
      // announces the length of what it does not send.)
      if (auto announced = content_length(resp->headers)) {
        if (*announced > body_cap) {
          over_cap = true;
          return false;
        }
        body.reserve(static_cast<std::size_t>(*announced));
      }
    }
    // body never grows past body_cap, so the subtraction cannot wrap. Comparing with the room left
    // also avoids the overflow that adding len to the size could cause. This check still matters
    // after a length was announced, because a reply without one reaches it too.
    if (len > body_cap - body.size()) {
      over_cap = true;
      return false;
    }
    if (body.capacity() - body.size() < len) {
      // With a cap of 10 MiB and a full 6 MiB buffer, a 16 KiB block asks for 12 MiB by doubling
      // and gets 10. The check above has made sure that size plus len fits under the cap, so the
      // clipped figure is still enough.
      const std::uint64_t doubled = 2 * static_cast<std::uint64_t>(body.capacity());
      body.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(body_cap, std::max<std::uint64_t>(body.size() + len, doubled))));
    }
    body.append(data, len);
    return true;
  }
};

// curl calls this once per header line, and the text is not null-terminated, hence the view with
// an explicit length. Names are stored in lower case, which header() and content_length rely on.
// Repeated names stay as separate entries in arrival order, and the blank line that closes the
// headers has no colon and is dropped.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue): only the last one counts.
    t->resp->headers.clear();
    // In "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give
    // 404.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      t->resp->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace_back(platform::ascii_lower(line.substr(0, colon)),
                                  trim_ascii(line.substr(colon + 1)));
  }
  return size * n;
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The first block of body is the signal that the headers are complete, so on_headers runs before
  // any data is handed on. Returning 0 for a block that is not empty makes curl end the transfer
  // with a write error; perform tells the cause from the flags.
  if (!t->deliver_headers()) return 0;
  // With on_data set, the body is streamed and resp->body stays empty, so body_cap does not apply.
  if (t->req->on_data) {
    if (!t->req->on_data(data, len)) {
      t->aborted = true;
      return 0;
    }
  } else if (!t->keep(data, len)) {
    return 0;
  }
  return len;
}

// curl calls this regularly, also while no data moves, so a cancel takes effect on a stalled
// connection. A nonzero return ends the transfer.
int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if ((t->req->cancel && t->req->cancel->load(std::memory_order_relaxed)) ||
      (t->req->on_progress && !t->req->on_progress())) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

}  // namespace

// The first entry wins when a name occurs more than once.
std::optional<std::string> Response::header(std::string_view name) const {
  std::string want = platform::ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return std::nullopt;
}

std::string proxy_for_url(const std::string& url) {
  // Without "://" the whole text is taken as the scheme, matches neither case and leaves all_proxy
  // as the only candidate. An empty result means no proxy.
  std::string scheme = platform::ascii_lower(url.substr(0, url.find("://")));
  std::string proxy;
  if (scheme == "https") {
    proxy = env_either("https_proxy", "HTTPS_PROXY");
  } else if (scheme == "http") {
    proxy = env_either("http_proxy", "HTTP_PROXY");
  }
  if (proxy.empty()) proxy = env_either("all_proxy", "ALL_PROXY");
  return proxy;
}

struct Client::Impl {
  ClientOptions options;
  CURLSH* share = nullptr;
  // One mutex for each kind of data curl can share, indexed by curl's own number for it. The
  // access mode is ignored, so readers exclude each other as well.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Client::Client() : Client(ClientOptions{}) {}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  ensure_global_init();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // curl keeps this raw address for the lock callbacks. Impl lives on the heap behind impl_, so
  // its address stays the same for the life of the share.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() {
  // The share can only be freed when no easy handle uses it, so a Client must not be destroyed
  // while one of its perform calls is running.
  if (impl_ && impl_->share) curl_share_cleanup(impl_->share);
}

Client& Client::shared() {
  static Client* client = new Client();  // never destroyed: worker threads may outlive statics
  return *client;
}

const ClientOptions& Client::options() const { return impl_->options; }

Result<Response> Client::perform(const Request& req) const {
  const ClientOptions& opt = impl_->options;
  CURL* h = curl_easy_init();
  if (h == nullptr) return fail("无法初始化 HTTP 客户端");
  Response resp;
  Transfer t{&req, &resp, req.max_body_bytes.value_or(opt.max_body_bytes)};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   req.connect_timeout_ms.value_or(opt.connect_timeout_ms));
  const long total_ms = req.total_timeout_ms.value_or(opt.default_timeout_ms);
  // A total of 0 or less sets no overall limit, leaving the connect timeout and, if asked for, the
  // low-speed rule to end a stuck transfer.
  if (total_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
  if (opt.tcp_keepalive_s > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, opt.tcp_keepalive_s);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, opt.tcp_keepalive_s);
  }
  if (opt.max_cached_connections > 0)
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, opt.max_cached_connections);
  if (req.low_speed_bytes > 0 && req.low_speed_seconds > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, req.low_speed_seconds);
  }
  if (req.max_recv_bytes_per_sec > 0) {
    curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(req.max_recv_bytes_per_sec));
  }
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE,
                   static_cast<long>(req.buffer_size.value_or(opt.buffer_size)));
  if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
  if (!opt.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, opt.user_agent.c_str());

  // curl on its own reads only the lower-case http_proxy; decide the proxy here for both cases.
  std::string proxy = proxy_for_url(req.url);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" disables curl's own env lookup
  std::string no_proxy = env_either("no_proxy", "NO_PROXY");
  if (!no_proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());

  std::string range;
  if (req.range_from) {
    // Both ends are inclusive: from 100 to 199 gives "100-199", and 100 without an end gives
    // "100-", the rest of the resource.
    range = fmt::format("{}-", *req.range_from);
    if (req.range_to) range += fmt::format("{}", *req.range_to);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  }

  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) {
    hdrs = curl_slist_append(hdrs, fmt::format("{}: {}", k, v).c_str());
  }
  if (req.method == "POST" || req.method == "PUT") {
    // A name with nothing after the colon removes a header curl would add itself. Without this
    // one, a large body would first wait for the server's "100 Continue".
    hdrs = curl_slist_append(hdrs, "Expect:");
    // curl would label a body as a form; a body goes with the type its caller names, or none.
    const bool typed = std::any_of(req.headers.begin(), req.headers.end(), [](const auto& h) {
      return platform::eq_ignore_ascii_case(h.first, "Content-Type");
    });
    if (!typed) hdrs = curl_slist_append(hdrs, "Content-Type:");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // curl keeps the pointer and does not copy the body, so req.body must stay unchanged until the
    // transfer is over. The size is given separately because the body may hold null bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method == "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (req.cancel || req.on_progress) {
    // curl calls the progress function only when NOPROGRESS is off, so a request without cancel or
    // on_progress is spared the calls.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress_cb);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 0) resp.status = code;
  char* eff = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
    resp.effective_url = eff;
  // The header list is not copied by curl and had to last through the transfer. The effective URL
  // belongs to the handle, so it is copied above, before the cleanup.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);

  // Both flags are tested before rc, because a stopped transfer also leaves an error in rc. Tested
  // later, the cap message would be lost and a cancelled request would look like a network
  // failure.
  if (t.over_cap) return fail("读取回复失败", {body_cap_text(t.body_cap)});
  if (t.aborted) {
    resp.aborted = true;
    return resp;
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // The URL stays out of the text: mirror URLs can carry tokens.
    return fail(detail);
  }
  // A body-less answer still reports its headers.
  t.deliver_headers();
  if (t.aborted) resp.aborted = true;
  return resp;
}

// 10485760 is shown as 10 MiB; 1572864, one and a half MiB, is shown in bytes because it does not
// divide evenly.
std::string body_cap_text(std::uint64_t cap) {
  constexpr std::uint64_t kMiB = 1ull << 20;
  if (cap >= kMiB && cap % kMiB == 0) return fmt::format("回复超过 {} MiB", cap / kMiB);
  return fmt::format("回复超过 {} 字节", cap);
}

// Expects names in lower case, as header_cb stores them. The first content-length entry decides,
// even when its value is unusable.
std::optional<std::uint64_t> content_length(const Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (k != "content-length") continue;
    // All digits: parse_u64_plus alone would take a sign.
    if (v.empty() || v.front() == '+') return std::nullopt;
    return platform::parse_u64_plus(v);
  }
  return std::nullopt;
}

// OpenSSL then registers no clean-up at exit, so threads still in a TLS exchange while the process
// ends do not lose the state they are using.
void keep_tls_state_at_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

Result<Response> perform(const Request& req) { return Client::shared().perform(req); }

// The views point at string literals and stay valid for the whole run. A status not listed gives
// an empty view, which status_text replaces.
std::string_view status_reason(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// 404 gives "404 Not Found", and 299 gives "299 <unknown status code>".
std::string status_text(long status) {
  std::string_view reason = status_reason(status);
  return fmt::format("{} {}", status,
                     reason.empty() ? std::string_view("<unknown status code>") : reason);
}

}  // namespace zyv::net
