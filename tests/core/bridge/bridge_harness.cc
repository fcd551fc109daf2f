// Plays the Dart front end against the built libzyv_core.so: loads it, registers a post hook,
// and drives the exports with argument blocks from its own small codec. It links neither the
// bridge nor the core. Exit 0: every check held; 1: a check failed.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct SyncAnswer {
  std::uint8_t* bytes;
  std::int32_t length;
};
using PostFn = bool (*)(std::int64_t, const std::uint8_t*, std::intptr_t);

struct Lib {
  SyncAnswer (*dispatch_sync)(std::int32_t, std::uint8_t*, std::int32_t, std::int32_t);
  void (*dispatch_async)(std::int32_t, std::int64_t, std::uint8_t*, std::int32_t, std::int32_t);
  std::int32_t (*content_hash)();
  void (*deliver)(std::int32_t, std::uint8_t*, std::int32_t, std::int32_t);
  std::uint8_t* (*vec_new)(std::int32_t);
  std::uint8_t* (*vec_resize)(std::uint8_t*, std::int32_t);
  void (*vec_free)(std::uint8_t*);
  void (*free_sync)(SyncAnswer);
  void (*set_post)(PostFn);
} lib;

int g_failures = 0;
#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                                 \
    }                                                                               \
  } while (0)

// --- the front end's codec ------------------------------------------------------------------

struct Args {
  Bytes b;
  Args& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Args& boolean(bool v) {
    b.push_back(v ? 1 : 0);
    return *this;
  }
  Args& text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Args& opt_text(const std::optional<std::string>& s) {
    boolean(s.has_value());
    if (s) text(*s);
    return *this;
  }
  Args& raw(Bytes more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
};

// Strict UTF-8, as a Dart front end decodes an answer's texts.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char c = at(i);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // the sequence is cut by the end
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char d = at(i + k);
      if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

const std::string kReplacement = "\xEF\xBF\xBD";

struct Reader {
  const Bytes& b;
  std::size_t pos = 0;
  bool ok = true;
  bool texts_valid = true;  // every text read so far was valid UTF-8
  bool need(std::size_t n) {
    if (b.size() - pos < n) ok = false;
    return ok;
  }
  std::uint8_t byte() { return need(1) ? b[pos++] : 0; }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(b[pos + i]) << (8 * i);
    pos += 4;
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t lo = u32();
    return lo | std::uint64_t(u32()) << 32;
  }
  std::string text() {
    std::uint32_t n = u32();
    if (!need(n)) return {};
    std::string s(b.begin() + pos, b.begin() + pos + n);
    pos += n;
    if (!valid_utf8(s)) texts_valid = false;
    return s;
  }
  bool at_end() const { return ok && pos == b.size(); }
};

// --- calls ----------------------------------------------------------------------------------

std::uint8_t* vector_of(const Bytes& b, std::size_t len) {
  std::uint8_t* v = lib.vec_new(static_cast<std::int32_t>(len));
  if (!b.empty()) std::memcpy(v, b.data(), b.size());
  return v;
}

Bytes sync_call(std::int32_t id, const Bytes& args, std::optional<std::int32_t> data_len = {},
                std::optional<std::int32_t> vec_len = {}) {
  std::int32_t vl = vec_len.value_or(static_cast<std::int32_t>(args.size()));
  std::uint8_t* v = vector_of(args, static_cast<std::size_t>(std::max<std::int32_t>(vl, 0)));
  SyncAnswer a =
      lib.dispatch_sync(id, v, vl, data_len.value_or(static_cast<std::int32_t>(args.size())));
  Bytes out(a.bytes, a.bytes + a.length);
  lib.free_sync(a);
  return out;
}

std::mutex g_mu;
std::condition_variable g_cv;
std::deque<std::pair<std::int64_t, Bytes>> g_posts;

