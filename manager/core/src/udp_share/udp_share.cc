/*
 * Runs the zyv-varo program in three ways: a NAT probe that is waited for, a fetch handed to the
 * caller as a running child, and a seed that is detached. Each locates the program through
 * find_varo_exe. Fetch and seed both turn the unit name into a key with udp_unit_key, and that key
 * names their working folder and log; the seed port is derived from it too. Content is matched
 * against its expected hash before it is adopted from a fetch or newly placed in a share folder.
 * The only process-wide state is the flag behind FetchPortLease, which a running fetch holds
 * through its FetchHandle.
 */
#include "udp_share/udp_share.h"

#include <atomic>

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "store/store.h"
#include "util/files.h"
#include "util/json_io.h"
#include "util/program_dir.h"
#include "util/saturating.h"
#include "zyv/install_layout.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/text.h"

namespace zyv::udp_share {

namespace fs = std::filesystem;

namespace {

Json nat_fallback(std::string reason) {
  Json j = Json::object();
  j["can_upload"] = false;
  j["nat"] = "unknown";
  j["reason"] = std::move(reason);
  return j;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A relative "/" or "\" separated path as a native relative path.
bool nat_cache_fresh(const fs::path& file, std::chrono::seconds fresh) {
  std::error_code ec;
  auto written = fs::last_write_time(file, ec);
  if (ec) return false;
  auto age = fs::file_time_type::clock::now() - written;
  // A write time in the future, as after the clock was set back, counts as stale; otherwise the
  // negative age would pass as fresh until the clock caught up.
  if (age < std::chrono::seconds(0)) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(age) < fresh;
}

std::string lower_ascii(std::string_view s) { return platform::ascii_lower(s); }

}  // namespace

std::optional<fs::path> varo_program_in(const std::vector<fs::path>& first,
                                        const std::optional<fs::path>& program_dir) {
  std::vector<fs::path> candidates;
  for (const fs::path& folder : first) candidates.push_back(folder / kVaroProgram);
  if (program_dir) {
    for (const fs::path& folder : {*program_dir, *program_dir / "service", *program_dir / "tools"})
      candidates.push_back(folder / kVaroProgram);
  }
  // Comes last, so a copy in any of the folders above takes precedence over the installed one.
  if (auto installed = varo_beside_library()) candidates.push_back(*installed);
  for (const fs::path& candidate : candidates) {
    if (regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_varo_exe() { return varo_program_in({}, util::program_dir()); }

std::optional<fs::path> varo_beside_library() {
  const auto code = platform::code_dir();
  const auto exe = platform::exe_dir();
  // Equal folders mean the core is part of the running program. If only the program's folder is
  // unknown, the core is treated as a library.
  if (!code || (exe && *code == *exe)) return std::nullopt;
  return (*code / layout::kBinFromLib / kVaroProgram).lexically_normal();
}

Json udp_nat_probe(const store::Store& store, const Settings& settings) {
  const fs::path cache = store.state_dir / "nat.json";
  if (nat_cache_fresh(cache, settings.nat_fresh)) {
    // A cache that cannot be read or parsed is no error: control falls through to a new probe,
    // which writes the file again.
    if (auto bytes = util::read_file(cache)) {
      if (auto v = util::parse_json_strict(*bytes)) return util::in_order(*v, store.json_order);
    }
  }
  auto program = find_varo_exe();
  // Returns without writing the cache, so the probe runs as soon as the program is there. The
  // failures further down are cached like real answers and are repeated until nat.json is older
  // than nat_fresh.
  if (!program) return nat_fallback("缺少 zyv-varo.exe");

  platform::SpawnOptions o;
  o.program = program->string();
  o.args = {"nat"};
  o.stdout_spec = platform::OutputSpec::capture();
  o.stderr_spec = platform::OutputSpec::capture();
  Json answer;
  auto ran = platform::run(std::move(o));
  if (!ran) {
    answer = nat_fallback(ran.error().full());
  } else if (ran->status.exit_code != 0 || !ran->status.exited()) {
    // A run that ended badly gives its error output as the reason; its standard output is ignored.
    answer = nat_fallback(platform::trim_unicode(util::utf8_lossy(ran->err)));
  } else if (auto v = util::parse_json_strict(ran->out)) {
    answer = std::move(*v);
  } else {
    answer = nat_fallback("探测输出无法解析");
  }
  answer = util::in_order(std::move(answer), store.json_order);
  // Failing to create the folder or write the cache is ignored: the answer is still returned, and
  // the next call probes again.
  std::error_code ec;
  fs::create_directories(store.state_dir, ec);
  (void)util::write_file_atomic(cache, util::dump_compact(answer, store.json_order));
  return answer;
}

// Replaces character by character, not byte by byte: "模型 a/b" becomes "___a_b", one "_" for each
// of the two Chinese characters, the space and the slash. The result serves as a single folder
// name and as part of a log name, so it must hold no separator.
std::string udp_unit_key(std::string_view unit_name) {
  std::string out;
  out.reserve(unit_name.size());
  for (std::size_t i = 0; i < unit_name.size();) {
    unsigned char c = static_cast<unsigned char>(unit_name[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a well-formed sequence; a stray
    // byte counts as a character of its own.
    std::size_t len = (c >= 0xF0 && c <= 0xF4)  ? 4
                      : (c >= 0xE0)             ? 3
                      : (c >= 0xC2 && c < 0xE0) ? 2
                                                : 1;
    // Bytes above 0xF4 start no UTF-8 sequence, but the 0xE0 test above has given them length 3.
    if (c > 0xF4) len = 1;
    std::size_t n = 1;
    while (n < len && i + n < unit_name.size() &&
           (static_cast<unsigned char>(unit_name[i + n]) & 0xC0) == 0x80) {
      ++n;
    }
    // A sequence cut short is not taken as one character: only its first byte is consumed, and the
    // remaining bytes are then replaced singly. A three-byte character missing its last byte gives
    // "__".
    if (n != len) n = 1;
    out.push_back('_');
    i += n;
  }
  // Also true for an empty string. As folder names, "." and ".." would mean the parent folder
  // itself or the one above it.
  if (out.find_first_not_of('.') == std::string::npos) return "unit";
  return out;
}

std::uint16_t udp_seed_port(std::string_view key) {
  std::string hex = util::sha256_hex(key);
  // Four hex digits fit easily in an unsigned: "1a2b" is 6699, and 6699 mod 100 is 99, giving port
  // 49099. The result lies between 49000 and 49099 and is the same on every run for one key,
  // though two keys can share a port.
  unsigned value = std::stoul(hex.substr(0, 4), nullptr, 16);
  return static_cast<std::uint16_t>(49000 + value % 100);
}

std::vector<Json> want_file_entries(const std::vector<catalogue::DistFile>& files) {
  std::vector<Json> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    std::string path = f.path;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    Json e = Json::object();
    e["path"] = std::move(path);
    e["sha256"] = lower_ascii(f.sha256);
    // An absent or negative size is written as 0, since casting a negative one to unsigned would
    // give a huge number.
    e["size"] = static_cast<std::uint64_t>(f.size && *f.size > 0 ? *f.size : 0);
    out.push_back(std::move(e));
  }
  return out;
}

Json want_manifest(std::string_view unit_name, const std::vector<catalogue::DistFile>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    if (f.size && *f.size > 0)
      total = util::saturating_add(total, static_cast<std::uint64_t>(*f.size));
  }
  Json m = Json::object();
  m["cert_fp"] = "";
  m["files"] = Json::array();
  for (auto& e : want_file_entries(files)) m["files"].push_back(std::move(e));
  m["id"] = udp_unit_key(unit_name);
  m["name"] = std::string(unit_name);
  m["total"] = total;
  return m;
}

namespace {
// Process-wide by nature: the port is the process's, whichever core or context fetches, and
// two fetches of one process would fight over its one bind.
std::atomic<bool> g_fetch_port_held{false};
}  // namespace

std::optional<FetchPortLease> FetchPortLease::try_take() {
  bool expected = false;
  // Test and set are one atomic step, so of two threads asking at once only one gets the lease.
  if (!g_fetch_port_held.compare_exchange_strong(expected, true)) return std::nullopt;
  return FetchPortLease();
}

FetchPortLease& FetchPortLease::operator=(FetchPortLease&& other) noexcept {
  if (this != &other) {
    if (held_) g_fetch_port_held.store(false);
    // Emptying the source keeps its destructor from freeing the port while this lease still holds
    // it.
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

FetchPortLease::~FetchPortLease() {
  if (held_) g_fetch_port_held.store(false);
}

std::optional<FetchHandle> udp_fetch_start(const store::Store& store, std::string_view unit_name,
                                           const std::vector<catalogue::DistFile>& files,
                                           std::string_view device_id) {
  if (files.empty()) return std::nullopt;
  std::string key = udp_unit_key(unit_name);
  auto program = find_varo_exe();
  if (!program) return std::nullopt;
  // Held in a local from here on, so every failed return below gives the port back by itself.
  auto lease = FetchPortLease::try_take();
  if (!lease) return std::nullopt;
  std::string tracker = store.config_str("udp.tracker", store::kDefaultTracker);
  std::string port = store.config_str("udp.port", store::kDefaultUdpPort);

  fs::path folder = store.downloads_dir / ".udp" / key;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // An already existing folder is no error to create_directories, so a repeated fetch of the same
  // unit uses the same folder again.
  if (ec || !fs::is_directory(folder, ec)) return std::nullopt;
  fs::path want = folder / ".want.json";
  // Must be complete before the spawn, because the child is given this path as its manifest.
  if (!util::write_file_atomic(
          want, util::dump_compact(want_manifest(unit_name, files), store.json_order))) {
    return std::nullopt;
  }

  platform::SpawnOptions o;
  o.program = program->string();
  o.args = {"fetch",       folder.string(), "--id",  key,          "--manifest",
            want.string(), "--tracker",     tracker, "--src-port", port};
  if (!device_id.empty()) {
    o.args.emplace_back("--me");
    o.args.emplace_back(device_id);
  }
  // Standard output empties the log; standard error joins it.
  o.stdout_spec =
      platform::OutputSpec::to_file(store.logs_dir / fmt::format("udp_fetch_{}.log", key));
  o.stderr_spec = platform::OutputSpec::to_stdout();
  auto child = platform::spawn(o);
  if (!child) return std::nullopt;
  // Moving the lease into the handle keeps the port taken after this function returns, for as long
  // as the caller keeps the handle.
  return FetchHandle{std::move(*child), std::move(key), std::move(folder), std::move(*lease)};
}

bool adopt_fetched_file(const fs::path& fetch_folder, std::string_view rel_path,
                        std::optional<std::int64_t> size, std::string_view sha256,
                        const fs::path& target) {
  fs::path source = fetch_folder / util::native_rel_path(rel_path);
  bool check_size = size.has_value();
  // Without a size only the hash is checked. A negative size is refused here, before the cast
  // below could turn it into a huge one.
  if (check_size && *size < 0) return false;
  if (!catalogue::local_file_matches(source, check_size,
                                     check_size ? static_cast<std::uint64_t>(*size) : 0, sha256)) {
    return false;
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  ec.clear();
  // With the old name gone, the copy creates a new file. Writing over the old one would also
  // change the content seen through its other hard links. Errors of this step and of the folder
  // creation are dropped, since only the copy decides the result.
  fs::remove(target, ec);
  ec.clear();
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

Result<std::string> udp_seed_start(const store::Store& store, std::string_view unit_name,
                                   const std::vector<catalogue::DistFile>& files,
                                   std::string_view device_id) {
  std::string key = udp_unit_key(unit_name);
  fs::path share = store.group_root / ".share" / key;
  std::error_code ec;
  fs::create_directories(share, ec);
  if (ec) return fail(ec.message());

  // Counts the files on offer. One that is missing from the cache or does not match is passed
  // over, so a partly cached set can still be seeded; only a count of 0 stops the start.
  std::size_t shared = 0;
  for (const auto& f : files) {
    fs::path cache = catalogue::pack_cache_path(store, f);
    bool check_size = f.size.has_value();
    if (check_size && *f.size < 0) continue;
    if (!catalogue::local_file_matches(
            cache, check_size, check_size ? static_cast<std::uint64_t>(*f.size) : 0, f.sha256)) {
      continue;
    }
    fs::path place = share / util::native_rel_path(f.path);
    ec.clear();
    fs::create_directories(place.parent_path(), ec);
    ec.clear();
    // A name left by an earlier start is kept and counted, so seeding the unit again neither links
    // nor copies it a second time.
    if (fs::exists(fs::symlink_status(place, ec))) {
      ++shared;
      continue;
    }
    if (platform::hard_link(cache, place)) {
      ++shared;
      continue;
    }
    ec.clear();
    // Reached when no hard link could be made, for example because the share folder is on another
    // file system; the copy then takes its own disk space.
    fs::copy_file(cache, place, ec);
    if (!ec) ++shared;
  }
  if (shared == 0) return fail("没有任何可分享的打包文件（缓存不全），本单元暂不做供源");

  auto program = find_varo_exe();
  if (!program) return fail("找不到 zyv-varo.exe");
  std::string tracker = store.config_str("udp.tracker", store::kDefaultTracker);
  // Derived from the key, unlike the fetch port, which comes from the configuration; different
  // units can thus seed side by side as long as their ports differ.
  std::string port = std::to_string(udp_seed_port(key));

  fs::path log_file = store.logs_dir / fmt::format("udp_seed_{}.log", key);
  {
    // Made here, so that a log that cannot be written is reported as such rather than as a
    // failed start.
    auto made = platform::write_file_bytes(log_file, "");
    if (!made) return fail(made.error());
  }
  platform::SpawnOptions o;
  o.program = program->string();
  o.args = {"seed",      share.string(), "--id",   key, "--name", std::string(unit_name),
            "--tracker", tracker,        "--port", port};
  if (!device_id.empty()) {
    o.args.emplace_back("--dev");
    o.args.emplace_back(device_id);
  }
  o.stdout_spec = platform::OutputSpec::to_file(log_file);
  o.stderr_spec = platform::OutputSpec::to_stdout();
  // The seed outlives the install and this process; nothing of the core ends it.
  o.new_session = true;
  auto child = platform::spawn(o);
  if (!child) return fail("启动供源进程失败", {child.error().full()});
  // Gives up control of the child before the local handle goes out of scope; the caller gets only
  // the key and has nothing to wait for.
  child->detach();
  return key;
}

}  // namespace zyv::udp_share
