#include "download/engine.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "catalogue/dist.h"
#include "catalogue/fetch.h"
#include "catalogue/host_speed.h"
#include "download/appender.h"
#include "download/context.h"
#include "download/segmented.h"
#include "log/event_log.h"
#include "net/http.h"
#include "util/files.h"
#include "util/saturating.h"
#include "zyv/platform/env.h"
#include "zyv/platform/file_io.h"
#include "zyv/platform/folder_content.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/random.h"
#include "zyv/platform/text.h"

namespace zyv::download {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::uint32_t random_u32() {
  thread_local std::mt19937 gen([] {
    std::uint32_t seed = 0;
    platform::secure_random(&seed, sizeof seed);
    return seed;
  }());
  return gen();
}

std::uint64_t length_or_zero(const fs::path& p) { return platform::file_length(p).value_or(0); }

// A pause between attempts that a stop cuts short.
void pause_unless_stopped(const DownloadContext& ctx, std::chrono::milliseconds pause) {
  const auto until = Clock::now() + pause;
  for (auto now = Clock::now(); now < until && !ctx.stopping(); now = Clock::now())
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Step 1: keep a destination that already matches; delete one that does not. Without a size
// or digest to check, whatever is there counts as the file.
bool keep_existing(const fs::path& dest, std::string_view sha256,
                   std::optional<std::uint64_t> size) {
  std::error_code ec;
  if (!fs::exists(dest, ec)) return false;
  if (sha256.empty() && !size) return true;
  if (catalogue::local_file_matches(dest, size.has_value(), size.value_or(0), sha256)) return true;
  remove_quietly(dest);
  return false;
}

// The cap of the request host: the first table entry whose host text ends the request's.
std::uint64_t cap_bytes_per_sec(const std::string& request_url, const EngineConfig& cfg) {
  std::string host = catalogue::url_host_text(request_url);
  if (request_url.find("://") == std::string::npos) return 0;
  for (const auto& [h, kbps] : catalogue::host_speed_caps()) {
    if (host.ends_with(h)) return std::max(kbps, cfg.min_kbps) * 1024;
  }
  return 0;
}

Outcome single_stream(ProgressHost& host, const net::Client& client, const EngineConfig& cfg,
                      const std::string& source, const fs::path& part, const std::string& label,
                      std::optional<std::uint64_t> size, std::uint64_t file_count,
                      std::uint32_t attempt) {
  const std::uint64_t have = length_or_zero(part);
  bool already_complete = false;
  net::Request req;
  req.url = catalogue::request_url(source);
  req.headers = download_headers(true);
  req.total_timeout_ms = static_cast<long>(cfg.stream_timeout.count());
  req.low_speed_bytes = 1;
  req.low_speed_seconds = static_cast<long>(cfg.stall_limit.count());
  req.ca_file = cfg.ca_file;
  req.on_progress = keep_fresh(host);
  if (have > 0) req.range_from = have;

  std::optional<AttemptFailure> failure;
  platform::DataFile file;
  BufferedAppender appender(cfg.worker_write_buffer);
  std::uint64_t held = 0;
  std::optional<std::uint64_t> total;
  // The most the part may hold: the smallest of the declared size and what the answer
  // announces. A source that sends more does not serve the declared file: the transfer is cut
  // before the surplus is written, and what it sent is not kept (as after a failed check). One
  // that announces a larger file is refused before its body.
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> announced;
  bool overran = false;
  auto passes_limit = [&](std::uint64_t more) {
    if (!limit || (held <= *limit && more <= *limit - held)) return false;
    const std::uint64_t seen = std::max(util::saturating_add(held, more), announced.value_or(0));
    failure = AttemptFailure{size_mismatch_text(size.value_or(*limit), seen), false};
    overran = true;
    return true;
  };
  std::uint64_t cap = 0;
  std::uint64_t counted = 0;
  bool body_started = false;
  Clock::time_point body_start, last_report;

  req.on_headers = [&](long status, const net::Headers& headers) {
    if (status == 416 && have > 0) {
      // The resume point is at or past the end: a part that already holds the whole file (the
      // process ended before the rename) goes on to the checks; one longer than the file
      // starts again from 0. Neither means the source is gone.
      auto whole = content_range_total(headers);
      if ((whole && *whole == have) || (!whole && size && *size == have)) {
        already_complete = true;
        return false;
      }
      auto emptied = platform::DataFile::open(part, platform::DataFile::Mode::kTruncate);
      failure = AttemptFailure{emptied ? std::string("HTTP 416") : emptied.error().full(), false};
      return false;
    }
    if (dead_status(status)) {
      failure = AttemptFailure{fmt::format("HTTP {}", status), true};
      return false;
    }
    bool append = false;
    if (status == 206) {
      // A range that starts elsewhere than asked is treated like a 200: the part restarts.
      auto start = content_range_start(headers);
      if (start && *start == have && have > 0) {
        append = true;
      } else if (!start || *start != 0) {
        auto emptied = platform::DataFile::open(part, platform::DataFile::Mode::kTruncate);
        failure = AttemptFailure{
            emptied ? fmt::format("HTTP 206 的 Content-Range 起点与请求不符（请求 {}）", have)
                    : emptied.error().full(),
            false};
        return false;
      }
    } else if (status != 200) {
      failure = AttemptFailure{fmt::format("HTTP {}", status), false};
      return false;
    }
    const std::uint64_t base = append ? have : 0;
    if (auto length = net::content_length(headers)) total = util::saturating_add(*length, base);
    announced = total;
    if (auto whole = status == 206 ? content_range_total(headers) : std::nullopt) announced = whole;
    if (size && announced && *announced > *size) {
      failure = AttemptFailure{size_mismatch_text(*size, *announced), false};
      return false;
    }
    for (const auto& bound : {size, total, announced}) {
      if (bound) limit = std::min(*bound, limit.value_or(*bound));
    }
    held = base;
    if (passes_limit(0)) return false;  // a part already longer than the file
    auto opened = platform::DataFile::open(
        part, append ? platform::DataFile::Mode::kAppend : platform::DataFile::Mode::kTruncate);
    if (!opened) {
      failure = AttemptFailure{opened.error().full(), false};
      return false;
    }
    file = std::move(*opened);
    appender.reset(&file);
    cap = cap_bytes_per_sec(req.url, cfg);
    body_started = true;
    body_start = last_report = Clock::now();
    return true;
  };
  req.on_data = [&](const char* p, std::size_t n) {
    if (passes_limit(n)) return false;
    if (!appender.add(p, n)) {
      failure = AttemptFailure{appender.error()->full(), false};
      return false;
    }
    held += n;
    if (cap > 0) {
      counted += n;
      auto due = body_start + std::chrono::microseconds(static_cast<std::int64_t>(
                                  static_cast<double>(counted) * 1e6 / static_cast<double>(cap)));
      std::this_thread::sleep_until(due);
    }
    auto now = Clock::now();
    if (now - last_report >= cfg.stream_progress_interval) {
      last_report = now;
      progress_update(host, label, held, total.has_value(), total.value_or(0), file_count, attempt);
    }
    return true;
  };

  auto resp = client.perform(req);
  // What was received reaches the part file whatever ended the transfer: a resume starts
  // from its length.
  if (!appender.flush() && !failure) failure = AttemptFailure{appender.error()->full(), false};
  file.close();
  if (overran) remove_quietly(part);
  if (host.downloads().stopping()) return std::unexpected(stopped_failure());
  if (already_complete) {
    progress_update(host, label, have, true, have, file_count, attempt);
    return {};
  }
  if (failure) return std::unexpected(*failure);
  if (!resp) {
    if (body_started)
      return std::unexpected(
          AttemptFailure{fmt::format("读流中断 @{}B: {}", held, resp.error().full()), false});
    return std::unexpected(AttemptFailure{resp.error().full(), false});
  }
  if (!body_started) {
    // An answer without a body never reached on_headers' checks.
    return std::unexpected(
        AttemptFailure{fmt::format("HTTP {}", resp->status), dead_status(resp->status)});
  }
  progress_update(host, label, held, total.has_value(), total.value_or(0), file_count, attempt);
  return {};
}

void log_attempt(const log::EventLogPtr& ev, const std::string& label, std::uint64_t file_index,
                 std::uint64_t file_count, std::uint32_t attempt, bool segmented,
                 const std::string& src, Clock::time_point start, const AttemptFailure* failure,
                 const fs::path& part, const fs::path& dest) {
  if (!ev) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  Json f = Json::object();
  f["label"] = label;
  f["attempt"] = attempt;
  f["kind"] = segmented ? "分段" : "单连接";
  f["src"] = src;
  f["ms"] = ms;
  if (failure) {
    f["ok"] = false;
    f["dead"] = failure->source_dead;
    f["why"] = failure->why;
    f["part_bytes"] = length_or_zero(part);
  } else {
    const std::uint64_t bytes = length_or_zero(dest);
    const double secs = std::max(static_cast<double>(ms) / 1000.0, 0.001);
    f["ok"] = true;
    f["file"] = fmt::format("{}/{}", file_index + 1, file_count);
    f["bytes"] = bytes;
    f["kbps"] = static_cast<double>(bytes) / 1024.0 / secs;
  }
  ev->event("download", "attempt", f, "debug");
}

void log_give_up(const log::EventLogPtr& ev, const std::string& text) {
  if (ev) ev->error("download_fail", text);
}

}  // namespace

std::shared_ptr<std::mutex> detail::DestLocks::get(const fs::path& dest) {
  std::lock_guard lk(mu_);
  std::string key = fs::absolute(dest).lexically_normal().string();
  auto& weak = locks_[key];
  auto m = weak.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    weak = m;
  }
  // Drop entries nobody holds any more.
  for (auto it = locks_.begin(); it != locks_.end();) {
    it = it->second.expired() ? locks_.erase(it) : std::next(it);
  }
  return m;
}

