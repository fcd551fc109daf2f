/*
 * Ships a logs folder to the intake over HTTP. A pass takes the folder's lock, reads the saved
 * offsets, gathers the whole lines past them with urgent files first, decrypts them, seals them in
 * an envelope and posts it. Offsets are written only after a 2xx answer, so a pass that fails
 * earlier leaves its bytes for the next one. Passes over one folder also share the time of the
 * last failure, which ship_unless_failing checks before it starts another.
 */
#include "log/shipper.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "log/envelope.h"
#include "net/http.h"
#include "util/files.h"
#include "util/json_io.h"

namespace zyv::log {

namespace fs = std::filesystem;

// Stands for the makers' intake key; its private half is kept by the intake's operators.
const std::string_view kBuiltinIntakePublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAvQf6RUbKbx0hvOQzKZJW\n"
    "jnc+RLQ4jPWJ4sx1iPqtlyWTuvk0PeKDIOIQOSXW2bHCFN/GjWFMIEKhodueK3uk\n"
    "kF40niiVD0gIBQbXSVCIJRyrltOx0wWqT3NbPWruydH4SIq0Jy/jK+t35dXCvsVH\n"
    "w4BD0iXDU8KZzlWheI3RkGXsjcfao69ewtpborcUkLUD1aQYbLSXW2efmtVFMmEh\n"
    "MVSbjYAHwVvslb2afalYF8y9Ca0zaiMtnNrAmyTJZMqTjbCihIdPE0sodQNlzsqb\n"
    "ZSTMXOuxs6Vv96Z8caTLwjfYC32AsaMEKIqxhFncLeSjHeVt5kZDPZqTBXuzLykY\n"
    "wwIDAQAB\n"
    "-----END PUBLIC KEY-----";

namespace {

using SteadyClock = std::chrono::steady_clock;

// What passes of every shipper of this process over one logs folder share. They run one after
// the other under `mu`, so none sends bytes another is sending and the offsets never go back.
struct FolderPasses {
  std::mutex mu;
  // When the last pass that failed ended (steady clock, nanoseconds); 0 after a pass that
  // did not fail. Read without `mu`: a caller that skips must not wait for a pass.
  std::atomic<SteadyClock::rep> failed_at{0};
};

// Entries are never removed and each sits behind its own pointer, so the returned reference stays
// valid after registry_mu is released and while other folders are added.
FolderPasses& folder_passes(const fs::path& logs_dir) {
  static std::mutex registry_mu;
  static auto* registry = new std::map<std::string, std::unique_ptr<FolderPasses>>();
  std::error_code ec;
  // Two spellings of one folder, such as "logs" and "./logs", must give the same key, or their
  // passes would not exclude each other.
  fs::path key = fs::weakly_canonical(logs_dir, ec);
  if (ec) key = logs_dir.lexically_normal();
  std::lock_guard lock(registry_mu);
  auto& slot = (*registry)[key.string()];
  if (!slot) slot = std::make_unique<FolderPasses>();
  return *slot;
}

std::string slash_text(const fs::path& p) {
  std::string s = util::utf8_lossy(p.string());
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool is_shippable_name(const fs::path& p) {
  return p.extension() == ".jsonl" || p.filename().string().find(".sec-") != std::string::npos;
}

Json read_offsets(const fs::path& logs_dir) {
  Json v = util::read_json_value(logs_dir / kShippedFile);
  return v.is_object() ? v : Json::object();
}

// A missing, non-integer or negative entry reads as 0, so the file is sent from its start.
std::uint64_t offset_of(const Json& offsets, const std::string& name) {
  auto it = offsets.find(name);
  if (it == offsets.end() || !it->is_number_integer()) return 0;
  const auto v = it->get<std::int64_t>();
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

Result<std::string> read_from(const fs::path& file, std::uint64_t start) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("打开日志文件失败: " + file.string());
  in.seekg(static_cast<std::streamoff>(start));
  if (!in) return fail("定位日志文件失败: " + file.string());
  std::string bytes;
  char buf[64 * 1024];
  // The last read usually comes up short and sets the fail state, yet its bytes count, hence
  // gcount: 150000 bytes arrive as 65536, 65536 and 18928.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return fail("读取日志文件失败: " + file.string());
  return bytes;
}

}  // namespace

bool is_urgent_path(std::string_view path_text) {
  return path_text.find("/.urgent/") != std::string_view::npos;
}

std::strong_ordering urgent_first_order(const fs::path& a, const fs::path& b) {
  const bool ua = is_urgent_path(slash_text(a));
  const bool ub = is_urgent_path(slash_text(b));
  if (ua != ub) return ua ? std::strong_ordering::less : std::strong_ordering::greater;
  const int c = a.compare(b);  // component by component
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::vector<fs::path> list_shippable_logs(const fs::path& logs_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(logs_dir, fs::directory_options::skip_permission_denied, ec);
  // A folder that cannot be opened sets ec and gives an empty list; an error during the walk ends
  // it with the files found so far.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // is_regular_file looks through a link at its target, so links need the second test.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    if (is_shippable_name(it->path())) out.push_back(it->path());
  }
  std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return urgent_first_order(a, b) < 0;
  });
  return out;
}

void write_shipped(const fs::path& logs_dir, const Json& offsets, JsonOrder order) {
  (void)util::write_file_atomic(logs_dir / kShippedFile, util::dump_compact(offsets, order));
}

