/*
 * Turns the steps of a download or install job into one progress record and mirrors it to
 * install_progress.json. The setters edit the record through the host, get copies of record and
 * store back, and pass these to write_install_progress, which throttles and serialises the writes.
 * Byte updates first go through the shared speed meter and the batch estimate. Reading reverses
 * this, with a check of the file's age. Apart from that, a loop samples the running job and logs
 * pulse events.
 */
#include "download/progress.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "download/batch.h"
#include "download/context.h"
#include "log/crash.h"
#include "log/event_log.h"
#include "service_protocol/service_json.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/volumes.h"

namespace zyv::download {

using records::InstallProgress;

namespace {

// The edit runs under the host's state lock, the file write after it on the returned copies, so a
// slow disk does not hold up the state.
void apply(ProgressHost& host, const std::function<void(InstallProgress&)>& edit,
           bool clear_outcome = false) {
  auto [record, store] = host.edit_progress(edit, clear_outcome);
  write_install_progress(host.downloads(), store, record);
}

bool is_final(std::string_view stage) {
  return stage == records::kStageDone || stage == records::kStageFailed;
}

// A non-negative integer member, clamped to the type's range; `def` otherwise.
template <class T>
T uint_member(const Json& v, const char* key, T def) {
  // Out-of-range values are clamped, not wrapped: for a 32-bit T, 5000000000 gives 4294967295. A
  // negative number, a fraction, a string or null gives `def`.
  auto it = v.find(key);
  if (it == v.end()) return def;
  if (it->is_number_unsigned()) {
    auto x = it->get<std::uint64_t>();
    return x > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(x);
  }
  if (it->is_number_integer()) {
    auto x = it->get<std::int64_t>();
    if (x < 0) return def;
    return static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max()
               ? std::numeric_limits<T>::max()
               : static_cast<T>(x);
  }
  return def;
}

template <class T>
std::optional<T> opt_uint_member(const Json& v, const char* key) {
  auto it = v.find(key);
  // The type is checked first, so that the 0 passed below as default never stands in for a bad
  // value: -1 or null is absent, 0 is a real zero.
  if (it == v.end() ||
      !(it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))) {
    return std::nullopt;
  }
  return uint_member<T>(v, key, 0);
}

}  // namespace

void progress_begin(ProgressHost& host, std::string_view label) {
  apply(
      host,
      [&](InstallProgress& p) {
        p = InstallProgress{};
        p.label = std::string(label);
        p.stage = std::string(records::kStageDownloading);
      },
      true);
}

void progress_label_manual(ProgressHost& host, std::string_view name) {
  apply(host, [&](InstallProgress& p) { p.label = fmt::format("{} · 含手动模型", name); });
}

void progress_file_start(ProgressHost& host, std::string_view name, std::string_view item,
                         std::uint32_t count, std::uint32_t index) {
  apply(host, [&](InstallProgress& p) {
    p.stage = std::string(records::kStageDownloading);
    p.label = fmt::format("{} · {}", name, item);
    p.total_files = count;
    // `index` counts from 0 and so equals the files already finished: 2 of 5 means the third is
    // starting.
    p.done_files = index;
  });
}

void progress_file_done(ProgressHost& host, std::uint32_t index) {
  apply(host, [&](InstallProgress& p) {
    p.done_files = index + 1;
    // Without this the next file would start out with the bytes and size of the finished one.
    p.received = 0;
    p.total.reset();
  });
}

void progress_stage_verifying(ProgressHost& host, std::string_view name) {
  apply(host, [&](InstallProgress& p) {
    p.stage = std::string(records::kStageVerifying);
    p.label = fmt::format("{} · 校验确认", name);
  });
}

void progress_stage_extracting(ProgressHost& host) {
  apply(host, [](InstallProgress& p) { p.stage = std::string(records::kStageExtracting); });
}

void progress_stage_installing(ProgressHost& host) {
  apply(host, [](InstallProgress& p) { p.stage = std::string(records::kStageInstalling); });
}