fs::path part_path_for(const fs::path& dest) {
  fs::path p = dest;
  p += ".part";
  return p;
}

std::chrono::milliseconds short_pause(const EngineConfig& cfg) {
  const std::uint32_t jitter =
      cfg.short_pause_jitter_ms ? random_u32() % cfg.short_pause_jitter_ms : 0;
  return cfg.short_pause + std::chrono::milliseconds(jitter);
}

AttemptFailure stopped_failure() { return AttemptFailure{std::string(kStoppedText), false}; }

std::chrono::milliseconds retry_pause(const EngineConfig& cfg, std::uint32_t attempt) {
  if (attempt < 8) return short_pause(cfg);
  const std::uint32_t shift = std::min<std::uint32_t>(attempt - 8, 16);
  return std::min(cfg.long_pause_unit * (1u << shift), cfg.long_pause_cap);
}

namespace {

// 2. The destination's folder.
Result<void> make_dest_folder(const fs::path& dest) {
  if (!dest.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return fail(fmt::format("创建目录失败: {}", dest.parent_path().string()), {ec.message()});
  return {};
}

// 3. Sources: trimmed, non-empty, distinct, in the caller's order.
std::vector<std::string> distinct_sources(const std::string& url,
                                          const std::vector<std::string>& mirrors) {
  std::vector<std::string> sources;
  auto add_source = [&](std::string_view s) {
    std::string t = platform::trim_unicode(s);
    if (t.empty()) return;
    for (const auto& e : sources) {
      if (e == t) return;
    }
    sources.push_back(std::move(t));
  };
  add_source(url);
  for (const auto& m : mirrors) add_source(m);
  return sources;
}

std::string joined(const std::vector<std::string>& sources) {
  std::string out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) out += " | ";
    out += sources[i];
  }
  return out;
}