bool post_hook(std::int64_t port, const std::uint8_t* bytes, std::intptr_t len) {
  {
    std::lock_guard lock(g_mu);
    g_posts.emplace_back(port, Bytes(bytes, bytes + len));
  }
  g_cv.notify_all();
  return true;
}

std::optional<Bytes> wait_port(std::int64_t port) {
  std::unique_lock lock(g_mu);
  std::optional<Bytes> got;
  g_cv.wait_for(lock, std::chrono::seconds(20), [&] {
    for (auto it = g_posts.begin(); it != g_posts.end(); ++it) {
      if (it->first == port) {
        got = std::move(it->second);
        g_posts.erase(it);
        return true;
      }
    }
    return false;
  });
  return got;
}

std::int64_t g_next_port = 1000;
std::optional<Bytes> async_call(std::int32_t id, const Bytes& args) {
  std::int64_t port = g_next_port++;
  lib.dispatch_async(id, port, vector_of(args, args.size()), static_cast<std::int32_t>(args.size()),
                     static_cast<std::int32_t>(args.size()));
  return wait_port(port);
}

bool is_fault(const Bytes& b) {
  Reader r{b};
  if (r.byte() != 3) return false;
  r.text();
  return r.at_end();
}

std::string fault_message(const Bytes& b) {
  Reader r{b};
  r.byte();
  return r.text();
}

Bytes text_answer(const std::string& s) {
  Args a;
  a.b.push_back(0);
  a.text(s);
  return a.b;
}

const Bytes kVersion{0, 6, 0, 0, 0, 0x31, 0x2E, 0x30, 0x2E, 0x33, 0x37};

// The 16 default-record ids and the lengths of their all-empty records.
const std::pair<std::int32_t, std::size_t> kDefaults[] = {
    {1, 4 * 5 + 1 + 4 + 4 + 4 * 5 + 2},        // AppInfo
    {2, 12 + 16 + 1 + 4 + 1 + 1 + 1 + 3 + 4},  // AppStatus
    {3, 38},                                   // ConfigDto
    {22, 79},                                  // CoreInit
    {41, 28},                                  // CorePaths
    {48, 13},                                  // DepEntry
    {49, 33},                                  // DownloadFileProgress
    {51, 17},                                  // InstallOutcome
    {52, 46},                                  // InstallProgress
    {53, 24},                                  // InstalledApp
    {55, 13},                                  // ManagerUpdatePlan
    {56, 15},                                  // ManagerUpdateStatus
    {57, 21},                                  // ManifestResult
    {58, 8},                                   // ManualModelInfo
    {59, 8},                                   // PrecisionEntry
    {60, 4},                                   // ShippedState
};

void check_defaults() {
  for (auto [id, len] : kDefaults) {
    auto got = async_call(id, {});
    CHECK(got.has_value());
    if (!got) continue;
    Bytes want(len + 1, 0);
    if (*got != want) std::fprintf(stderr, "default id %d: %zu bytes\n", id, got->size());
    CHECK(*got == want);
  }
}

std::filesystem::path g_tmp;

