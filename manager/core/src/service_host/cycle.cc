#include "service_host/cycle.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "app/service_files.h"
#include "catalogue/dist.h"
#include "catalogue/fetch.h"
#include "catalogue/reading.h"
#include "download/batch.h"
#include "download/context.h"
#include "download/engine.h"
#include "install/deps.h"
#include "install/deps_job.h"
#include "install/entry_install.h"
#include "install/install_item.h"
#include "install/install_job.h"
#include "install/place.h"
#include "log/crash.h"
#include "log/event_log.h"
#include "selfupdate/manager_update.h"
#include "selfupdate/version_gate.h"
#include "service_host/activity.h"
#include "service_protocol/activity_record.h"
#include "store/volumes.h"
#include "util/files.h"
#include "util/json_io.h"
#include "util/saturating.h"
#include "util/version.h"
#include "zyv/platform/proc_table.h"
#include "zyv/platform/text.h"

namespace zyv::service {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStagedReady = "新版本 {} 已下好，点界面顶上的「用新版本」就换过去";

// The cycle's lines carry catalogue texts (ids, versions, program names, failure texts): a
// control character in one must not split its line or forge another.
void service_log(const store::Store& store, std::string_view line) {
  log::append_log_line(store.logs_dir, "service.log", platform::escape_controls(line));
}

// The downloads of a cycle keep the activity record as fresh as the progress file, and end on
// the cycle's stop.
void cycle_downloads(download::DownloadContext& downloads, const CycleServices& services,
                     const store::Store& store, const CycleStop& stop) {
  const CycleTimings& timings = services.timings;
  downloads.config = timings.engine;
  downloads.progress = timings.progress;
  downloads.after_progress_write = activity_refresher(store, timings.activity_refresh);
  downloads.stop = stop;
}

// The log of the settings the cycle's installs save and of the folders they prune: the data
// root's manager log, where the window's own installs write them too. Everything else the
// cycle does goes to the service's log (CycleServices::events).
log::EventLogPtr cycle_records(const store::Store& store) {
  return std::make_shared<const log::EventLog>(store.logs_dir, log::kManagerLogApp, store.device_id,
                                               store.json_order);
}

// What the manager's download of this cycle works with: a record of its own over a copy of the
// store, holding the catalogue.
selfupdate::ManagerUpdateContext cycle_manager_update(const CycleServices& services,
                                                      const store::Store& store,
                                                      const catalogue::Catalogue& catalogue,
                                                      const CycleStop& stop) {
  auto ctx = selfupdate::own_manager_update_context(store.clone(), catalogue, services.events,
                                                    services.timings.install.file_set,
                                                    cycle_records(store));
  cycle_downloads(ctx.downloads(), services, store, stop);
  return ctx;
}

// What an install of this cycle works with: a job record of its own over a copy of the store,
// holding the catalogue.
install::InstallContext cycle_install(const CycleServices& services, const store::Store& store,
                                      const catalogue::Catalogue& catalogue,
                                      const CycleStop& stop) {
  auto ctx = install::own_install_context(store.clone(), catalogue, services.events,
                                          services.timings.install, cycle_records(store));
  cycle_downloads(ctx.downloads(), services, store, stop);
  return ctx;
}

bool stopping(const CycleStop& stop) { return stop && stop->load(); }

// True when the stop has come: the activity then says the service has stopped, in the phase
// that the end of a cycle leaves, so that nothing reads as still being installed.
bool stopped_here(const store::Store& store, const CycleStop& stop) {
  if (!stopping(stop)) return false;
  service_log(store, "收到停服信号，本轮到此为止（已下好的部分留着，下次接着下）");
  write_service_activity(store, "idle", kStoppedDetail);
  return true;
}

std::string trim(std::string_view s) { return platform::trim_unicode(s); }

}  // namespace