// 4. One client for the call, shared by the segment workers.
net::ClientOptions client_options(const EngineConfig& cfg) {
  net::ClientOptions copt;
  copt.connect_timeout_ms = static_cast<long>(cfg.connect_timeout.count());
  copt.default_timeout_ms = static_cast<long>(cfg.request_timeout.count());
  copt.tcp_keepalive_s = cfg.tcp_keepalive_s;
  copt.max_cached_connections = cfg.idle_connections;
  copt.buffer_size = cfg.worker_buffer;
  return copt;
}

bool use_segments(const DownloadContext& ctx, const EngineConfig& cfg,
                  std::optional<std::uint64_t> size, std::uint64_t file_count) {
  const bool switch_on = ctx.force_segmented.load() ||
                         platform::env_trimmed("ZYV_SEG") == std::optional<std::string>("1");
  return size && ((switch_on && *size >= cfg.segment_threshold_forced) ||
                  (*size >= cfg.segment_threshold_alone && file_count < 2));
}

// 8. Check: the finished part against the listed size and digest. The value is the reason
// when it does not match.
Result<std::optional<std::string>> part_mismatch(const fs::path& part,
                                                 std::optional<std::uint64_t> size,
                                                 std::string_view sha256) {
  if (size) {
    auto len = platform::file_length(part);
    if (!len || *len != *size) {
      return size_mismatch_text(*size, len ? fmt::format("{}", *len) : std::string("未知"));
    }
  }
  if (!sha256.empty()) {
    auto got = util::file_sha256_hex(part);
    if (!got) return fail(got.error());
    if (!platform::eq_ignore_ascii_case(*got, sha256)) {
      return fmt::format("sha256 校验不一致（期望 {}，实际 {}）", sha256, *got);
    }
  }
  return std::optional<std::string>{};
}

// 8. Place: renamed over an older file in one step and the folder synced, so the finished
// file survives a crash and a reader never finds the name missing; only a folder in the way
// (which rename cannot replace) is removed first.
Result<void> place_part(const fs::path& part, const fs::path& dest) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(dest, ec))) remove_quietly(dest);
  if (auto placed = platform::replace_file(part, dest); !placed)
    return fail(fmt::format("移动下载文件失败: {}", dest.string()), placed.error().causes);
  return {};
}

// 9. A failed attempt shows in the progress as a retry or a change of source.
void report_failed_attempt(ProgressHost& host, DownloadContext& ctx, const std::string& label,
                           std::uint32_t attempt, const AttemptFailure& f) {
  auto [record, store] = host.edit_progress([&](records::InstallProgress& p) {
    p.stage = std::string(records::kStageDownloading);
    if (p.retries < 2147483647u) ++p.retries;
    p.label = f.source_dead ? fmt::format("{} · 换源（{}）", label, f.why)
                            : fmt::format("{} · 重试 #{}（{}）", label, attempt, f.why);
  });
  write_install_progress(ctx, store, record);
}

}  // namespace

