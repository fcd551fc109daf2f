#include "util/crash_log.h"

#include <chrono>
#include <ctime>
#include <string>
#include <system_error>

#include "zyv/platform/env.h"
#include "zyv/platform/file_append.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/text.h"

namespace zyv::util {

namespace fs = std::filesystem;

namespace {

std::string local_time_ms() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  return std::string(buf, n) + frac;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Keeps the file's last kCrashLogKeep bytes, starting at a character boundary. The caller
// holds the file's lock, so writers that go through here lose nothing.
void cut_back(platform::LockedAppendFile& file) {
  auto size = file.size();
  if (!size || *size <= kCrashLogMax) return;
  auto text = file.read_all();
  if (!text) return;
  if (!platform::is_valid_utf8(*text)) return;
  std::size_t from = text->size() > kCrashLogKeep ? text->size() - kCrashLogKeep : 0;
  while (from < text->size() && is_continuation((*text)[from])) ++from;
  if (!file.truncate()) return;
  file.append(std::string_view(*text).substr(from));  // appends: lands at offset 0
}

}  // namespace

fs::path crash_dir() {
  if (auto v = platform::env_var("ZYV_CRASH_DIR"); v && !platform::trim_unicode(*v).empty()) {
    return fs::path(*v);
  }
  return platform::machine_dir() / "logs";
}

bool crash_log_line(std::string_view file_name, std::string_view text) {
  return crash_log_line_in(crash_dir(), file_name, text);
}

bool crash_log_line_in(const fs::path& dir, std::string_view file_name, std::string_view text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  const fs::path file = dir / fs::path(std::string(file_name));
  // The lock orders cut-backs and appends of every writer that uses this routine, in this
  // process and in the others sharing the crash folder.
  auto locked = platform::LockedAppendFile::open(file);
  if (!locked) return false;
  cut_back(*locked);
  std::string line = local_time_ms();
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  bool ok = locked->append(line);
  return ok;
}

}  // namespace zyv::util