CycleServices default_cycle_services() {
  CycleServices s;
  // The service keeps its catalogue between passes: a file that is still the one read is not
  // parsed again.
  s.fetch_manifest = [cache =
                          std::make_shared<catalogue::ManifestCache>()](const store::Store& store) {
    return catalogue::fetch_manifest(store, std::nullopt, {}, {}, cache.get());
  };
  // The host keeps the other data roots its cycles' installs look in, for the data root they
  // install into.
  s.timings.install.file_set.found_roots = std::make_shared<store::OtherDataRoots>();
  s.process_table = [] { return platform::process_table(); };
  s.running_exes_in = [](const fs::path& folder) { return app::running_exes_in(folder); };
  // The service's runtime-environment job runs without the self-check starter.
  s.run_deps_job = [](install::InstallContext& ctx) { install::run_deps_job(ctx); };
  s.find_manager_exe = [](const fs::path& folder) { return selfupdate::find_manager_exe(folder); };
  s.manifest_manager_version = [](const std::optional<catalogue::Catalogue>& catalogue) {
    return selfupdate::manifest_manager_version(catalogue);
  };
  s.manager_update_download = [](selfupdate::ManagerUpdateContext& ctx) {
    return selfupdate::manager_update_download(ctx);
  };
  return s;
}

// --- pending.json ----------------------------------------------------------------------------

std::optional<PendingUpdate> read_pending_update(const CycleServices& services,
                                                 const store::Store& store) {
  return read_pending_update(store, services.find_manager_exe);
}

void check_staged_update(const CycleServices& services, const store::Store& store) {
  auto p = read_pending_update(services, store);
  if (!p) return;
  std::error_code ec;
  const auto& find_exe = services.find_manager_exe;
  if (fs::is_directory(p->stage_dir, ec) && find_exe && find_exe(fs::path(p->stage_dir))) {
    service_log(store, fmt::format("更新包 {} 已就绪（{}），等用户点「用新版本」", p->version,
                                   p->stage_dir));
    return;
  }
  service_log(store,
              fmt::format("待装包 {} 不完整（{}），丢弃，等下轮重下", p->version, p->stage_dir));
  // Only the marker that was judged: one staged meanwhile stays.
  log::soft_fail("service", "丢弃不完整的待装包标记 pending.json",
                 change_pending_update(store, [&](const std::optional<std::string>& now) {
                   auto same = now ? pending_marker_fields(*now) : std::nullopt;
                   return same && same->version == p->version && same->stage_dir == p->stage_dir
                              ? util::FileChange::remove()
                              : util::FileChange::keep();
                 }));
}

bool runs_program(const platform::ProcessIndex& processes, std::string_view exe) {
  if (exe.empty()) return false;
  if (!processes.pids_named(exe).empty()) return true;
  if (exe.size() > 4 && platform::eq_ignore_ascii_case(exe.substr(exe.size() - 4), ".exe"))
    return !processes.pids_named(exe.substr(0, exe.size() - 4)).empty();
  return false;
}

bool is_process_running(const CycleServices& services, std::string_view exe) {
  const auto& table = services.process_table;
  if (!table || exe.empty()) return false;
  return runs_program(platform::ProcessIndex(table()), exe);
}

// --- the cycle -------------------------------------------------------------------------------

