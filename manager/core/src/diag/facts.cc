/*
 * Collects facts about folders, the system and the running process into JSON objects. system_facts
 * is the top of it: it calls dir_stats for each known folder, windows_version for the system and
 * free_gb for the space, and embeds the caller's extra object unchanged. A probe that fails leaves
 * an empty string or a zero behind, so the keys are the same on every machine.
 */
#include "diag/facts.h"

#include <cmath>
#include <fstream>
#include <system_error>

#include "util/files.h"
#include "zyv/platform/system.h"
#include "zyv/platform/text.h"
#include "zyv/platform/volumes.h"

namespace zyv::diag {

namespace fs = std::filesystem;

// Looks one level deep only. A folder that cannot be opened gives zero counts, and "exists" is
// asked separately so that an unreadable folder can be told from a missing one.
Json dir_stats(const fs::path& folder) {
  std::uint64_t files = 0, bytes = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      // The entry itself, not what a link leads to.
      auto st = it->symlink_status(e2);
      if (e2 || fs::is_directory(st) || fs::is_symlink(st)) continue;
      ++files;
      // Sockets, pipes and devices count as files but add no bytes.
      if (fs::is_regular_file(st)) {
        auto size = it->file_size(e2);
        if (!e2) bytes += size;
      }
    }
  }
  std::error_code e3;
  bool exists = fs::exists(fs::status(folder, e3)) && !e3;
  return {{"bytes", bytes}, {"exists", exists}, {"files", files}};
}

std::string reg_value(std::string_view line, std::string_view name) {
  // The "=" must follow the name directly: asked for "ID", the line "ID_LIKE=debian" gives ""
  // because "_" comes next.
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != '=') return {};
  std::string_view v = line.substr(name.size() + 1);
  // Shell-style quoting: one pair of double or single quotes; inside double quotes a
  // backslash escapes the next character.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it kept, so \" yields a plain quote. A lone
      // backslash at the very end has nothing to escape and stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return platform::trim_unicode(v);
}

Json windows_version_from(const fs::path& os_release) {
  std::string product, display_version, edition;
  bool ok = false;
  std::ifstream in(os_release, std::ios::binary);
  if (in) {
    // Opening the file is enough for "reg_ok"; it stays true even if none of the wanted names
    // occur.
    ok = true;
    std::string raw;
    struct Want {
      const char* name;
      std::string* value;
    } wants[] = {{"PRETTY_NAME", &product}, {"VERSION_ID", &display_version}, {"ID", &edition}};
    while (std::getline(in, raw)) {
      std::string line = platform::trim_unicode(raw);
      for (auto& w : wants) {
        // The first non-empty value wins; a later line with the same name is ignored.
        if (w.value->empty()) *w.value = reg_value(line, w.name);
      }
    }
  }
  std::string build, ubr, arch;
  if (auto k = platform::kernel_info()) {
    build = std::move(k->release);
    ubr = std::move(k->version);
    arch = std::move(k->machine);
  }
  return {{"arch", arch},       {"build", build}, {"display_version", display_version},
          {"edition", edition}, {"os", "linux"},  {"product", product},
          {"reg_ok", ok},       {"ubr", ubr}};
}

Json windows_version() { return windows_version_from("/etc/os-release"); }

double free_gb(std::uint64_t bytes) {
  // Scaling by ten before rounding keeps one decimal: 12,345,678,901 bytes become 123.46, then
  // 123, then 12.3.
  return std::round(static_cast<double>(bytes) / 1e9 * 10.0) / 10.0;
}

Json system_facts(const fs::path& root, const Json& extra) {
  Json dirs = Json::object();
  for (const char* name : {"models", "apps", "tools", "service", "download", "logs", "state"}) {
    dirs[name] = dir_stats(root / name);
  }
  std::string exe = platform::current_exe_path().value_or("");
  std::string exe_sha;
  if (!exe.empty()) {
    std::error_code ec;
    if (fs::exists(fs::status(exe, ec)) && !ec) {
      // The hash stays "" when the program's path is unknown, no longer exists or cannot be read.
      if (auto h = util::file_sha256_hex(exe)) exe_sha = *h;
    }
  }
  Json argv = Json::array();
  // Arguments and paths are raw bytes on this platform, while JSON text must be UTF-8, hence the
  // lossy conversion here and below.
  for (const auto& a : platform::process_args()) argv.push_back(util::utf8_lossy(a));
  return {{"argv", argv},
          {"cwd", util::utf8_lossy(platform::current_dir().value_or(""))},
          {"dirs", dirs},
          {"elevated", platform::is_elevated()},
          {"exe", util::utf8_lossy(exe)},
          {"exe_sha256", exe_sha},
          {"extra", extra},
          {"free_gb", free_gb(platform::disk_free_bytes(root))},
          {"os", windows_version()},
          {"pid", static_cast<std::uint64_t>(platform::process_id())},
          {"root", util::utf8_lossy(root.string())}};
}

}  // namespace zyv::diag
