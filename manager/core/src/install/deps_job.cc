/*
 * Runs one dependency install in the background. start_deps_job claims the job flag and detaches a
 * thread; run_deps_job turns what install_deps returns or throws into the outcome, clears the flag
 * and then calls the end hook. install_deps works from copies of the settings and catalogue taken
 * at its start, then downloads, places, verifies and records one unit after another. It stops at
 * the first failure, and units recorded by then stay recorded, so a later run can skip them.
 */
#include "install/deps_job.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "catalogue/dist.h"
#include "download/progress.h"
#include "install/deps.h"
#include "install/entry_install.h"
#include "install/install_item.h"
#include "install/place.h"
#include "util/saturating.h"

namespace zyv::install {

namespace {

constexpr const char* kRunLabel = "运行环境";

}  // namespace

InstallOutcome install_deps(InstallContext& ctx) {
  download::ProgressHost& host = ctx;
  // Copies, so no lock is held during the downloads. The store here doesn't see what ctx.record
  // writes later, and catalogue refers into catalogue_opt.
  auto [store, catalogue_opt] = host.store_and_catalogue();
  if (!catalogue_opt) return log_install_fail(ctx.events(), "清单为空");
  const catalogue::Catalogue& catalogue = *catalogue_opt;

  download::progress_begin(host, kRunLabel);
  prune_staging(store.group_root);
  prune_dead_runs(store);
  try {
    // Detached: the pulse holds its copy of the context and ends once the job is over.
    std::thread([pulse = ctx, root = store.root]() mutable {
      // root is a copy as well, because store is local to install_deps and this thread can outlive
      // it.
      download::install_pulse_loop(root, pulse);
    }).detach();
  } catch (const std::system_error&) {
    // The run needs no pulse; it only goes without the periodic log line.
  }

  // Refused before any download starts; the message names just the first such dependency.
  if (auto missing = deps_without_payload(catalogue); !missing.empty()) {
    return log_install_fail(ctx.events(), fmt::format("依赖 {} 没有 url/files", missing.front()));
  }
  // No wanted names are passed, so only known dependencies become units.
  const std::vector<InstallUnit> units = pending_deps(store, catalogue, {}, ctx.config().deps);
  const auto n = static_cast<std::uint32_t>(units.size());
  std::uint64_t bytes = 0;
  // A sum too large for 64 bits sticks at the maximum instead of wrapping; the figure is only
  // logged.
  for (const auto& u : units)
    bytes = util::saturating_add(bytes, catalogue::entry_total_size(u.entry));
  if (const auto& event_log = ctx.events()) {
    Json report = Json::array();
    for (auto& r : deps_status_report(store, catalogue)) report.push_back(std::move(r));
    event_log->event(
        "install", "deps_begin",
        {{"units", n}, {"bytes", bytes}, {"root", store.root.string()}, {"deps", report}});
  }

  if (n == 0) {
    set_progress(host, [](InstallProgress& p) {
      p.stage = std::string(kStageDone);
      p.label = "运行环境 · 已装齐";
    });
    return InstallOutcome::success();
  }

  for (std::uint32_t i = 0; i < n; ++i) {
    const InstallUnit& unit = units[i];
    const std::string label = fmt::format("运行环境 · {}", unit.label);
    set_progress(host, [&](InstallProgress& p) {
      p.stage = std::string(kStageDownloading);
      p.label = label;
      p.total_files = n;
      // Units finished so far: the second of three starts as 1 of 3.
      p.done_files = i;
    });
    auto landed = install_dist_entry(host, ctx.config().file_set, store, unit, label, "deps", i);
    if (!landed) return log_install_fail(ctx.events(), landed.error().full());
    set_progress(host, [](InstallProgress& p) { p.stage = std::string(kStageInstalling); });
    if (auto bad = place_model_files(store, unit, *landed)) {
      // The unpacked package is of no use to a later run.
      std::error_code ec;
      // The error code overload keeps a failed cleanup from throwing and hiding the placement
      // error.
      std::filesystem::remove_all(*landed, ec);
      return log_install_fail(ctx.events(), *bad);
    }
    // Checked before recording, so a dependency isn't marked installed while its files are
    // missing.
    if (verify_installed_files(store.root, unit.entry, unit.id, "dep")) {
      return log_install_fail(ctx.events(), fmt::format("{} 落位后目录是空的", unit.id));
    }
    // Goes to the caller's live settings under the lock, not to the local copy. A failed save ends
    // the job although the files are in place.
    const bool saved = ctx.record(
        [&](store::Store& recorded) {
          recorded.record_dep_installed(unit.id, unit.version, catalogue::entry_sha256(unit.entry));
        },
        fmt::format("dep:{}@{}", unit.id, unit.version));
    if (!saved) {
      return log_install_fail(ctx.events(), fmt::format("{} 已落位，但已装记录没写进配置（{}）",
                                                        unit.id, store.config_path.string()));
    }
    if (const auto& event_log = ctx.events()) {
      event_log->event(
          "install", "dep_done",
          {{"name", unit.id}, {"version", unit.version}, {"idx", i + 1}, {"total", n}});
    }
    set_progress(host, [&](InstallProgress& p) {
      p.done_files = i + 1;
      // The byte counts belong to one unit; the next must not start with the old ones.
      p.received = 0;
      p.total.reset();
    });
  }

  // Reached only after all units are recorded; a failed run returns earlier and leaves the pack
  // cache alone.
  prune_pack_cache(store.downloads_dir);
  set_progress(host, [](InstallProgress& p) {
    p.stage = std::string(kStageDone);
    p.label = "运行环境 · 安装完成";
  });
  return InstallOutcome::success();
}

void run_deps_job(InstallContext& ctx, const JobEndHook& on_end) {
  InstallOutcome outcome;
  try {
    outcome = install_deps(ctx);
  } catch (const std::exception& e) {
    // The job flag must not stay set: the failure becomes the job's outcome.
    outcome = log_install_fail(ctx.events(), fmt::format("安装任务异常终止: {}", e.what()));
  } catch (...) {
    outcome = log_install_fail(ctx.events(), "安装任务异常终止");
  }
  ctx.with([&](JobRecord& s) { finish_job(s, std::move(outcome)); });
  // Called after the lock is released and the flag cleared, so the hook already finds the job
  // over.
  if (on_end) on_end("deps_end");
}

void deps_job_thread(InstallContext ctx, JobEndHook on_end) { run_deps_job(ctx, on_end); }

bool start_deps_job(InstallContext ctx, JobEndHook on_end) {
  if (!try_begin_job(ctx)) return false;
  // ctx is copied into the thread, not moved, because the catch block still needs it.
  try {
    // Detached: the job holds the context it reports into and clears the job flag when it
    // ends; callers poll its progress rather than wait.
    std::thread(deps_job_thread, ctx, std::move(on_end)).detach();
  } catch (const std::system_error&) {
    // Releases the flag taken above, or no later job could begin. The end hook isn't called on
    // this path.
    ctx.with([](JobRecord& s) { finish_job(s, InstallOutcome::failed("安装任务无法启动")); });
    return false;
  }
  return true;
}

}  // namespace zyv::install