namespace {

void manager_step(const CycleServices& services, const store::Store& store,
                  const catalogue::Catalogue& catalogue, const CycleStop& stop) {
  write_service_activity(store, "downloading", "正在下载管理器更新包");
  auto ctx = cycle_manager_update(services, store, catalogue, stop);
  const auto& download = services.manager_update_download;
  const bool staged = download && download(ctx);
  if (!staged && stopped_here(store, stop)) return;
  if (staged) {
    auto plan = ctx.with([](selfupdate::UpdateRecord& r) { return r.plan; });
    const std::string v = plan ? plan->version : std::string();
    const std::string d = plan ? plan->stage_dir : std::string();
    std::error_code ec;
    fs::create_directories(store.root / "updates", ec);
    const std::string text = pending_marker_text(v, d);
    log::soft_fail("service", "写待装更新标记（写不进去，界面就不会提示有新版可换）",
                   change_pending_update(store, [&](const std::optional<std::string>&) {
                     return util::FileChange::replace(text);
                   }));
    service_log(store, fmt::format("更新包已就绪 version={}（{}）", v, d));
    check_staged_update(services, store);
    write_service_activity(store, "waiting", fmt::format(kStagedReady, v));
    return;
  }
  std::string message = ctx.with([](selfupdate::UpdateRecord& r) { return r.status.message; });
  if (message.empty()) message = "下载管理器更新包失败";
  service_log(store, fmt::format("更新包没下成：{}", message));
  write_service_activity(store, "failed",
                         fmt::format("更新包没下成：{}（稍后自动重试，不用点按钮）", message));
}

// Takes the job flag of the pass's context; the failure text when it is already taken.
std::optional<std::string> claim_job(install::InstallContext& ctx) {
  return ctx.with([](install::JobRecord& s) -> std::optional<std::string> {
    if (s.installing) return std::string("另一项安装正在进行中，等它结束");
    s.installing = true;
    return std::nullopt;
  });
}

// The failure text of the job that just ended, or nothing when it succeeded.
std::optional<std::string> job_failure(install::InstallContext& ctx, const char* fallback) {
  auto outcome = ctx.with([](install::JobRecord& s) { return s.outcome; });
  if (!outcome) return std::string(fallback);
  if (!outcome->ok) {
    return trim(outcome->message).empty() ? std::string(fallback) : outcome->message;
  }
  return std::nullopt;
}

void installing_step(const CycleServices& services, const store::Store& store,
                     const catalogue::Catalogue& catalogue, const std::vector<std::string>& first,
                     const CycleStop& stop, const install::AppPrograms* known_programs) {
  // Each pass decides from its own copy of the settings, read from disk right before it, so
  // that it sees what an earlier pass recorded; its saves write only what it changed.
  store::Store fresh = store.clone();
  fresh.reload_config();
  auto ctx = cycle_install(services, fresh, catalogue, stop);
  const store::Store s = ctx.with([](install::JobRecord& st) { return st.store.clone(); });
  std::vector<std::string> done;
  auto failed = [&](const std::string& t) {
    write_service_activity(s, "failed", fmt::format("准备失败：{}", t));
  };

  // The models' folders are looked at once for the summary and the models' turn, and again
  // only when an install came between.
  std::optional<install::ModelFiles> model_files(install::recorded_model_files(s, catalogue));
  std::optional<install::AppPrograms> own_programs;
  const install::AppPrograms* programs =
      known_programs ? known_programs : &own_programs.emplace(s, catalogue.section("apps"));
  const auto summary = install::pending_download_summary(s, catalogue, &*model_files, programs);
  download::batch_begin(ctx.downloads(), summary.pending,
                        [](const store::Store& st, const catalogue::Catalogue& cat) {
                          return install::pending_download_summary(st, cat).pending;
                        });

  if (!install::pending_deps(s, catalogue, {}, services.timings.install.deps).empty()) {
    if (auto t = claim_job(ctx)) return failed(*t);
    write_service_activity(s, "installing", "正在准备运行环境");
    const auto& deps_job = services.run_deps_job;
    if (deps_job) {
      deps_job(ctx);
    } else {
      ctx.with([](install::JobRecord& st) { st.installing = false; });
    }
    if (stopped_here(s, stop)) return;
    if (auto t = job_failure(ctx, "运行环境没装好")) return failed(*t);
    done.emplace_back("运行环境");
  }

  write_service_activity(s, "installing", "正在准备应用");
  bool apps_tried = false;
  for (auto& id : apps_pass(services, s, catalogue, stop, &apps_tried, programs))
    done.push_back(std::move(id));
  if (stopped_here(s, stop)) return;

  if (apps_tried || !done.empty()) model_files.emplace(install::recorded_model_files(s, catalogue));
  if (!catalogue_models(s, catalogue, &*model_files).empty()) {
    write_service_activity(s, "installing", "正在准备模型");
    if (auto t = claim_job(ctx)) return failed(*t);
    ctx.with([](install::JobRecord& st) { st.store.reload_config(); });
    models_pass(ctx);
    if (stopped_here(s, stop)) return;
    if (auto t = job_failure(ctx, "模型没装好")) return failed(*t);
    done.emplace_back("模型");
  }

  write_layout_rev(store, catalogue::catalogue_layout_rev(catalogue));
  std::vector<std::string> all = done;
  all.insert(all.end(), first.begin(), first.end());
  if (!all.empty()) {
    write_service_activity(s, "idle", fmt::format("刚准备好：{}", fmt::join(all, "、")));
  } else {
    write_service_activity(s, "idle", "已经准备好了，可以点开应用");
  }
}

}  // namespace

