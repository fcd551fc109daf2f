// The readers that turn the core's JSON answers into the window's values. None of them fails:
// a text that is not JSON, or not of the expected shape, gives the defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/event_log.h"
#include "state/varo_result.h"
#include "util/json.h"

namespace zyv::desktop {

// The last UDP self-test result as the window shows it.
struct VaroView {
  bool present = false;  // the text was not blank
  bool ok = false;
  std::string local;
  std::string nat;
  std::string relay;
  std::string detail;
  bool operator==(const VaroView&) const = default;
};

// One existing data folder that the drive picker offers for reuse.
struct ReuseRootRow {
  std::string path;
  std::int64_t bytes = 0;
  std::uint64_t files = 0;
  bool operator==(const ReuseRootRow&) const = default;
};

struct InstallStatusView {
  std::string policy;
  std::string error;
  std::int64_t have = 0;
  std::int64_t want = 0;
  bool ok = false;
  bool operator==(const InstallStatusView&) const = default;
};

// The answer of the download-cache clean-up.
struct CleanSpaceView {
  std::string error;
  std::int64_t freed = 0;
  std::int64_t blocked = 0;
  bool ok = false;
  bool operator==(const CleanSpaceView&) const = default;
};

// The answer of a data-root switch or move; `msg` absent when the answer has no "msg" text.
struct SetDataRootView {
  std::optional<std::string> msg;
  bool ok = false;
  bool need_restart = false;
  bool operator==(const SetDataRootView&) const = default;
};

// Member readers with the window's conventions: a text only from a JSON string, an integer
// only from a JSON integer that fits 64 signed bits, a flag only from true or false, a number
// from any JSON number; anything else (also a missing member or a non-object) the default.
std::string json_text(const Json& obj, std::string_view key);
std::int64_t json_int(const Json& obj, std::string_view key);
bool json_flag(const Json& obj, std::string_view key);
double json_number(const Json& obj, std::string_view key);
// A JSON integer that fits 64 signed bits, else absent.
std::optional<std::int64_t> json_int_opt(const Json& obj, std::string_view key);

// True when `key` was never let through, or was last let through more than 59 whole seconds
// ago by the throttle's clock (a clock that went back counts as no time); then the current
// second is recorded. Process-wide, safe from any thread.
bool log_throttle_allow(std::string_view key);
// The clock of the throttle (whole Unix seconds); the system clock unless replaced. Passing
// an empty function restores the system clock and forgets every key.
void set_log_throttle_clock(std::function<std::uint64_t()> now_seconds);

// Parses one JSON value; a text that is not JSON gives null and logs the error event
// "bad_json", an object with a non-empty "error" text logs the debug event "core_error"; each
// at most once per 60 s per label, in `events` (the window's core's; none: not logged).
Json parse_core_json(std::string_view label, std::string_view text, const log::EventLogPtr& events);
// The "core_error" event of parse_core_json for a report the core handed over as a value.
void note_core_error(std::string_view label, const Json& value, const log::EventLogPtr& events);

// A text as the core's JSON writer puts it: bytes that are not UTF-8 become U+FFFD the way
// that writer replaces them, so that a value handed over in-process reads as its text did.
std::string json_writer_text(std::string text);

// The view of a result; not present without one.
VaroView varo_view(const std::optional<state::VaroResult>& result);
// The precision advice of the settings page: the "mode" and "note" members, each as its text
// (a member that is not a JSON string as its JSON text); empty when missing.
struct PrecisionView {
  std::string mode;
  std::string note;
  bool operator==(const PrecisionView&) const = default;
};
// Of the advice the core hands over as a value, and of its text.
PrecisionView precision_view(const Json& advice);
PrecisionView parse_precision(std::string_view text, const log::EventLogPtr& events);

// One provider's API key as the settings page shows it.
struct KeyStatus {
  bool set = false;
  std::string mask;
  bool operator==(const KeyStatus&) const = default;
};
// The key status by provider: each member of the text's object that is an object.
using KeyStatuses = std::map<std::string, KeyStatus, std::less<>>;
// Of the status the core hands over as a value, and of its text.
KeyStatuses key_statuses(const Json& status);
KeyStatuses parse_key_statuses(std::string_view text, const log::EventLogPtr& events);

// The readers of the reports the core hands over as values; texts pass json_writer_text, so
// each reads as the report's text did.
std::vector<ReuseRootRow> reuse_root_rows(const Json& elements);
// A report that is not an object gives the policy "unknown" and an error naming the size of
// the report as the core writes it (none for null).
InstallStatusView install_status_view(const Json& report);
CleanSpaceView clean_space_view(const Json& report);
SetDataRootView set_data_root_view(const Json& reply);

// A transfer rate: "-", "512 B/s", "1.5 KB/s" ... "2048.0 TB/s".
std::string format_bytes(double bytes_per_second);

// What a file looks like from outside: its identity (device and inode), size and last-write
// time. The files the window reads are replaced by rename (a new identity), and a vfat data
// root keeps times in 2 s steps, so only all of them together say the file is unchanged.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  // Nanoseconds since 1970-01-01 UTC.
  std::int64_t written_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file a path leads to (links followed); absent when it cannot be looked at.
std::optional<FileStamp> file_stamp(const std::filesystem::path& file);

// The whole file; absent when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& file);

// One file and what its bytes were last parsed to: each read looks at the file's stamp, and
// reads and parses the file again only when the path or the stamp changed since the last read
// (or when the last read could not get the bytes).
template <class T>
class StampedFile {
 public:
  struct Now {
    std::optional<FileStamp> stamp;  // absent: the file is not there, or cannot be looked at
    const T* value = nullptr;        // what the file parses to; null without a stamp
  };
  // `parse` takes the file's bytes (absent when they cannot be read) and gives a T.
  template <class Parse>
  Now read(const std::filesystem::path& file, Parse&& parse) {
    Now now{file_stamp(file)};
    if (!now.stamp) {
      last_.reset();
      return now;
    }
    if (!last_ || !last_->had_bytes || last_->file != file || last_->stamp != *now.stamp) {
      last_.reset();
      std::optional<std::string> bytes = read_whole(file);
      const bool had_bytes = bytes.has_value();
      last_.emplace(Last{file, *now.stamp, parse(std::move(bytes)), had_bytes});
    }
    now.value = &last_->value;
    return now;
  }

 private:
  struct Last {
    std::filesystem::path file;
    FileStamp stamp;
    T value;
    bool had_bytes = false;
  };
  std::optional<Last> last_;
};

}  // namespace zyv::desktop
