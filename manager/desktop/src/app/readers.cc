/*
 * Turns the core's JSON into plain view structs, and holds the log throttle, the rate text and the
 * file helpers beside them. The typed member readers share one lookup that gives null for a
 * missing key or a non-object, which is how bad shapes fall back to defaults. Functions that start
 * from text go through parse_core_json, which logs a failure and yields null, and then use the
 * same view functions as values handed over directly. The throttle's state is shared by the whole
 * process under one mutex.
 */
#include "app/readers.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "log/redact.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/text.h"

namespace zyv::desktop {

namespace {

// The pointer leads into `obj` and must not outlive it or a change to it.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// `last` holds the second at which each key was last let through, not last asked for. The
// transparent comparison allows a lookup by string_view without building a string.
struct Throttle {
  std::mutex mu;
  std::map<std::string, std::uint64_t, std::less<>> last;
  std::function<std::uint64_t()> clock;
};

Throttle& throttle() {
  static Throttle* t = new Throttle;  // outlives every thread that may still log
  return *t;
}

std::uint64_t system_seconds() {
  const auto s = util::unix_now();
  // A negative time would become a huge number in the unsigned cast, so it is held at 0.
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

std::string json_text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::int64_t> json_int_opt(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // Unsigned values are tested before the cast, since 9223372036854775808 would otherwise turn
  // negative; it is reported as absent instead.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

std::int64_t json_int(const Json& obj, std::string_view key) {
  return json_int_opt(obj, key).value_or(0);
}

bool json_flag(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

double json_number(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

bool log_throttle_allow(std::string_view key) {
  Throttle& t = throttle();
  // The clock is called with the mutex held, so a replacement clock must not call back into the
  // throttle or it would deadlock.
  std::lock_guard lock(t.mu);
  const std::uint64_t now = t.clock ? t.clock() : system_seconds();
  auto it = t.last.find(key);
  if (it != t.last.end()) {
    // A key let through at second 100 is refused at 159 and allowed again at 160. If the clock
    // falls back to 90, the elapsed time counts as 0 rather than wrapping to a huge value that
    // would let the key through.
    const std::uint64_t elapsed = now >= it->second ? now - it->second : 0;
    if (elapsed <= 59) return false;
    it->second = now;
    return true;
  }
  t.last.emplace(std::string(key), now);
  return true;
}

void set_log_throttle_clock(std::function<std::uint64_t()> now_seconds) {
  Throttle& t = throttle();
  std::lock_guard lock(t.mu);
  // Times recorded under a replaced clock cannot be compared with system time, so they are
  // dropped. Setting a non-empty clock keeps the recorded times.
  if (!now_seconds) t.last.clear();
  t.clock = std::move(now_seconds);
}

Json parse_core_json(std::string_view label, std::string_view text,
                     const log::EventLogPtr& events) {
  auto parsed = util::parse_json_strict_reason(text);
  if (!parsed) {
    // The throttle is asked before `events` is looked at, so a call without a log still uses up
    // the label's turn. Both events share the label as key, so either one silences the other for
    // that minute.
    if (log_throttle_allow(label)) {
      if (const auto& log = events) {
        log->error("bad_json", fmt::format("{} 解析失败：{}｜原文：{}", label,
                                           parsed.error().message, log::truncate_chars(text, 240)));
      }
    }
    return Json();
  }
  Json value = std::move(*parsed);
  note_core_error(label, value, events);
  return value;
}

void note_core_error(std::string_view label, const Json& value, const log::EventLogPtr& events) {
  if (const Json* err = member(value, "error");
      err != nullptr && err->is_string() && !err->get_ref<const std::string&>().empty()) {
    if (log_throttle_allow(label)) {
      if (const auto& log = events) {
        Json fields = Json::object();
        fields["what"] = label;
        fields["err"] = *err;
        log->event("ui", "core_error", fields, "debug");
      }
    }
  }
}

// Valid UTF-8 comes back untouched. Anything else is written with the replacing error handler and
// parsed again, so the substitution is the writer's own.
std::string json_writer_text(std::string text) {
  if (platform::is_valid_utf8(text)) return text;
  const std::string written = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::parse(written).get<std::string>();
}

VaroView varo_view(const std::optional<state::VaroResult>& result) {
  if (!result) return {};
  return VaroView{true,
                  result->ok,
                  json_writer_text(result->local),
                  json_writer_text(result->nat),
                  json_writer_text(result->relay),
                  json_writer_text(result->detail)};
}

PrecisionView precision_view(const Json& v) {
  // A string gives its content without quotes, and other types give their JSON text: the number 8
  // becomes "8" and a null member "null", while a missing one stays empty.
  const auto member_text = [&](std::string_view name) -> std::string {
    const Json* m = member(v, name);
    if (m == nullptr) return {};
    if (m->is_string()) return json_writer_text(m->get<std::string>());
    return m->dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  return PrecisionView{member_text("mode"), member_text("note")};
}

PrecisionView parse_precision(std::string_view text, const log::EventLogPtr& events) {
  return precision_view(parse_core_json("precision_json", text, events));
}

KeyStatuses key_statuses(const Json& v) {
  KeyStatuses out;
  if (!v.is_object()) return out;
  for (const auto& [provider, status] : v.items()) {
    if (status.is_object()) {
      // Members whose status is not an object are skipped. Should two names become equal after
      // byte replacement, emplace keeps the first.
      out.emplace(json_writer_text(provider),
                  KeyStatus{json_flag(status, "set"), json_writer_text(json_text(status, "mask"))});
    }
  }
  return out;
}

KeyStatuses parse_key_statuses(std::string_view text, const log::EventLogPtr& events) {
  return key_statuses(parse_core_json("keys_json", text, events));
}

std::vector<ReuseRootRow> reuse_root_rows(const Json& elements) {
  std::vector<ReuseRootRow> rows;
  if (!elements.is_array()) return rows;
  // Each element yields a row, even a malformed one, which then has an empty path and zero counts.
  for (const Json& e : elements) {
    ReuseRootRow row;
    row.path = json_writer_text(json_text(e, "path"));
    row.bytes = json_int(e, "bytes");
    const std::int64_t files = json_int(e, "files");
    row.files = files > 0 ? static_cast<std::uint64_t>(files) : 0;
    // json_int gives 0 for a count beyond the signed range, so an unsigned value is read again at
    // full width. Negative counts stay at 0.
    if (const Json* f = member(e, "files"); f != nullptr && f->is_number_unsigned()) {
      row.files = f->get<std::uint64_t>();  // a count above the signed range still counts
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

InstallStatusView install_status_view(const Json& v) {
  InstallStatusView view;
  if (!v.is_object()) {
    // Null counts as 0 bytes although it would be written as four characters; an empty array
    // counts as 2.
    const std::size_t bytes =
        v.is_null() ? 0 : v.dump(-1, ' ', false, Json::error_handler_t::replace).size();
    view.policy = "unknown";
    view.error = fmt::format("读不出安装状态（core 返回 {} 字节）", bytes);
    return view;
  }
  view.ok = json_flag(v, "ok");
  view.have = json_int(v, "have");
  view.want = json_int(v, "want");
  const Json* policy = member(v, "policy");
  // An object without a policy text is taken as "full"; "unknown" is kept for reports that are not
  // objects.
  view.policy = policy != nullptr && policy->is_string()
                    ? json_writer_text(policy->get<std::string>())
                    : "full";
  return view;
}

CleanSpaceView clean_space_view(const Json& v) {
  return CleanSpaceView{json_writer_text(json_text(v, "error")), json_int(v, "freed"),
                        json_int(v, "blocked"), json_flag(v, "ok")};
}

SetDataRootView set_data_root_view(const Json& v) {
  SetDataRootView view;
  // `msg` is set even for an empty string, so a caller can tell an empty message from none.
  if (const Json* msg = member(v, "msg"); msg != nullptr && msg->is_string()) {
    view.msg = json_writer_text(msg->get<std::string>());
  }
  view.ok = json_flag(v, "ok");
  view.need_restart = json_flag(v, "need_restart");
  return view;
}

std::string format_bytes(double rate) {
  // Written as a negation because each comparison with NaN is false, which brings NaN into this
  // branch too.
  if (!(rate > 0.0)) {
    // 0, negative, and a rate that is not a number (which gives 0 B/s, not "-").
    if (std::isnan(rate)) return "0 B/s";
    return "-";
  }
  std::int64_t n;
  // As a double this limit rounds up to 2^63, which no longer fits the integer. Converting it, a
  // larger rate or infinity would be undefined, so those are clamped.
  if (rate >= 9223372036854775807.0) {
    n = std::numeric_limits<std::int64_t>::max();
  } else {
    n = static_cast<std::int64_t>(rate);
  }
  if (n < 1024) return fmt::format("{} B/s", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024.0;
  std::size_t unit = 0;
  // Rates are cut to whole bytes first, so 0.5 shows as "0 B/s" and 1536 as "1.5 KB/s". The unit
  // limit keeps the index inside kUnits, and larger values simply grow in TB.
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}/s", v, kUnits[unit]);
}

// StampedFile takes this stamp before it reads, so a file replaced in between shows a different
// stamp at the next read and is parsed again.
std::optional<FileStamp> file_stamp(const std::filesystem::path& file) {
  const auto st = platform::file_status(file);
  if (!st) return std::nullopt;
  return FileStamp{st->dev, st->ino, static_cast<std::int64_t>(st->size), st->mtime_ns};
}

// An absent result makes StampedFile try again at the next read even when the stamp has not
// changed.
std::optional<std::string> read_whole(const std::filesystem::path& file) {
  auto bytes = util::read_file(file);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace zyv::desktop
