// The structured event log: one redacted, line-encrypted JSON record per event in the daily
// file of the application, and urgent records for errors, which the log upload sends first.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/line_crypto.h"
#include "util/json.h"

namespace zyv::log {

// The application name of the manager's own event log: the window's core and the service's
// installs write under it, so both land in one daily file.
inline constexpr const char* kManagerLogApp = "manager";

// Immutable once built; share it (EventLogPtr) between threads freely.
class EventLog {
 public:
  // Records are written with their members in `order`.
  EventLog(std::filesystem::path logs_dir, std::string app, std::string device_id,
           JsonOrder order = JsonOrder::sorted);

  // Appends {"app","cat","dev","ev","level"?,"ts", ...fields} to "<app>-<yyyymmdd>.jsonl", its
  // members in the log's order. Members of an object `fields` are added at top level and
  // replace the fixed keys of the same name; any other JSON value adds nothing. Never reports
  // a failure.
  void event(std::string_view category, std::string_view name, const Json& fields = Json(),
             std::optional<std::string_view> level = std::nullopt) const;

  // An "error" event {"err": text} plus an urgent record in ".urgent".
  void error(std::string_view name, std::string_view text) const;

  const std::filesystem::path& logs_dir() const { return logs_dir_; }
  const std::string& app() const { return app_; }
  const std::string& device_id() const { return device_id_; }
  const LineKey& key() const { return key_; }
  JsonOrder order() const { return order_; }

  // The daily file for a local date (exposed for tests and the shipper).
  std::filesystem::path daily_file(std::chrono::system_clock::time_point when) const;

  // Builds the record text (before redaction and encryption) for a given time.
  std::string record_line(std::chrono::system_clock::time_point when, std::string_view category,
                          std::string_view name, const Json& fields,
                          std::optional<std::string_view> level) const;

  // Writes one event as of `when` (the midnight tests use it).
  void event_at(std::chrono::system_clock::time_point when, std::string_view category,
                std::string_view name, const Json& fields,
                std::optional<std::string_view> level) const;

 private:
  std::filesystem::path logs_dir_;
  std::string app_;
  std::string device_id_;
  LineKey key_;
  JsonOrder order_;
};

using EventLogPtr = std::shared_ptr<const EventLog>;

// Longest error text an error record carries, in characters.
inline constexpr std::size_t kMaxErrorChars = 65536;

// Appends the text (trailing line ends removed, redacted) as one encrypted line to `file_name`
// in `folder`, under that folder's own `log.key`. Never reports a failure.
void append_log_line(const std::filesystem::path& folder, std::string_view file_name,
                     std::string_view text);

// Local date of a time point as "%Y%m%d", and local time in a strftime format.
std::string local_time_text(std::chrono::system_clock::time_point when, const char* format);

}  // namespace zyv::log