// The settings file of a data root, seeded so that the post-update thread's tracker reset of
// a fresh device id and the boot self-check's probes of the catalogue site and the log intake
// go to a closed loopback port instead of the built-in addresses.
std::filesystem::path seed_root(const std::string& name, const std::string& more = "") {
  // A device id already in place: the core then starts no tracker reset, whose detached
  // thread could still be inside the TLS library when the harness ends.
  std::filesystem::create_directories(g_tmp / name / "state");
  std::ofstream(g_tmp / name / "state" / "device.id", std::ios::binary) << "dev-bridge-harness";
  std::filesystem::path cfg = g_tmp / name / "config" / "zyv_config.json";
  std::filesystem::create_directories(cfg.parent_path());
  std::ofstream(cfg, std::ios::binary)
      << R"({"schema": 1, "udp.tracker": "http://127.0.0.1:9/p2p", )"
      << R"("website": "http://127.0.0.1:9", "log_endpoint": "127.0.0.1:9")" << more << "}";
  return cfg;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// id 21: the answer's root text and error text.
std::pair<std::string, std::string> core_init(const std::optional<std::string>& root) {
  Bytes a = sync_call(21, Args{}.opt_text(root).b);
  Reader r{a};
  CHECK(r.byte() == 0);
  std::string got_root = r.text();
  for (int i = 0; i < 6; ++i) r.text();
  // ConfigDto
  r.text();
  r.byte();
  r.text();
  r.text();
  r.byte();
  r.text();
  for (std::uint32_t n = r.u32(), i = 0; r.ok && i < n; ++i) {  // precision entries
    r.text();
    r.text();
  }
  for (std::uint32_t n = r.u32(), i = 0; r.ok && i < n; ++i) {  // dependencies
    r.text();
    r.text();
    r.byte();
    r.text();
  }
  for (std::uint32_t n = r.u32(), i = 0; r.ok && i < n; ++i) {  // installed applications
    r.text();
    r.text();
    r.text();
    r.u64();
    r.u32();
  }
  r.text();
  r.text();
  r.byte();
  r.text();
  CHECK(r.text() == "1.0.37");
  std::string error = r.text();
  CHECK(r.at_end());
  return {got_root, error};
}

// --- scenarios ------------------------------------------------------------------------------

void bad_blocks() {
  struct Case {
    const char* name;
    std::int32_t id;
    Bytes bytes;
    std::int32_t vector_length;
    std::int32_t data_length;
  };
  const Case cases[] = {
      {"no-argument id with a byte", 10, {0}, 1, 1},
      {"id 4 cut inside the u32", 4, {2, 0, 0, 0, 'a', 'b', 0x50, 0}, 8, 8},
      {"text FF", 13, {1, 0, 0, 0, 0xFF}, 5, 5},
      {"list count -1", 5, {0xFF, 0xFF, 0xFF, 0xFF}, 4, 4},
      {"data_length one more", 4, {2, 0, 0, 0, 'a', 'b', 0x50, 0, 0, 0, 0}, 11, 11},
      {"data_length one less", 4, {2, 0, 0, 0, 'a', 'b', 0x50, 0, 0, 0}, 10, 9},
      {"huge count in 4 bytes", 5, {0xFF, 0xFF, 0xFF, 0x7F}, 4, 4},
      {"unserved id 8", 8, {}, 0, 0},
      {"unserved id 14", 14, {}, 0, 0},
      {"unserved id 61", 61, {}, 0, 0},
      {"async id on the sync dispatcher", 39, {0, 0, 0, 0}, 4, 4},
  };
  for (const auto& c : cases) {
    Bytes a = sync_call(c.id, c.bytes, c.data_length, c.vector_length);
    if (!is_fault(a)) std::fprintf(stderr, "bad block \"%s\": not a fault report\n", c.name);
    CHECK(is_fault(a));
    CHECK(sync_call(47, {}) == kVersion);  // the host is alive and serves the next call
  }
  CHECK(fault_message(sync_call(8, {})) == "unknown function id 8");
  auto a = async_call(47, {});
  CHECK(a && fault_message(*a) == "unknown function id 47");
  auto b = async_call(39, {0xFF, 0xFF, 0xFF, 0xFF});
  CHECK(b && is_fault(*b));
}

void nohandle() {
  CHECK(lib.content_hash() == -363680317);
  CHECK(lib.content_hash() == static_cast<std::int32_t>(0xEA52ADC3u));
  CHECK(sync_call(47, {}) == kVersion);
  CHECK(sync_call(42, {}) == (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0}));
  CHECK(sync_call(45, {}) == (Bytes{0}));
  CHECK(sync_call(4, Args{}.text("ab").u32(80).b) == (Bytes{0, 0}));
  CHECK(sync_call(5, Args{}.u32(2).text("a").text("b").b) == (Bytes{0, 0, 0, 0, 0}));
  CHECK(sync_call(18, {}) == text_answer("{}"));
  check_defaults();
  bad_blocks();
  // Callback output: no call waits; the block is taken and dropped.
  lib.deliver(5, lib.vec_new(3), 3, 3);
  CHECK(sync_call(47, {}) == kVersion);
}

