#include "api/core/core_api.h"

#include <fmt/format.h>

#include <any>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "api/core/install_context.h"
#include "api/core/post_update.h"
#include "log/crash.h"
#include "net/http.h"
#include "selfupdate/manager_update.h"
#include "service_control/context.h"
#include "util/crash_log.h"
#include "util/files.h"
#include "util/json_io.h"

namespace zyv::api {

namespace {

using state::CoreHandlePtr;
using state::CoreState;

// nlohmann's sorted object type, whatever the build's Json keeps: machine-read answers of the
// API have their keys in ascending order.
using SortedJson = nlohmann::json;

// The services for the next core that core_init opens. They stay process-wide because
// core_init has no place to pass them: the C bridge calls it as the Dart front end calls the
// bridge, for the one core slot of the process. Tests set them before a core starts, and what
// runs before a core exists (the drive list of a first run's picker) reads them; a core, once
// open, reads only its own copy.
struct PendingServices {
  std::mutex mu;
  CoreServices services;
};

PendingServices& pending_services() {
  static PendingServices* const p = new PendingServices();  // never destroyed: read to the end
  return *p;
}

std::string show(const std::filesystem::path& p) { return util::utf8_lossy(p.string()); }

CorePaths paths_of(const store::Store& s) {
  return {show(s.root),     show(s.state_dir),     show(s.logs_dir),  show(s.group_root),
          show(s.deps_dir), show(s.downloads_dir), show(s.status_dir)};
}

CoreInit answer_of(const store::Store& s) {
  CoreInit r;
  r.paths = paths_of(s);
  r.config = store::config_dto_from_store(s);
  r.consent_accepted = s.consent;
  r.device_id = s.device_id;
  r.version = log::kManagerVersion;
  return r;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

}  // namespace

void set_core_services(CoreServices services) {
  PendingServices& p = pending_services();
  std::lock_guard lock(p.mu);
  p.services = std::move(services);
}

CoreServices core_services() {
  PendingServices& p = pending_services();
  std::lock_guard lock(p.mu);
  return p.services;
}

const CoreServices& core_services(const state::CoreHandle& core) {
  if (const auto* own = std::any_cast<CoreServices>(&core.opener_data())) return *own;
  static const CoreServices* const real = new CoreServices();  // read by detached jobs to the end
  return *real;
}

state::CoreHandlePtr core_handle_new(store::Store store, CoreServices services) {
  state::CoreState s = state::core_state_new(std::move(store), services.state_options);
  return std::make_shared<state::CoreHandle>(std::move(s), download::SteadyClock{},
                                             std::any(std::move(services)));
}

// --- handle and lifecycle ------------------------------------------------------------------

namespace {

// The part of core_init that opens the store and starts the core, run by one caller at a time.
CoreInit open_core(const std::optional<std::string>& default_root, JsonOrder order,
                   std::chrono::steady_clock::time_point started) {
  std::optional<std::string> root = store::resolve_data_root(
      default_root ? std::optional<std::string_view>(*default_root) : std::nullopt);
  auto opened =
      store::Store::open(root ? std::optional<std::string_view>(*root) : std::nullopt, order);
  if (!opened) {
    const std::string err = opened.error().full();
    util::crash_log_line("boot.log",
                         fmt::format("core_init 失败 runtime={} err={}", root.value_or(""), err));
    CoreInit failed;
    failed.version = log::kManagerVersion;
    failed.error = fmt::format("初始化失败: {}", err);
    return failed;
  }

  CoreInit answer = answer_of(*opened);
  auto core = core_handle_new(std::move(*opened), core_services());
  state::core_slot_set(core);

  core->with([&](CoreState& s) {
    if (auto previous = log::run_flag_take(s.store.logs_dir)) {
      s.event_log->error("crash_prev",
                         fmt::format("上次未正常退出（{}），本次启动已接管", *previous));
    }
    log::run_flag_set(s.store.logs_dir);
    log::install_global_log(s.event_log, s.log_shipper);
    service_control().set_event_log(s.event_log);
    s.event_log->event("boot", "store_open",
                       Json{{"root", show(s.store.root)},
                            {"log_dir", show(s.store.logs_dir)},
                            {"fresh", s.store.fresh},
                            {"consent", s.store.consent},
                            {"device", s.store.device_id},
                            {"elapsed_ms", elapsed_ms(started)}},
                       "debug");
  });
  core->with([&](CoreState& s) {
    s.event_log->event("boot", "core_init_done",
                       Json{{"elapsed_ms", elapsed_ms(started)}, {"version", log::kManagerVersion}},
                       "debug");
  });

  start_selfcheck("boot");
  // Detached: the one-off jobs hold the handle they work on and end on their own; nothing waits
  // for them, a start is not slower for them.
  if (auto jobs = core_services(*core).post_update) std::thread(std::move(jobs), core).detach();
  return answer;
}

}  // namespace

CoreInit core_init(std::optional<std::string> default_root, JsonOrder order) {
  net::keep_tls_state_at_exit();
  const auto started = std::chrono::steady_clock::now();
  log::install_panic_hook();
  log::write_boot_record("manager",
                         Json{{"mode", "gui"},
                              {"version", log::kManagerVersion},
                              {"runtime_arg", default_root.value_or("")}},
                         order);

  // First calls wait for one another: while one opens the store, the others wait and then
  // answer from its handle (or open themselves when it failed).
  CoreInit answer;
  CoreHandlePtr existing =
      state::core_slot_or_open([&] { answer = open_core(default_root, order, started); });
  if (existing) return existing->with([](CoreState& s) { return answer_of(s.store); });
  return answer;
}

CorePaths core_paths() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return {};
  return core->with([](CoreState& s) { return paths_of(s.store); });
}

void core_shutdown() { core_shutdown_with({}); }

void core_shutdown_with(ShutdownOptions options) {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return;
  auto [elog, shipper, logs, consent] = core->with([](CoreState& s) {
    return std::tuple(s.event_log, s.log_shipper, s.store.logs_dir, s.store.consent);
  });
  elog->event("system", "shutdown", Json{{"consent", consent}});
  if (consent && options.last_upload && shipper) {
    // Each pass may take the upload's own timeouts; the close waits for the passes only as long
    // as the limit allows.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([shipper, done, retry = core_services(*core).shutdown_retry_wait] {
      auto first = shipper->ship();
      if (!first || *first == 0) {
        std::this_thread::sleep_for(retry);
        (void)shipper->ship();
      }
      (void)shipper->ship();
      done->set_value();
      // Detached: the close waits only up to the limit; past it the passes go on unwatched
      // until the process ends (they hold the shipper and the promise they use).
    }).detach();
    (void)finished.wait_for(options.upload_limit);
  }
  log::run_flag_clear(logs);
}