Result<void> download_file(ProgressHost& host, const DownloadRequest& request) {
  DownloadContext& ctx = host.downloads();
  const EngineConfig& cfg = request.config ? *request.config : ctx.config;
  const fs::path& dest = request.dest;
  const std::string_view sha256 = request.sha256;
  const std::optional<std::uint64_t> size = request.size;
  const std::string& label = request.label;
  const std::uint64_t file_index = request.file_index;
  const std::uint64_t file_count = request.file_count;
  // No file system here holds such a file; a size past the signed range would wrap the range
  // requests and the progress sums.
  if (size && *size > catalogue::kMaxDeclaredSize)
    return fail(catalogue::size_out_of_range(fmt::format("{}", *size)));
  auto dest_lock = ctx.dest_locks.get(dest);
  std::lock_guard dest_guard(*dest_lock);

  // 1. A destination that already matches is kept.
  if (keep_existing(dest, sha256, size)) return {};

  // 2. Folder and work file.
  if (auto made = make_dest_folder(dest); !made) return made;
  const fs::path part = part_path_for(dest);

  // 3. Sources.
  const std::vector<std::string> sources = distinct_sources(request.url, request.mirrors);
  if (sources.empty()) return fail("条目没有可下载的地址");

  // 4. Client.
  net::Client client(client_options(cfg));

  // 5. Attempts.
  std::uint32_t attempt = 0;
  std::uint64_t rotation = 0;
  std::vector<bool> dead(sources.size(), false);
  std::string last_failure;

  for (;;) {
    // A stop ends the call where it is: no new attempt, no failure recorded in the progress.
    if (ctx.stopping()) return fail(std::string(kStoppedText));
    if (std::all_of(dead.begin(), dead.end(), [](bool d) { return d; })) {
      std::string text =
          fmt::format("所有下载源都不可用（{}）：{}",
                      last_failure.empty() ? "HTTP 错误" : last_failure, joined(sources));
      log_give_up(host.events(), text);
      return fail(text);
    }
    if (attempt >= cfg.attempt_limit) {
      std::string text = fmt::format("连续失败 {} 次，已暂停：{}（源 {}）", cfg.attempt_limit,
                                     last_failure.empty() ? "未知原因" : last_failure,
                                     sources[rotation % sources.size()]);
      log_give_up(host.events(), text);
      return fail(text);
    }
    std::size_t index = rotation % sources.size();
    ++rotation;
    while (dead[index]) {
      index = rotation % sources.size();
      ++rotation;
    }
    ++attempt;
    const auto started = Clock::now();
    const std::string& source = sources[index];
    const bool segmented = use_segments(ctx, cfg, size, file_count);

    Outcome outcome = segmented ? download_segmented(host, client, cfg, source, part, label, *size,
                                                     file_index, file_count, attempt)
                                : single_stream(host, client, cfg, source, part, label, size,
                                                file_count, attempt);

    if (outcome) {
      // 8. Check and place.
      auto mismatch = part_mismatch(part, size, sha256);
      if (!mismatch) return std::unexpected(mismatch.error());
      if (*mismatch) {
        remove_quietly(part);
        last_failure = **mismatch;
        pause_unless_stopped(ctx, short_pause(cfg));
        continue;
      }
      if (auto placed = place_part(part, dest); !placed) return placed;
      log_attempt(host.events(), label, file_index, file_count, attempt, segmented, source, started,
                  nullptr, part, dest);
      return {};
    }

    // 9. A failed attempt.
    const AttemptFailure& f = outcome.error();
    log_attempt(host.events(), label, file_index, file_count, attempt, segmented, source, started,
                &f, part, dest);
    if (ctx.stopping()) continue;
    if (f.source_dead) {
      dead[index] = true;
      last_failure = fmt::format("{} 号源：{}", index, f.why);
    } else {
      last_failure = f.why;
    }
    report_failed_attempt(host, ctx, label, attempt, f);
    pause_unless_stopped(ctx, retry_pause(cfg, attempt));
  }
}

namespace {

// Enough to find a file in any package's folder; a tree of more is taken as holding nothing
// rather than walked to its end.
constexpr std::size_t kContentLookLimit = 5000;

}  // namespace

bool dir_has_content(const fs::path& folder) {
  return platform::folder_has_content(folder, kContentLookLimit);
}

bool dir_has_content(const platform::UniqueFd& base, const fs::path& rel) {
  return platform::folder_has_content(base, rel, kContentLookLimit);
}

}  // namespace zyv::download