void progress_update(ProgressHost& host, std::string_view label, std::uint64_t received,
                     bool has_total, std::uint64_t total, std::uint64_t file_count,
                     std::uint32_t attempt) {
  const std::int64_t now = host.downloads().steady_ms();
  double speed = 0.0;
  {
    detail::SpeedMeter& fs = host.downloads().file_speed;
    std::lock_guard lk(fs.mu);
    // Fewer bytes than last time mean another file or a restart. The meter begins again, which
    // also keeps the unsigned subtraction below from wrapping; this call then takes no sample and
    // the old speed stands.
    if (received < fs.last_bytes || !fs.last_ms) {
      fs.last_bytes = 0;
      fs.last_ms = now;
    }
    const double elapsed =
        static_cast<double>(std::max<std::int64_t>(now - *fs.last_ms, 0)) / 1000.0;
    // Shorter spans are left to add up, since neither time nor bytes move on. After that a new
    // sample weighs 35%: 1,000,000 bytes in 0.5 s are 2,000,000 B/s, which lifts a speed of
    // 1,000,000 to 1,350,000.
    if (elapsed >= 0.25) {
      const double instant = static_cast<double>(received - fs.last_bytes) / elapsed;
      fs.speed = fs.speed > 1.0 ? 0.35 * instant + 0.65 * fs.speed : instant;
      fs.last_ms = now;
      fs.last_bytes = received;
    }
    speed = std::max(fs.speed, 0.0);
  }
  std::optional<std::uint32_t> file_eta;
  // `total > received` keeps the subtraction from wrapping, and very low speeds give no estimate.
  // 10,000,000 bytes left at 3,000,000 B/s round up to 4 s.
  if (speed > 1024.0 && has_total && total > received) {
    file_eta = clamp_eta(std::ceil(static_cast<double>(total - received) / speed));
  }
  std::optional<BatchReport> batch = batch_step(host, now, received);

  apply(host, [&](InstallProgress& p) {
    p.label = std::string(label);
    p.stage = std::string(records::kStageDownloading);
    if (batch) {
      p.received = batch->received;
      p.total = batch->total;
      p.speed_bps = batch->speed > 0.0 ? batch->speed : speed;
      // The file's own estimate stands in when the batch has none; with neither, the earlier value
      // stays in the record.
      if (batch->eta) {
        p.eta_seconds = batch->eta;
      } else if (file_eta) {
        p.eta_seconds = file_eta;
      }
    } else {
      p.received = received;
      p.total = has_total ? std::optional<std::uint64_t>(total) : std::nullopt;
      p.speed_bps = speed;
      if (file_eta) p.eta_seconds = file_eta;
    }
    const auto fc = static_cast<std::uint32_t>(std::min<std::uint64_t>(file_count, UINT32_MAX));
    // The count only grows here, so a caller that knows of fewer files cannot lower what
    // progress_file_start has set.
    p.total_files = std::max(p.total_files, fc);
    records::DownloadFileProgress f;
    f.name = std::string(label);
    f.label = std::string(label);
    f.received = received;
    if (has_total) f.total = total;
    f.attempt = attempt;
    f.speed_bps = speed;
    p.files = {std::move(f)};
  });
}

void progress_keep_fresh(ProgressHost& host) {
  DownloadContext& ctx = host.downloads();
  const std::int64_t last = ctx.writes.last_ms.load();
  // Nothing written yet: no file to keep fresh.
  if (last == detail::ProgressWrites::kNever) return;
  if (ctx.steady_ms() - last < ctx.progress.keep_fresh.count()) return;
  // An empty edit: the record keeps its values and the file gets a new "at". The write still
  // passes the throttle and the mutex, so it drops out when a byte update gets there first.
  apply(host, [](InstallProgress&) {});
}

Json progress_json(const InstallProgress& r, std::int64_t at_seconds) {
  // Members are added in sorted order, so that both orders write the same bytes.
  Json o = Json::object();
  o["at"] = at_seconds;
  o["done_files"] = r.done_files;
  o["eta_seconds"] = r.eta_seconds ? Json(*r.eta_seconds) : Json(nullptr);
  o["failed_files"] = r.failed_files;
  o["label"] = r.label;
  o["received"] = r.received;
  o["retries"] = r.retries;
  // JSON has no NaN or infinity; progress_from_json skips the null and keeps the record's default
  // speed.
  o["speed_bps"] = std::isfinite(r.speed_bps) ? Json(r.speed_bps) : Json(nullptr);
  o["stage"] = r.stage;
  o["total"] = r.total ? Json(*r.total) : Json(nullptr);
  o["total_files"] = r.total_files;
  return o;
}