std::string core_version() { return log::kManagerVersion; }

void start_selfcheck(std::string_view tag) {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return;
  auto run = core_services(*core).selfcheck_thread;
  if (!run) return;
  auto [store, catalogue, event_log] = core->with(
      [](CoreState& s) { return std::tuple(s.store.clone(), s.catalogue, s.event_log); });
  std::thread([run = std::move(run), store = std::move(store), catalogue = std::move(catalogue),
               tag = std::string(tag), event_log = std::move(event_log)]() mutable {
    run(std::move(store), std::move(catalogue), std::move(tag), std::move(event_log));
    // Detached: the self-check works on its own copies of the store and catalogue and may wait
    // on the network; no caller waits for its report.
  }).detach();
}

service::ControlContext& service_control() {
  // The self-check lives here, above the service module: an explicit service install ends
  // with one through the take-over's hook. Never destroyed: a preparation still waiting for
  // the user's consent when the window closes ends with the process instead of holding up its
  // exit.
  static service::ControlContext* const control = [] {
    service::TakeoverHooks hooks;
    hooks.start_selfcheck = [](std::string_view tag) { start_selfcheck(tag); };
    return new service::ControlContext({}, std::move(hooks));
  }();
  return *control;
}

// --- settings and consent ------------------------------------------------------------------