void update_cycle(const CycleServices& services, const store::Store& given, const CycleStop& stop) {
  // The updater's copy of the store lives as long as the thread; what the installs of earlier
  // cycles recorded is only on disk.
  store::Store store = given.clone();
  store.reload_config();
  // A service killed while it wrote a record left that write's temporary file; a cycle that
  // finds everything installed starts no install, whose start would remove it.
  install::prune_dead_runs(store);
  if (auto p = read_pending_update(services, store)) {
    if (is_process_running(services, "zyv_manager") || is_process_running(services, "zyvdesk")) {
      write_service_activity(store, "waiting", fmt::format(kStagedReady, p->version));
      return;
    }
    const auto& running = services.running_exes_in;
    auto names = running ? running(store.group_root) : std::vector<std::string>{};
    if (!names.empty()) {
      write_service_activity(
          store, "waiting",
          fmt::format("新版本 {} 已下好，但 {} 正在运行；关掉它之后点界面顶上的「用新版本」",
                      p->version, fmt::join(names, "、")));
      return;
    }
    check_staged_update(services, store);
    write_service_activity(store, "waiting", fmt::format(kStagedReady, p->version));
    return;
  }

  write_service_activity(store, "checking", "正在检查更新");
  auto catalogue = services.fetch_manifest(store);
  if (stopped_here(store, stop)) return;
  if (!catalogue) {
    write_service_activity(store, "offline",
                           "暂时连不上下载服务器（网络慢或被占用），45 秒后自动重试，不用你点");
    return;
  }
  // The programs are looked at once for the cycle's passes, and again only after an install.
  const install::AppPrograms programs(store, catalogue->section("apps"));
  bool tried = false;
  auto first = apps_pass(services, store, *catalogue, stop, &tried, &programs);
  if (!first.empty()) service_log(store, fmt::format("按清单自动装完: {}", fmt::join(first, ", ")));
  if (stopped_here(store, stop)) return;

  const auto& manager_version = services.manifest_manager_version;
  if (manager_version && manager_version(*catalogue)) {
    manager_step(services, store, *catalogue, stop);
  } else {
    installing_step(services, store, *catalogue, first, stop, tried ? nullptr : &programs);
  }
}

// --- the installing passes -------------------------------------------------------------------