int init() {
  CHECK(lib.content_hash() == -363680317);
  auto unit = async_call(50, {});
  CHECK(unit && *unit == (Bytes{0}));
  check_defaults();
  seed_root("root-a");
  seed_root("root-b");
  auto [root, error] = core_init((g_tmp / "root-a").string());
  CHECK(error.empty());
  CHECK(std::filesystem::path(root) == g_tmp / "root-a");
  auto [root2, error2] = core_init((g_tmp / "root-b").string());
  CHECK(root2 == root);
  CHECK(error2.empty());
  CHECK(sync_call(47, {}) == kVersion);
  check_defaults();
  auto cfg = async_call(3, {});
  CHECK(cfg && cfg->size() == 39);  // log_endpoint and website stay empty
  CHECK(sync_call(45, {}) == (Bytes{0}));
  return 0;
}

int faults() {
  async_call(50, {});
  const std::filesystem::path cfg = seed_root("root");
  auto [root, error] = core_init((g_tmp / "root").string());
  CHECK(error.empty());
  auto read = read_file;
  CHECK(sync_call(12, Args{}.boolean(true).b) == (Bytes{0}));
  const std::string before = read(cfg);
  bad_blocks();
  CHECK(read(cfg) == before);  // id 10 with a stray byte did not save
  // After init_app a fault report carries a trace after the message.
  Bytes f = sync_call(4, {2, 0, 0, 0, 'a', 'b', 0x50, 0});
  CHECK(is_fault(f));
  CHECK(fault_message(f).find('\n') != std::string::npos);
  CHECK(sync_call(45, {}) == (Bytes{0}));
  return 0;
}

int async_scenario() {
  const std::string mcp =
      R"({"error":"管理器已不再提供 MCP（v6 应用标准）；工具面与票据都归应用自己","ok":false})";
  auto t0 = std::chrono::steady_clock::now();
  std::int64_t port = g_next_port++;
  Bytes arg = Args{}.text("x").b;
  lib.dispatch_async(39, port, vector_of(arg, arg.size()), 5, 5);
  CHECK(std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2));
  auto got = wait_port(port);
  CHECK(got && *got == text_answer(mcp));
  // Several threads at once, each waiting for its own ports.
  constexpr int kThreads = 8, kCalls = 25;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::int64_t p = 100000 + t * 1000 + i;
        Bytes a = Args{}.text("y").b;
        lib.dispatch_async(i % 2 ? 39 : 52, p, vector_of(a, a.size()), i % 2 ? 5 : 0,
                           i % 2 ? 5 : 0);
        if (sync_call(47, {}) != kVersion) continue;
        auto r = wait_port(p);
        if (r && (i % 2 ? *r == text_answer(mcp) : *r == Bytes(47, 0))) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  CHECK(good.load() == kThreads * kCalls);
  return 0;
}

int config() {
  async_call(50, {});
  const std::filesystem::path cfg = seed_root("root", R"(, "apps": {"ab": {"version": "1.0"}})");
  auto [root, error] = core_init((g_tmp / "root").string());
  CHECK(error.empty());
  auto read = read_file;
  const std::string before = read(cfg);
  CHECK(sync_call(12, Args{}.boolean(true).b) == (Bytes{0}));
  CHECK(read(cfg) == before);  // setters change memory only
  CHECK(sync_call(10, {}) == (Bytes{0, 1}));
  const std::string after = read(cfg);
  CHECK(after != before);
  CHECK(after.find("\"fp16\": true") != std::string::npos);
  // The library writes sorted keys, whatever order the file had and the setter added in.
  const char* sorted_keys[] = {"\"apps\"",   "\"log_endpoint\"", "\"precision\"",
                               "\"schema\"", "\"udp.tracker\"",  "\"website\""};
  for (std::size_t i = 1; i < std::size(sorted_keys); ++i) {
    CHECK(after.find(sorted_keys[i - 1]) < after.find(sorted_keys[i]));
  }
  CHECK(after.find("\"default\"") < after.find("\"fp16\""));
  // The worked example: application "ab", port 80, answered true.
  const Bytes port_args{0x02, 0, 0, 0, 0x61, 0x62, 0x50, 0, 0, 0};
  CHECK(Args{}.text("ab").u32(80).b == port_args);
  CHECK(sync_call(4, port_args) == (Bytes{0, 1}));
  CHECK(read_file(cfg).find("\"port\": 80") != std::string::npos);
  CHECK(sync_call(45, {}) == (Bytes{0}));
  return 0;
}