store::ConfigDto core_config_get() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return {};
  return core->with([](CoreState& s) { return store::config_dto_from_store(s.store); });
}

bool core_config_save() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return false;
  return core->with([](CoreState& s) {
    if (!s.store.config_newer_schema) {
      if (auto saved = s.store.save_config(); !saved) {
        s.event_log->error("config_save", saved.error().full());
        return false;
      }
    }
    s.event_log->event("config", "save", Json{{"ok", true}});
    return true;
  });
}

void core_config_set_fp16(bool on) {
  if (CoreHandlePtr core = state::core_slot_get())
    core->with([&](CoreState& s) { s.store.set_fp16(on); });
}

void core_config_set_deepseek(std::optional<std::string> api_key,
                              std::optional<std::string> base_url) {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return;
  core->with([&](CoreState& s) {
    s.store.set_deepseek(api_key ? std::optional<std::string_view>(*api_key) : std::nullopt,
                         base_url ? std::optional<std::string_view>(*base_url) : std::nullopt);
  });
}

void core_config_set_jianying(std::string draft_dir) {
  if (CoreHandlePtr core = state::core_slot_get())
    core->with([&](CoreState& s) { s.store.set_jianying_draft_dir(draft_dir); });
}

void core_config_set_model_precision(std::string model_id, std::string precision) {
  if (CoreHandlePtr core = state::core_slot_get())
    core->with([&](CoreState& s) { s.store.set_model_precision(model_id, precision); });
}

bool core_app_mcp_port_set(std::string app_id, std::uint32_t port) {
  if (port > 65535) return false;
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return false;
  const bool ok = core->with([&](CoreState& s) {
    return s.store.set_app_mcp_port(app_id, static_cast<std::uint16_t>(port));
  });
  if (ok) {
    core->try_with([&](CoreState& s) {
      s.event_log->event("config", "app_mcp_port", Json{{"app", app_id}, {"port", port}});
    });
  }
  return ok;
}

bool core_apply_config_json(std::string text) {
  auto parsed = util::parse_json_strict_reason(text);
  if (!parsed) {
    // The front end only sees false; the log keeps why (a text nested too deep, for one).
    if (CoreHandlePtr core = state::core_slot_get()) {
      const std::string why = parsed.error().context("配置 JSON 解析失败").full();
      core->with([&](CoreState& s) { s.event_log->error("config_apply", why); });
    }
    return false;
  }
  if (!parsed->is_object()) return false;
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return false;
  return core->with([&](CoreState& s) {
    s.store.config = util::in_order(std::move(*parsed), s.store.json_order);
    if (s.store.config_newer_schema) return true;
    return s.store.save_config().has_value();
  });
}

bool core_consent_accept() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return false;
  const bool ok = core->with([](CoreState& s) {
    if (!store::write_consent(s.store.state_dir, s.store.json_order)) return false;
    s.store.consent = true;
    return true;
  });
  if (ok) start_log_shipper(core);
  return ok;
}

bool core_consent_accepted() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return false;
  return core->with([](CoreState& s) { return s.store.consent; });
}

void start_log_shipper(CoreHandlePtr core) {
  if (!core) return;
  const state::LogShipTimings timings = core_services(*core).ship_timings;
  state::start_log_ship_loop(std::move(core), timings);
}

// --- logs, diagnostics and notices ---------------------------------------------------------