std::vector<std::string> apps_pass(const CycleServices& services, const store::Store& given,
                                   const catalogue::Catalogue& catalogue, const CycleStop& stop,
                                   bool* tried, const install::AppPrograms* known_programs) {
  std::vector<std::string> installed;
  // Another pass of this cycle may have installed since the copy was taken.
  store::Store store = given.clone();
  store.reload_config();
  const auto apps = catalogue.section("apps");
  if (apps.empty()) return installed;
  if (read_pending_update(services, store)) return installed;
  // Made for the first install: most passes install nothing.
  std::optional<install::InstallContext> ctx;
  // Read at the first entry that asks, and again only after an install, which takes long
  // enough for programs to start or end meanwhile; the same for the programs' files, which
  // an install changes.
  std::optional<platform::ProcessIndex> processes;
  std::optional<install::AppPrograms> own_programs;
  const install::AppPrograms* programs = known_programs;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (stopping(stop)) break;
    const catalogue::EntrySummary& entry = apps.summary(i);
    const catalogue::AppNames names = catalogue::app_names(entry);
    if (names.id.empty() || entry.revoked || !entry.has_payload) continue;
    const std::string& version = entry.version;
    if (version.empty()) continue;
    if (!programs) programs = &own_programs.emplace(store, apps);
    if (!programs->needs_install(store, version, names)) continue;
    if (!processes) {
      const auto& table = services.process_table;
      processes.emplace(table ? table() : std::vector<platform::ProcEntry>{});
    }
    if (runs_program(*processes, names.exe)) {
      service_log(store, fmt::format("自动装跳过 {} {}：{} 正在运行，等它退出", names.id, version,
                                     names.exe));
      continue;
    }
    const auto info = catalogue::app_info_from_entry(apps.entry(i));
    write_service_activity(
        store, "installing",
        fmt::format("正在准备 {} {}", info.title.empty() ? info.id : info.title, version));
    if (tried) *tried = true;
    if (!ctx) ctx.emplace(cycle_install(services, store, catalogue, stop));
    const auto outcome = install::install_item(*ctx, info.id);
    if (!outcome.ok && stopping(stop)) break;
    processes.reset();
    programs = nullptr;
    service_log(store, fmt::format("自动装 {} {} → ok={} {}", info.id, version,
                                   outcome.ok ? "true" : "false",
                                   outcome.ok ? outcome.status : outcome.message));
    if (outcome.ok) installed.push_back(info.id);
  }
  return installed;
}

std::vector<install::InstallUnit> catalogue_models(const store::Store& store,
                                                   const catalogue::Catalogue& catalogue,
                                                   const install::ModelFiles* files) {
  std::vector<install::InstallUnit> units;
  const auto models = catalogue.section("models");
  for (std::size_t i = 0; i < models.size(); ++i) {
    const catalogue::EntrySummary& entry = models.summary(i);
    const std::string& id = entry.name.empty() ? entry.id : entry.name;
    if (id.empty() || !entry.has_payload) continue;
    const std::string version = entry.version.empty() ? std::string("1.0") : entry.version;
    if (store.dep_recorded("model:" + id, version, entry.sha256) &&
        (files ? files->ok(id) : install::model_files_ok(store.root, id)))
      continue;
    units.push_back(install::InstallUnit::create("model", id, version,
                                                 fmt::format("模型 {} {}", id, version),
                                                 models.entry(i), store.root / "models", "", ""));
  }
  return units;
}

void progress_model_start(install::InstallContext& ctx, std::string_view label,
                          std::uint64_t count) {
  install::set_progress(ctx, [&](install::InstallProgress& p) {
    p.stage = std::string(install::kStageDownloading);
    p.label = std::string(label);
    p.total_files = static_cast<std::uint32_t>(count);
  });
}

void progress_model_done(install::InstallContext& ctx, std::uint64_t finished) {
  install::set_progress(ctx, [&](install::InstallProgress& p) {
    p.done_files = static_cast<std::uint32_t>(finished);
  });
}

namespace {

struct ModelsShared {
  std::vector<install::InstallUnit> units;
  std::uint64_t count = 0;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> finished{0};
  std::mutex error_mu;
  std::optional<std::string> first_error;
  install::InstallContext* ctx = nullptr;
  store::Store store;