void write_install_progress(DownloadContext& ctx, const store::Store& store,
                            const InstallProgress& record) {
  const bool final_state = is_final(record.stage);
  const std::int64_t throttle = ctx.progress.write_throttle.count();
  // Tested twice: before the lock to leave early, and under it because another writer may have
  // finished in between. With 400 ms, a write at 10,000 holds others back until 10,400; final
  // stages pass.
  auto too_soon = [&](std::int64_t now) {
    return !final_state && std::max<std::int64_t>(now - ctx.writes.last_ms.load(), 0) < throttle;
  };
  if (too_soon(ctx.steady_ms())) return;
  std::unique_lock lk(ctx.writes.mu, std::defer_lock);
  if (final_state) {
    // The last state must not be dropped like the others, as no later write of this job would
    // replace the stale one.
    lk.lock();
  } else if (!lk.try_lock()) {
    return;  // another write is under way: this state is already stale
  }
  const std::int64_t now = ctx.steady_ms();
  if (too_soon(now)) return;
  // Set before the write, so a failed one also uses up its interval instead of being tried again
  // at once.
  ctx.writes.last_ms.store(now);
  // "at" is wall-clock time: other processes compare it with their own clock.
  const std::string bytes =
      util::dump_compact(progress_json(record, util::unix_now()), store.json_order);
  // The window's install jobs and the service's cycles both write the file: each write is the
  // whole record of the writer's job, taken under the file's lock like every shared file.
  auto written = util::change_shared_file(
      store.state_dir / "install_progress.json",
      [&](const std::optional<std::string>&) { return util::FileChange::replace(bytes); });
  if (!written) {
    log::soft_fail("download", "写 install_progress.json（写不进去，界面的进度就会停在上一轮）",
                   written);
  }
  // Released first, so that a callback which reports progress itself does not meet a mutex its own
  // thread holds.
  lk.unlock();
  if (ctx.after_progress_write) ctx.after_progress_write();
}

std::optional<InstallProgress> progress_from_json(const Json& v, std::int64_t now_s,
                                                  std::chrono::seconds stale_after) {
  if (!v.is_object()) return std::nullopt;
  auto at_it = v.find("at");
  if (at_it == v.end()) return std::nullopt;
  std::int64_t at = 0;
  if (at_it->is_number_unsigned()) {
    auto u = at_it->get<std::uint64_t>();
    at = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  } else if (at_it->is_number_integer()) {
    at = at_it->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (at <= 0) return std::nullopt;
  // An "at" in the future counts as age 0, and a `now_s` of 0 or less turns the check off. With
  // 300 s, "at" 1000 is accepted at 1300 and refused at 1301.
  if (now_s > 0 && std::max<std::int64_t>(now_s - at, 0) > stale_after.count()) return std::nullopt;
  InstallProgress p;
  auto str = [&](const char* k) {
    auto it = v.find(k);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  p.label = str("label");
  p.stage = str("stage");
  p.received = uint_member<std::uint64_t>(v, "received", 0);
  p.total_files = uint_member<std::uint32_t>(v, "total_files", 0);
  p.done_files = uint_member<std::uint32_t>(v, "done_files", 0);
  p.failed_files = uint_member<std::uint32_t>(v, "failed_files", 0);
  p.retries = uint_member<std::uint32_t>(v, "retries", 0);
  p.total = opt_uint_member<std::uint64_t>(v, "total");
  p.eta_seconds = opt_uint_member<std::uint32_t>(v, "eta_seconds");
  if (auto it = v.find("speed_bps"); it != v.end() && it->is_number())
    p.speed_bps = it->get<double>();
  return p;
}

std::optional<InstallProgress> read_install_progress(const store::Store& store,
                                                     std::chrono::seconds stale_after) {
  auto bytes = util::read_file(store.state_dir / "install_progress.json");
  if (!bytes) return std::nullopt;
  auto v = util::parse_json_strict(*bytes);
  if (!v) return std::nullopt;
  const auto now_s = util::unix_now();
  return progress_from_json(*v, static_cast<std::int64_t>(now_s), stale_after);
}

Json pulse_fields(const InstallProgress& p, const std::filesystem::path& root) {
  Json f = Json::object();
  f["stage"] = p.stage;
  f["label"] = p.label;
  f["done_bytes"] = p.received;
  f["total_bytes"] = p.total ? Json(*p.total) : Json(nullptr);
  f["files"] = fmt::format("{}/{}", p.done_files, p.total_files);
  f["failed_files"] = p.failed_files;
  // Units of 1024 bytes here, but free_gb below counts in 1e9 bytes.
  f["kbps"] = p.speed_bps / 1024.0;
  f["eta_sec"] = p.eta_seconds ? Json(*p.eta_seconds) : Json(nullptr);
  f["retries"] = p.retries;
  f["free_gb"] = static_cast<double>(platform::disk_free_bytes(root)) / 1e9;
  f["service_version"] = service::read_deployed_service_version();
  return f;
}

void install_pulse_loop(const std::filesystem::path& root, ProgressHost& host) {
  for (;;) {
    // Sleeping first means a job shorter than the interval logs no pulse, and the loop returns up
    // to one interval late: at 10 s steps, a job that ends after 12 s is noticed at about 20 s.
    std::this_thread::sleep_for(host.downloads().progress.pulse_interval);
    auto [installing, progress] = host.job_snapshot();
    if (!installing) return;
    const log::EventLogPtr& ev = host.events();
    if (!ev || !progress) continue;
    ev->event("install", "pulse", pulse_fields(*progress, root), "debug");
  }
}

}  // namespace zyv::download