// key_ is loaded from the member logs_dir_ because the parameter has been moved from by then; this
// relies on logs_dir_ being declared before key_.
LogShipper::LogShipper(fs::path logs_dir, std::string device_id, std::string app,
                       std::string endpoint, ShipperOptions options, JsonOrder order)
    : logs_dir_(std::move(logs_dir)),
      device_id_(std::move(device_id)),
      app_(std::move(app)),
      endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      key_(load_or_create_log_key(logs_dir_)),
      order_(order) {}

Result<std::uint64_t> LogShipper::ship() const {
  auto pass = ship_pass();
  if (!pass) return fail(pass.error());
  return pass->shipped;
}

Result<LogShipper::Pass> LogShipper::ship_pass() const {
  FolderPasses& passes = folder_passes(logs_dir_);
  std::lock_guard lock(passes.mu);
  // The folder's lock is held through the network exchange, so a second caller waits and then
  // starts from the offsets this pass wrote.
  auto pass = ship_locked();
  const bool failed = !pass || pass->rejected_status != 0;
  // A steady clock reading is never 0 on this system (it counts from boot).
  passes.failed_at.store(failed ? SteadyClock::now().time_since_epoch().count() : 0);
  return pass;
}

Result<std::uint64_t> LogShipper::ship_unless_failing() const {
  const SteadyClock::rep failed_at = folder_passes(logs_dir_).failed_at.load();
  if (failed_at != 0) {
    const SteadyClock::time_point at{SteadyClock::duration(failed_at)};
    // With the default pause of 60000 ms, a call 20 s after a failure returns 0 at once, and one
    // 61 s after it goes on to ship.
    if (SteadyClock::now() - at < options_.failure_pause) return std::uint64_t{0};
  }
  return ship();
}

Result<LogShipper::Pass> LogShipper::ship_locked() const {
  Json offsets = read_offsets(logs_dir_);
  std::string batch;
  std::vector<std::pair<std::string, std::uint64_t>> advanced;

  for (const auto& file : list_shippable_logs(logs_dir_)) {
    const std::string name = util::path_file_name(file);
    const std::uint64_t recorded = offset_of(offsets, name);
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    if (ec) return fail("读取日志文件大小失败: " + file.string(), {ec.message()});
    // With 1000 recorded, a file of 1500 bytes is read from 1000, one of 300 from 0, and one of
    // exactly 1000 is skipped below.
    const std::uint64_t start = size >= recorded ? recorded : 0;  // shrunk: read it again
    if (size <= start) continue;
    // Stops instead of trying smaller files further on, so nothing overtakes a more urgent file.
    // The first file is exempt from the limit: with 4 MiB allowed, a first file of 10 MiB still
    // goes whole, while 2 MiB after a batch of 3 MiB waits.
    if (!batch.empty() && batch.size() + (size - start) > options_.batch_limit) break;
    auto bytes = read_from(file, start);
    if (!bytes) return fail(bytes.error());
    // Only whole lines go: a line that is still being appended waits for the next pass.
    const auto last_nl = bytes->rfind('\n');
    if (last_nl == std::string::npos) continue;
    bytes->resize(last_nl + 1);
    // Start 100 with 50 bytes read and the last newline at index 39 keeps 40 bytes and notes 140.
    // This stays in memory until the intake accepts the batch.
    advanced.emplace_back(name, start + bytes->size());
    batch += *bytes;
  }
  if (batch.empty()) return Pass{};

  const std::string plain = decrypt_log_lines(key_, batch);
  if (plain.empty()) return Pass{};

  const auto now = std::chrono::system_clock::now();
  auto env = build_upload_envelope(
      plain, options_.public_key_pem, app_, device_id_,
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  if (!env) return fail(env.error());

  std::string url = "http://" + endpoint_ + kUploadPath;
  if (options_.prepare_url) {
    auto prepared = options_.prepare_url(url);
    if (!prepared) return fail(prepared.error());
    url = std::move(*prepared);
  }

  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"},
                 {"X-ZYV-Device", device_id_},
                 {"X-ZYV-App", app_},
                 {"User-Agent", kUploadUserAgent}};
  req.body = util::dump_compact(*env, order_);
  req.connect_timeout_ms = static_cast<long>(options_.connect_timeout.count());
  req.total_timeout_ms = static_cast<long>(options_.total_timeout.count());
  // A redirect is not followed, so a 3xx answer reaches the status check below and counts as a
  // refusal.
  req.follow_redirects = false;
  net::Client client;  // a fresh client per pass
  auto resp = client.perform(req);
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Pass{.rejected_status = resp->status};

  for (const auto& [name, off] : advanced) offsets[name] = off;
  write_shipped(logs_dir_, offsets, order_);
  return Pass{.shipped = static_cast<std::uint64_t>(batch.size())};
}

// Takes no folder lock, so it does not wait for a running pass. An unfinished last line is counted
// too, though a pass would leave it behind.
std::uint64_t LogShipper::pending_log_bytes() const {
  const Json offsets = read_offsets(logs_dir_);
  std::uint64_t total = 0;
  for (const auto& file : list_shippable_logs(logs_dir_)) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    if (ec) continue;
    const std::uint64_t off = offset_of(offsets, util::path_file_name(file));
    if (size > off) total += size - off;
  }
  return total;
}

}  // namespace zyv::log
