/*
 * Works through a fixed row of probes on folders, the service record, log files, the network and
 * the environment, turning each outcome into a CheckItem. Failures stay inside the probe that met
 * them: file system calls take an error_code, and an absent or unreadable value becomes a
 * placeholder text. Service state is read through platform::scm and phrased as tool output, so it
 * is redacted and cut like any other tool text. diag_checks fixes the order, which the JSON items
 * and the one-line summary then inherit. The ok flag and the detail text are decided separately,
 * so an item can pass while its text says nothing was found.
 */
#include "diag/checks.h"

#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "diag/facts.h"
#include "diag/run_tool.h"
#include "log/redact.h"
#include "net/http.h"
#include "util/crash_log.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/env.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/local_socket.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/service_registry.h"
#include "zyv/platform/system.h"
#include "zyv/platform/text.h"
#include "zyv/platform/volumes.h"

namespace zyv::diag {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServiceName = "zyvnet";
constexpr const char* kServiceProgram = "zyvnet";
// The text for the missing-service answer, with the service manager's code.
constexpr int kServiceNotInstalled = 1060;

// Uses symlink_status, so the entry itself counts and a link whose target is gone still exists
// here. An entry that cannot be examined, for example for lack of permission, counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// The whole file as UTF-8 text; absent when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8(const fs::path& p) {
  // The UTF-8 test comes first because this text ends up in JSON details. A file with one invalid
  // byte is therefore reported just like a missing one.
  auto bytes = util::read_file(p);
  if (!bytes || !platform::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Lines split at "\n" with a "\r" before it removed; a last line without an end counts, an
// end at the very end adds no empty line.
std::vector<std::string> text_lines(std::string_view text) {
  // "a\r\nb" gives "a" and "b", "a\n" gives only "a", and "a\n\nb" keeps the empty line in the
  // middle. Empty text gives no lines.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    // Only a "\r" that belongs to a "\r\n" end is dropped; on a last line without "\n" it is kept
    // as content.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

std::string join_last(const std::vector<std::string>& lines, std::size_t n, std::string_view sep) {
  std::string out;
  // The comparison guards the unsigned subtraction: 5 lines with n = 3 start at index 2, while 2
  // lines with n = 3 start at 0 instead of wrapping round.
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += sep;
    out += lines[i];
  }
  return out;
}

// The last `n` lines of a file joined with "\n" and cut, or "无".
std::string file_tail(const fs::path& p, std::size_t n, std::size_t limit) {
  auto text = read_utf8(p);
  if (!text) return "无";
  return log::truncate_chars(join_last(text_lines(*text), n, "\n"), limit);
}

// Tool output as the reports carry it: redacted, then cut.
ToolResult tool_output(int code, std::string_view text, std::size_t limit) {
  // Redaction has to see the whole text. Cutting first could split a sensitive value at the limit
  // and leave a fragment that the redactor no longer recognises.
  return ToolResult{code, log::truncate_chars(log::redact(text), limit)};
}

// The service manager's "query" and "qc" of the service, answered from the registry.
ToolResult service_not_installed(std::size_t limit) {
  return tool_output(kServiceNotInstalled,
                     fmt::format("[SC] OpenService FAILED {}:\n\n指定的服务未安装: {}\n",
                                 kServiceNotInstalled, kServiceName),
                     limit);
}
// Answers code 0 with the state text when the service has a record, and 1060 when it has none.
// diag_checks relies on that code to tell an unregistered service from one that is registered but
// not working.
ToolResult service_query(std::size_t limit) {
  auto record = platform::scm::read_service(kServiceName);
  if (!record) return service_not_installed(limit);
  return tool_output(0, platform::scm::query_text(*record, platform::scm::query_service(*record)),
                     limit);
}
ToolResult service_config(std::size_t limit) {
  auto record = platform::scm::read_service(kServiceName);
  if (!record) return service_not_installed(limit);
  return tool_output(0, platform::scm::config_text(*record), limit);
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

CheckItem root_writable(const fs::path& root) {
  std::error_code ec;
  const fs::path state = root / "state";
  // The error is not looked at: if the folder could not be made, the probe file below cannot be
  // created either, and that decides the result.
  fs::create_directories(state, ec);
  const bool ok = static_cast<bool>(platform::probe_new_file(state / ".diag_probe", "ok"));
  return {"root_writable", ok,
          ok ? fmt::format("{} 可写", root.string())
             : fmt::format("{} 写不进去（权限/只读/杀软拦截）", root.string())};
}

CheckItem disk_free(const fs::path& root, const CheckOptions& options) {
  // An injected function takes precedence; an empty one means the platform is asked.
  const std::uint64_t free =
      options.disk_free ? options.disk_free(root) : platform::disk_free_bytes(root);
  // The limit is strict and uses the exact byte count, not the rounded text: 1,000,000,000 bytes
  // fails and 1,040,000,000 passes, though both read "1.0 GB". A query that yields 0 fails as
  // well.
  return {"disk_free", free > 1'000'000'000ull,
          fmt::format("{:.1f} GB 可用", static_cast<double>(free) / 1e9)};
}

// Passes when dir_stats counts at least one file. A missing folder and an empty one both give 0
// files and fail with the same text, so the "exists" member is not consulted.
CheckItem dir_check(const fs::path& root, std::string_view name) {
  const Json stats = dir_stats(root / std::string(name));
  const std::uint64_t files = stats.value("files", std::uint64_t{0});
  const std::uint64_t bytes = stats.value("bytes", std::uint64_t{0});
  return {fmt::format("dir_{}", name), files > 0,
          fmt::format("{} 个文件 / {:.1f} MB", files, static_cast<double>(bytes) / 1e6)};
}

// Only the folder decides ok. A missing program or version file shows as "缺失" in the detail
// without failing this item; the program has its own verdict in service_exe_sha.
CheckItem service_home(const fs::path& dir) {
  std::error_code ec;
  const bool ok = path_exists(dir);
  std::string size = "缺失";
  if (auto n = fs::file_size(dir / kServiceProgram, ec); !ec) size = std::to_string(n);
  std::string version = "缺失";
  if (auto v = read_utf8(dir / "version.txt")) version = platform::trim_unicode(*v);
  return {"service_home", ok,
          fmt::format("{} · zyvnet.exe {} B · version.txt {}", dir.string(), size, version)};
}

// Passes only when the file was read through to a digest. Absence and a failed read share one
// answer, as the text says.
CheckItem service_exe_sha(const fs::path& dir) {
  const fs::path program = dir / kServiceProgram;
  if (path_exists(program)) {
    if (auto digest = util::file_sha256_hex(program))
      return {"service_exe_sha", true, fmt::format("sha256={}", *digest)};
  }
  return {"service_exe_sha", false, fmt::format("{} 不存在或读不了", program.string())};
}

// Passes on the presence of the receipt, whatever it records; the outcome of the swap has to be
// read from the detail. A receipt that exists but is not UTF-8 therefore passes with "无".
CheckItem swap_receipt() {
  const fs::path logs = platform::machine_dir() / "logs";
  const fs::path receipt_file = logs / "swap_result.txt";
  std::string receipt = "无";
  if (auto text = read_utf8(receipt_file))
    receipt = log::truncate_chars(platform::trim_unicode(*text), 1200);
  const std::string tail = file_tail(logs / "service_swap.log", 30, 2000);
  return {"swap_receipt", path_exists(receipt_file),
          fmt::format("swap_result={} · service_swap.log 尾部={}", receipt, tail)};
}

CheckItem install_log() {
  const fs::path file = platform::machine_dir() / "install.log";
  return {"install_log", path_exists(file), file_tail(file, 40, 3000)};
}

CheckItem sevenzip(const fs::path& root, const CheckOptions& options) {
  std::string found;
  // System-wide copies are all collected, joined with ";", so that several installations become
  // visible. Any hit here skips the search under the root.
  for (const auto& p : options.system_7z) {
    if (!path_exists(p)) continue;
    if (!found.empty()) found += ";";
    found += p.string();
  }
  if (!found.empty()) return {"sevenzip", true, found};
  // Here the first hit ends the search, in the order tools/7zz, tools/7z, 7zz, 7z under the root.
  for (const fs::path& dir : {root / "tools", root}) {
    for (const char* name : {"7zz", "7z"}) {
      if (path_exists(dir / name)) return {"sevenzip", true, (dir / name).string()};
    }
  }
  return {"sevenzip", false, "没找到 7z.exe"};
}

// Tests whether the server answers, not whether the address is right. The connection and the whole
// request have separate time limits, and the elapsed time is reported on failure too, which tells
// a quick refusal from a time-out.
CheckItem http_probe(std::string id, std::string_view url, const CheckOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  net::ClientOptions co;
  co.connect_timeout_ms = static_cast<long>(options.connect_timeout.count());
  co.default_timeout_ms = static_cast<long>(options.request_timeout.count());
  co.user_agent = "zyv-manager/1.0.0";
  net::Client client(co);
  net::Request req;
  req.method = "HEAD";
  req.url = std::string(url);
  auto got = client.perform(req);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  if (!got)
    return {std::move(id), false, fmt::format("{} · {} ms · {}", got.error().full(), ms, url)};
  // A 404 or 405 to a HEAD still proves that name lookup, connection and server work, so only 500
  // and above fails.
  return {std::move(id), got->status < 500,
          fmt::format("HTTP {} · {} ms · {}", got->status, ms, url)};
}

// Purely informative and therefore ok in every case. Variable names are case-sensitive here, so
// both spellings of each proxy variable are looked up and can appear side by side. Values pass
// through mask_proxy_user before they enter the text, and of PATH only the length is given.
CheckItem env_check() {
  std::string proxy;
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    auto v = platform::env_var(name);
    if (!v) continue;
    if (!proxy.empty()) proxy += ";";
    proxy += fmt::format("{}={}", name, mask_proxy_user(*v));
  }
  if (proxy.empty()) proxy = "无";
  const std::string temp = platform::env_var("TMPDIR").value_or("");
  const std::size_t path_len = platform::env_var("PATH").value_or("").size();
  return {"env", true,
          fmt::format("elevated={} · proxy={} · temp={} · path_len={}", platform::is_elevated(),
                      proxy, temp, path_len)};
}

CheckItem config_file(const fs::path& root) {
  const fs::path file = root / "config" / "zyv_config.json";
  std::error_code ec;
  const auto status = fs::status(file, ec);
  std::uintmax_t size = 0;
  fs::file_time_type mtime{};
  // A missing file can be expressed as a status instead of an error. Turning it into an error code
  // sends it down the same failure path as the rest. The steps after it run only while ec is
  // clear, so the first error is the one reported.
  if (!ec && !fs::exists(status)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  // file_size is meant for regular files; anything else at this path is reported with 0 bytes.
  if (!ec) size = fs::is_regular_file(status) ? fs::file_size(file, ec) : 0;
  if (!ec) mtime = fs::last_write_time(file, ec);
  if (ec)
    return {"config_file", false, fmt::format("{} 读不到：{}", file.string(), os_error_text(ec))};
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(mtime));
  return {"config_file", true,
          fmt::format("{} B · 修改于 {:%m-%d %H:%M:%S}", size, fmt::localtime(t))};
}

CheckItem scm_recovery() {
  const ToolResult r = service_config(8000);
  // Lowercasing makes the search independent of how the setting is spelt. The answer for a missing
  // service contains "FAILED", which becomes "failed" and does not match "failure", so an
  // unregistered service cannot pass here.
  if (platform::ascii_lower(r.text).find("failure") != std::string::npos)
    return {"scm_recovery", true, "已配置失败自动重启"};
  return {"scm_recovery", false,
          fmt::format("没读到恢复策略（sc qc 输出 {} 字节）", r.text.size())};
}

}  // namespace

// Produces the item shape that make_checks_line reads back through "id" and "ok"; renaming either
// key would turn the summary into "?" or "FAIL".
Json check_item_json(const CheckItem& item) {
  Json o = Json::object();
  o["detail"] = item.detail;
  o["id"] = item.id;
  o["ok"] = item.ok;
  return o;
}

std::vector<CheckItem> diag_checks(const fs::path& root, const fs::path& service_dir,
                                   std::string_view manifest_url, std::string_view upload_url,
                                   const CheckOptions& options) {
  std::vector<CheckItem> out;
  out.push_back(root_writable(root));
  out.push_back(disk_free(root, options));
  out.push_back(dir_check(root, "models"));
  out.push_back(dir_check(root, "apps"));
  {
    const ToolResult q = service_query(2000);
    CheckItem item{"scm_query", q.code == 0 && q.text.find("RUNNING") != std::string::npos, q.text};
    // A registered service without its socket: the folders say why.
    const fs::path sock = platform::machine_dir() / "run" / "zyvnet.sock";
    auto st = platform::link_status(sock);
    // The entry is recognised by exclusion: neither a regular file, a folder nor a link. A plain
    // file left under the socket's name therefore does not count as the socket.
    const bool socket_there = st && !st->regular && !st->dir && !st->link;
    // Only a registered service is examined further. The folder check needs the numeric id of the
    // service's own user, so an unknown user or an empty reason leaves the item as the query set
    // it. A found reason fails the item even if the state text says RUNNING.
    if (q.code == 0 && !socket_there) {
      if (auto record = platform::scm::read_service(kServiceName)) {
        if (auto uid = platform::uid_of_user(record->user)) {
          std::string why = platform::socket_dir_problem(sock.parent_path(), *uid);
          if (!why.empty()) {
            item.ok = false;
            item.detail +=
                fmt::format("管道 {} 不在：{}（请用管理员权限重新安装服务）", sock.string(), why);
          }
        }
      }
    }
    out.push_back(std::move(item));
  }
  out.push_back(service_home(service_dir));
  out.push_back(service_exe_sha(service_dir));
  out.push_back(swap_receipt());
  out.push_back(install_log());
  out.push_back(sevenzip(root, options));
  out.push_back(http_probe("net_manifest", manifest_url, options));
  out.push_back(http_probe("net_upload", upload_url, options));
  out.push_back(env_check());
  const fs::path crash = util::crash_dir();
  // The verdict is reversed for this one: a panic log on disk means a crash was recorded, so its
  // absence is the good result. boot_log below needs its file to exist, and service_boot passes
  // either way and only contributes its tail.
  out.push_back({"panic_log", !path_exists(crash / "panic.log"), log_tail(crash / "panic.log", 3)});
  out.push_back({"boot_log", path_exists(crash / "boot.log"), log_tail(crash / "boot.log", 2)});
  out.push_back({"service_boot", true, log_tail(crash / "service_boot.log", 3)});
  out.push_back(config_file(root));
  out.push_back(scm_recovery());
  return out;
}

// An array holding {"id":"env","ok":true} and {"ok":1} gives "env=ok ?=FAIL", since the number 1
// is not the boolean true. Anything but an array gives an empty string.
std::string make_checks_line(const Json& items) {
  std::string out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    const Json* id = util::json_member(item, "id");
    const Json* ok = util::json_member(item, "ok");
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", id && id->is_string() ? id->get<std::string>() : "?",
                       ok && ok->is_boolean() && ok->get<bool>() ? "ok" : "FAIL");
  }
  return out;
}

std::string make_checks_line(const std::vector<CheckItem>& items) {
  // Going through the JSON form keeps one formatting rule for both overloads.
  Json array = Json::array();
  for (const auto& i : items) array.push_back(check_item_json(i));
  return make_checks_line(array);
}

// Joins with a visible mark instead of a line break, so the detail stays on one line. Unlike
// file_tail it applies no length limit, only the line count.
std::string log_tail(const fs::path& file, std::size_t n) {
  auto text = read_utf8(file);
  if (!text) return fmt::format("（不存在 {}）", file.string());
  return join_last(text_lines(*text), n, " ⏎ ");
}

std::string mask_proxy_user(std::string_view value) {
  std::size_t start = value.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  // Ending at the first "/", "?" or "#" keeps an "@" in the path or query from being taken for the
  // end of the user information.
  std::size_t end = value.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = value.size();
  // The last "@" is used because a password may itself contain one; stopping at the first would
  // leave the rest of it readable.
  const std::size_t at = value.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  return fmt::format("{}***{}", value.substr(0, start), value.substr(start + at));
}

}  // namespace zyv::diag