// --- hostile inputs -------------------------------------------------------------------------

// A catalogue site on 127.0.0.1: every request gets the current body, whatever its bytes.
class CatalogueSite {
 public:
  CatalogueSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("catalogue site");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CatalogueSite() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  void set_body(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/site.json"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string body;
      {
        std::lock_guard lock(mu_);
        body = body_;
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      for (std::size_t at = 0; at < reply.size();) {
        ssize_t n = ::write(c, reply.data() + at, reply.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string body_;
  std::thread thread_;
};

struct Refresh {
  bool ok = false;
  std::uint32_t apps = 0;
  std::string error;
  bool texts_valid = false;
};

// id 43 with its ManifestResult answer read whole.
Refresh refresh_manifest(const std::optional<std::string>& source) {
  Bytes a = sync_call(43, Args{}.opt_text(source).b);
  Reader r{a};
  CHECK(r.byte() == 0);
  Refresh out;
  out.ok = r.byte() != 0;
  out.apps = r.u32();
  for (std::uint32_t i = 0; r.ok && i < out.apps; ++i) {
    for (int k = 0; k < 5; ++k) r.text();
    r.byte();
    for (int list = 0; list < 2; ++list) {
      for (std::uint32_t n = r.u32(), j = 0; r.ok && j < n; ++j) r.text();
    }
    for (int k = 0; k < 5; ++k) r.text();
    r.byte();
    r.byte();
  }
  r.u32();
  r.u32();
  r.text();
  out.error = r.text();
  CHECK(r.at_end());
  out.texts_valid = r.texts_valid;
  return out;
}

std::string text_of(const Bytes& answer) {
  Reader r{answer};
  CHECK(r.byte() == 0);
  std::string t = r.text();
  CHECK(r.at_end());
  return t;
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string deep_member(const std::string& key, int levels) {
  return "{\"" + key + "\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

const std::string kAppCatalogue =
    R"({"version":"v1","apps":[{"id":"ab","install_dir":"ab","exe":"ab.exe"}]})";

// A catalogue and a settings argument nested 100,000 levels deep: refused with their texts,
// the settings file unchanged, and the loaded catalogue still served whole.
int deep() {
  async_call(50, {});
  const std::filesystem::path cfg = seed_root("root");
  auto [root, error] = core_init((g_tmp / "root").string());
  CHECK(error.empty());

  const std::filesystem::path deep_file = g_tmp / "deep" / "manifest.json";
  write_file(deep_file, deep_member("apps", 100000));
  Refresh first = refresh_manifest(deep_file.string());
  CHECK(!first.ok);
  CHECK(first.error == "manifest JSON 解析失败: 嵌套超过 64 层");
  CHECK(text_of(sync_call(36, {})).empty());  // no catalogue loaded

  write_file(g_tmp / "good" / "manifest.json", kAppCatalogue);
  Refresh good = refresh_manifest((g_tmp / "good").string());
  CHECK(good.ok && good.apps == 1);
  Refresh again = refresh_manifest(deep_file.string());
  CHECK(!again.ok);
  CHECK(again.error == "manifest JSON 解析失败: 嵌套超过 64 层");
  const std::string raw = text_of(sync_call(36, {}));
  CHECK(raw.find(R"("id":"ab")") != std::string::npos);  // the earlier catalogue stays

  CHECK(sync_call(10, {}) == (Bytes{0, 1}));  // the file as the core writes it
  const std::string before = read_file(cfg);
  for (int levels : {65, 100000}) {
    CHECK(sync_call(6, Args{}.text(deep_member("a", levels)).b) == (Bytes{0, 0}));
    CHECK(read_file(cfg) == before);
  }
  CHECK(sync_call(10, {}) == (Bytes{0, 1}));  // the settings in memory are the old ones
  CHECK(read_file(cfg) == before);
  CHECK(sync_call(45, {}) == (Bytes{0}));
  return 0;
}

// Byte sequences that are not UTF-8, or that a parser cuts in two, in a catalogue (a file, a
// site, the site the settings name), in a settings argument and in a path argument: every
// answer's texts stay valid UTF-8, and a cut character shows as U+FFFD.
int utf8() {
  async_call(50, {});
  const std::filesystem::path cfg = seed_root("root");
  auto [root, error] = core_init((g_tmp / "root").string());
  CHECK(error.empty());
  CatalogueSite site;
  const std::string settings =
      R"({"schema":1,"udp.tracker":"http://127.0.0.1:9/p2p","log_endpoint":"127.0.0.1:9",)"
      R"("website":")" +
      site.url() + R"("})";
  CHECK(sync_call(6, Args{}.text(settings).b) == (Bytes{0, 1}));
  const std::string before = read_file(cfg);

  const struct {
    const char* name;
    std::string bytes;
    bool utf8;  // the sequence itself is valid UTF-8 (the parser cuts it)
  } cases[] = {
      {"lone FF", "\xFF", false},           {"cut character", "\xE4\xBD", false},
      {"lone continuation", "\x80", false}, {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false}, {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"three-byte character", "你", true}, {"two-byte character", "é", true},
      {"four-byte character", "😀", true},
  };
  for (const auto& c : cases) {
    std::fprintf(stderr, "case %s\n", c.name);
    const std::string bare = R"({"apps": )" + c.bytes + "}";
    const std::string quoted = R"({"version": ")" + c.bytes + R"("})";
    // Catalogue files: bytes that are not UTF-8 are refused before parsing; a character the
    // parser cuts is quoted in its error.
    write_file(g_tmp / "cat" / "manifest.json", bare);
    Refresh file = refresh_manifest((g_tmp / "cat").string());
    CHECK(!file.ok && file.texts_valid);
    if (c.utf8) CHECK(file.error.find(kReplacement) != std::string::npos);
    // The site, named by the call and by the settings: the parser's error quotes the bytes.
    for (const std::string& body : {bare, quoted}) {
      if (c.utf8 && body == quoted) continue;  // a valid text in a string is a catalogue
      site.set_body(body);
      for (const auto& source :
           {std::optional<std::string>(site.url()), std::optional<std::string>()}) {
        Refresh r = refresh_manifest(source);
        CHECK(!r.ok && r.texts_valid);
        CHECK(r.error.rfind("manifest JSON 解析失败: ", 0) == 0);
        CHECK(r.error.find(kReplacement) != std::string::npos);
      }
    }
    // A settings argument and a path argument carrying the bytes.
    const std::string path = (g_tmp / ("dir-" + c.bytes)).string();
    Bytes applied = sync_call(6, Args{}.text(bare).b);
    if (c.utf8) {
      CHECK(applied == (Bytes{0, 0}));
      Refresh missing = refresh_manifest(path);
      CHECK(!missing.ok && missing.texts_valid);
      CHECK(missing.error.rfind("读取清单失败: " + path, 0) == 0);
    } else {
      // The bridge's reader refuses the argument: a fault report, itself valid UTF-8.
      CHECK(is_fault(applied) && valid_utf8(fault_message(applied)));
      Bytes from_path = sync_call(43, Args{}.opt_text(path).b);
      CHECK(is_fault(from_path) && valid_utf8(fault_message(from_path)));
    }
    CHECK(read_file(cfg) == before);
  }
  CHECK(sync_call(45, {}) == (Bytes{0}));
  return 0;
}

// A data root in the program's folder, whose name is not UTF-8: the paths and the launch
// error that quote it cross with U+FFFD. Runs from a link of the harness in that folder.
int bad_root(char** argv) {
  namespace fs = std::filesystem;
  const fs::path dir = g_tmp / "root-\xFF";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  if (self.parent_path() != dir) {
    seed_root("root-\xFF");
    std::error_code ec;
    fs::create_hard_link(self, dir / "bridge_harness", ec);
    if (ec) fs::copy_file(self, dir / "bridge_harness", fs::copy_options::overwrite_existing);
    const std::string exe = (dir / "bridge_harness").string();
    ::execv(exe.c_str(), argv);
    std::perror("execv");
    return 1;
  }
  async_call(50, {});
  auto [root, error] = core_init(std::nullopt);
  CHECK(error.empty());
  CHECK(valid_utf8(root) && root.find(kReplacement) != std::string::npos);
  write_file(g_tmp / "cat" / "manifest.json", kAppCatalogue);
  CHECK(refresh_manifest((g_tmp / "cat").string()).ok);
  Bytes launched = sync_call(27, Args{}.text("ab").b);
  Reader r{launched};
  CHECK(r.byte() == 0);
  CHECK(r.byte() == 1);  // an error text
  const std::string why = r.text();
  CHECK(r.at_end() && r.texts_valid);
  CHECK(why.rfind("未找到 ", 0) == 0 && why.find(kReplacement) != std::string::npos);
  CHECK(sync_call(45, {}) == (Bytes{0}));
  return 0;
}

template <class T>
bool bind(void* h, const char* name, T& slot) {
  slot = reinterpret_cast<T>(dlsym(h, name));
  if (slot == nullptr) std::fprintf(stderr, "missing export %s\n", name);
  return slot != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string lib_path, scenario;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--lib=", 0) == 0) lib_path = a.substr(6);
    if (a.rfind("--scenario=", 0) == 0) scenario = a.substr(11);
  }
  const char* tmp = std::getenv("ZYV_HARNESS_TMP");
  if (lib_path.empty() || scenario.empty() || tmp == nullptr) {
    std::fprintf(stderr,
                 "usage: bridge_harness --lib=PATH --scenario=NAME (ZYV_HARNESS_TMP set)\n");
    return 2;
  }
  g_tmp = tmp;
  void* h = dlopen(lib_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  bool ok =
      bind(h, "bridge_dispatch_sync", lib.dispatch_sync) &&
      bind(h, "bridge_dispatch_async", lib.dispatch_async) &&
      bind(h, "bridge_content_hash", lib.content_hash) &&
      bind(h, "bridge_deliver_callback_output", lib.deliver) &&
      bind(h, "zyv_rt_vec_new", lib.vec_new) && bind(h, "zyv_rt_vec_resize", lib.vec_resize) &&
      bind(h, "zyv_rt_vec_free", lib.vec_free) &&
      bind(h, "zyv_rt_free_sync_answer", lib.free_sync) && bind(h, "zyv_rt_set_post", lib.set_post);
  if (!ok) return 1;
  // The calling order of a front end: the post hook first.
  lib.set_post(&post_hook);
  int rc = 0;
  if (scenario == "nohandle") {
    nohandle();
  } else if (scenario == "init") {
    rc = init();
  } else if (scenario == "faults") {
    rc = faults();
  } else if (scenario == "async") {
    rc = async_scenario();
  } else if (scenario == "config") {
    rc = config();
  } else if (scenario == "deep") {
    rc = deep();
  } else if (scenario == "utf8") {
    rc = utf8();
  } else if (scenario == "badroot") {
    rc = bad_root(argv);
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  if (g_failures > 0) return 1;
  return rc;
}
