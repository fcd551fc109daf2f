/*
 * Writes events as encrypted JSON lines: record_line builds the text, redact masks it, and
 * append_line encrypts and appends it. An error is written twice, as an ordinary event in the
 * daily file and as an urgent record in a file of its own. append_log_line gives plain text the
 * same treatment without needing an EventLog. The writing functions swallow exceptions, so logging
 * does not interrupt the caller.
 */
#include "log/event_log.h"

#include <fmt/format.h>

#include <ctime>
#include <system_error>

#include "log/redact.h"
#include "util/json_io.h"
#include "zyv/platform/file_append.h"

namespace zyv::log {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

std::string dump_compact(const Json& j, JsonOrder order) {
  try {
    return util::dump_compact(j, order);
  } catch (...) {
    return {};
  }
}

void append_line(const fs::path& file, const LineKey& key, std::string_view plain) {
  // The line end is added after encryption, because decrypt_log_lines splits the data at '\n'
  // before it decodes a line.
  std::string line = encrypt_log_line(key, plain);
  line.push_back('\n');
  platform::append_to_file(file, line);
}

}  // namespace

std::string local_time_text(Clock::time_point when, const char* format) {
  std::time_t t = Clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit into 64 bytes with its terminating zero; the
  // text is then empty.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// key_ is loaded through the member logs_dir_, since the parameter has been moved from; logs_dir_
// must therefore stay declared before key_. Construction can create the folder and its key file.
EventLog::EventLog(fs::path logs_dir, std::string app, std::string device_id, JsonOrder order)
    : logs_dir_(std::move(logs_dir)),
      app_(std::move(app)),
      device_id_(std::move(device_id)),
      key_(load_or_create_log_key(logs_dir_)),
      order_(order) {}

fs::path EventLog::daily_file(Clock::time_point when) const {
  return logs_dir_ / fmt::format("{}-{}.jsonl", app_, local_time_text(when, "%Y%m%d"));
}

std::string EventLog::record_line(Clock::time_point when, std::string_view category,
                                  std::string_view name, const Json& fields,
                                  std::optional<std::string_view> level) const {
  Json rec = Json::object();
  rec["ts"] = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  rec["cat"] = category;
  rec["ev"] = name;
  rec["dev"] = device_id_;
  rec["app"] = app_;
  if (level) rec["level"] = *level;
  if (fields.is_object()) {
    // Copied after the fixed keys, which is what lets a field replace one of them.
    for (auto it = fields.begin(); it != fields.end(); ++it) rec[it.key()] = it.value();
  }
  return dump_compact(rec, order_);
}

void EventLog::event_at(Clock::time_point when, std::string_view category, std::string_view name,
                        const Json& fields, std::optional<std::string_view> level) const {
  try {
    // Redaction covers the whole serialized record, field values included, and must come before
    // encryption, which hides the text from it.
    std::string line = redact(record_line(when, category, name, fields, level));
    std::error_code ec;
    fs::create_directories(logs_dir_, ec);
    // The file is chosen by the same `when` as the record's "ts", so an event near midnight lands
    // in the file of its own local day.
    append_line(daily_file(when), key_, line);
  } catch (...) {
    // An event that cannot be written is lost; the caller goes on.
  }
}

void EventLog::event(std::string_view category, std::string_view name, const Json& fields,
                     std::optional<std::string_view> level) const {
  event_at(Clock::now(), category, name, fields, level);
}

void EventLog::error(std::string_view name, std::string_view text) const {
  try {
    // Masking comes before cutting: a token cut in half at the limit might no longer be
    // recognized.
    const std::string err = truncate_chars(redact(text), kMaxErrorChars);
    event("error", name, Json{{"err", err}});

    const auto now = Clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    Json rec = Json::object();
    rec["app"] = app_;
    rec["cat"] = "error";
    rec["dev"] = device_id_;
    rec["ev"] = name;
    // Here the text sits under "fields", while the daily record above carries "err" at top level.
    rec["fields"] = Json{{"err", err}};
    rec["ts"] = std::chrono::duration_cast<std::chrono::seconds>(us).count();
    rec["urgent"] = true;
    std::string line = redact(dump_compact(rec, order_));
    const fs::path dir = logs_dir_ / ".urgent";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The microsecond stamp separates the files of successive errors. Two errors with the same
    // stamp and application share one file, as the line is appended.
    append_line(dir / fmt::format("urgent-{}-{}.jsonl", us.count(), app_), key_, line);
  } catch (...) {
  }
}

void append_log_line(const fs::path& folder, std::string_view file_name, std::string_view text) {
  try {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The key belongs to the folder and is looked up on every call, so this works for a folder
    // that has no EventLog.
    const LineKey key = load_or_create_log_key(folder);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // Mirror URLs and error texts can carry tokens: mask them before they reach the disk.
    append_line(folder / std::string(file_name), key, redact(text));
  } catch (...) {
  }
}

}  // namespace zyv::log