void core_log_error(std::string event, std::string message) {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return;
  // The record is written under the lock; the upload that sends it at once runs after the
  // lock is released, so other calls do not wait for the network. While the intake is down
  // the shipper's own passes carry the records; each call does not try again.
  auto [shipper, consent] = core->with([&](CoreState& s) {
    s.event_log->error(event, message);
    return std::pair(s.log_shipper, s.store.consent);
  });
  if (consent) (void)shipper->ship_unless_failing();
}

std::string core_upload_now() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return kNotInitialised;
  auto [elog, shipper, store, catalogue] = core->with([](CoreState& s) {
    return std::tuple(s.event_log, s.log_shipper, s.store.clone(), s.catalogue);
  });
  Json report = Json::object();
  if (const auto& snapshot = core_services(*core).selfcheck_snapshot)
    report = snapshot(store, catalogue, "upload");
  std::string line;
  if (report.is_object()) {
    auto it = report.find("checks_line");
    if (it != report.end() && it->is_string()) line = it->get<std::string>();
  }
  elog->event("diag", "selfcheck", Json{{"tag", "upload"}, {"line", line}, {"report", report}});
  auto pass = shipper->ship_pass();
  if (!pass) return fmt::format("上传失败: {}", pass.error().full());
  if (pass->rejected_status != 0) {
    return fmt::format("上传失败: 日志服务没有接收（HTTP {}）", pass->rejected_status);
  }
  if (pass->shipped == 0) return fmt::format("没有待上传日志（自检：{}）", line);
  return fmt::format("已上传 {} 字节（含自检：{}）", pass->shipped, line);
}

std::uint64_t core_pending_logs() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return 0;
  return core->with([](CoreState& s) { return s.log_shipper->pending_log_bytes(); });
}

std::string core_debug_state_json() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return "{}";
  return core->with([](CoreState& s) {
    SortedJson j{{"apps", s.apps.size()},
                 {"installing", s.installing},
                 {"pending", s.log_shipper->pending_log_bytes()},
                 {"runtime", show(s.store.root)}};
    return j.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
  });
}

void core_run_mcp() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return;
  if (core->once().mcp_notice.exchange(true)) return;
  core->try_with([](CoreState& s) {
    s.event_log->event("mcp", "mcp_off",
                       Json{{"reason", "管理器 v6 起不再提供 MCP；应用工具面由应用自管"}});
  });
}

std::string core_mcp_session(std::string /*ignored*/) {
  return SortedJson{{"error", "管理器已不再提供 MCP（v6 应用标准）；工具面与票据都归应用自己"},
                    {"ok", false}}
      .dump();
}

// --- manager update ------------------------------------------------------------------------

bool core_manager_update_available() { return core_manager_update_version().has_value(); }

std::optional<std::string> core_manager_update_version() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return std::nullopt;
  const auto& newer = core_services(*core).manifest_manager_version;
  if (!newer) return std::nullopt;
  return core->with([&](CoreState& s) { return newer(s.catalogue); });
}

bool core_manager_update_start() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return false;
  auto download = core_services(*core).manager_update_download;
  if (!download) return false;
  // One download at a time: two would write the same package file and status. The flag is
  // the core state's, shared with every other starter of a manager download.
  return selfupdate::start_manager_update_download(
      core_manager_update_context(core),
      [core, download = std::move(download)](selfupdate::ManagerUpdateContext&) {
        return download(core);
      });
}

state::ManagerUpdateStatus core_manager_update_status() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return {};
  return core->with([](CoreState& s) { return s.manager_update; });
}

std::optional<state::ManagerUpdatePlan> core_manager_update_plan() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return std::nullopt;
  return core->with([](CoreState& s) { return s.update_plan; });
}

bool core_manager_update_apply() {
  CoreHandlePtr core = state::core_slot_get();
  if (!core) return false;
  const auto& launch = core_services(*core).launch_new_manager;
  if (!launch) return false;
  if (!launch(core)) return false;
  core->try_with([](CoreState& s) {
    s.event_log->event("download", "manager_update_restart", Json{{"ok", true}});
  });
  return true;
}

}  // namespace zyv::api