  bool failed() {
    std::lock_guard lock(error_mu);
    return first_error.has_value();
  }
  void record(std::string text) {
    std::lock_guard lock(error_mu);
    if (!first_error) first_error = std::move(text);
  }
};

void emit(const install::InstallContext& ctx, std::string_view name, const Json& fields) {
  if (const auto& log = ctx.events()) log->event("install", name, fields);
}

void model_worker(ModelsShared& sh) {
  for (;;) {
    if (sh.failed() || sh.ctx->stopping()) return;
    const std::uint64_t i = sh.next.fetch_add(1);
    if (i >= sh.count) return;
    const install::InstallUnit& unit = sh.units[i];
    const std::string label = fmt::format("模型 · {}", unit.label);
    progress_model_start(*sh.ctx, label, sh.count);
    auto target = install::install_dist_entry(*sh.ctx, sh.ctx->config().file_set, sh.store, unit,
                                              label, "models", i);
    if (!target) return sh.record(target.error().full());
    download::progress_stage_installing(*sh.ctx);
    if (auto err = install::place_model_files(sh.store, unit, *target)) return sh.record(*err);
    if (install::verify_installed_files(sh.store.root, unit.entry, unit.id, unit.kind))
      return sh.record(fmt::format("{} 落位后目录是空的", unit.id));
    const bool saved = sh.ctx->record(
        [&](store::Store& recorded) {
          recorded.record_dep_installed("model:" + unit.id, unit.version,
                                        catalogue::entry_sha256(unit.entry));
        },
        fmt::format("model:{}@{}", unit.id, unit.version));
    if (!saved) {
      return sh.record(fmt::format("{} 已解压，但已装记录没写进配置（{}）", unit.id,
                                   sh.store.config_path.string()));
    }
    emit(*sh.ctx, "model_done",
         Json{{"name", unit.id}, {"version", unit.version}, {"idx", i + 1}, {"total", sh.count}});
    progress_model_done(*sh.ctx, sh.finished.fetch_add(1) + 1);
  }
}

}  // namespace

install::InstallOutcome models_pass(install::InstallContext& ctx) {
  auto [store, catalogue] = ctx.store_and_catalogue();
  install::InstallOutcome outcome;
  auto finish_progress = [&](const char* label) {
    install::set_progress(ctx, [&](install::InstallProgress& p) {
      p.stage = std::string(install::kStageDone);
      p.label = label;
    });
  };
  if (!catalogue) {
    outcome = install::log_install_fail(ctx.events(), "清单为空");
  } else {
    ModelsShared sh;
    sh.units = catalogue_models(store, *catalogue);
    sh.count = sh.units.size();
    sh.ctx = &ctx;
    sh.store = store.clone();
    if (sh.count == 0) {
      finish_progress("模型 · 已装齐");
      outcome = install::InstallOutcome::success();
    } else {
      download::progress_begin(ctx, "模型");
      install::prune_staging(store.group_root);
      std::uint64_t bytes = 0;
      for (const auto& u : sh.units)
        bytes = util::saturating_add(bytes, catalogue::entry_total_size(u.entry));
      const std::uint64_t workers = std::min<std::uint64_t>(sh.count, 4);
      emit(ctx, "models_begin",
           Json{{"units", sh.count}, {"bytes", bytes}, {"root", store.root.string()}});
      emit(ctx, "models_parallel", Json{{"units", sh.count}, {"workers", workers}});
      {
        std::vector<std::jthread> pool;
        for (std::uint64_t w = 0; w < workers; ++w) pool.emplace_back([&sh] { model_worker(sh); });
      }
      if (ctx.stopping() && sh.finished.load() < sh.count) {
        // A stop is no failure of the install: nothing to report, no final progress.
        outcome = install::InstallOutcome::failed(std::string(download::kStoppedText));
      } else if (sh.first_error) {
        outcome = install::log_install_fail(ctx.events(), *sh.first_error);
      } else {
        install::prune_pack_cache(store.downloads_dir);
        finish_progress("模型 · 安装完成");
        outcome = install::InstallOutcome::success();
      }
    }
  }
  ctx.with([&](install::JobRecord& s) {
    s.installing = false;
    s.outcome = outcome;
  });
  return outcome;
}

bool write_layout_rev(const store::Store& store, std::int64_t rev) {
  std::error_code ec;
  fs::create_directories(store.state_dir, ec);
  // Only the service writes the revision; the desktop program reads it meanwhile.
  return util::write_file_atomic(store.state_dir / "layout.txt", std::to_string(rev)).has_value();
}

}  // namespace zyv::service
