/*
 * Decides whether the registered background service fits this manager and a data root, and repairs
 * it when it does not. A check compares the installed service's version, data folder and running
 * state with what is wanted, then either wakes it, restarts it or reinstalls it. The alignment
 * with the manager's version swaps the deployed files and leaves a marker so that later rounds end
 * early. Long work runs on a cloned store, outside the core's accessor, and the sync status in the
 * context tells the other entry points that a replacement is under way.
 */
#include "service_control/takeover.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/service_files.h"
#include "log/crash.h"
#include "log/event_log.h"
#include "service_control/control.h"
#include "service_control/deploy.h"
#include "service_protocol/pending.h"
#include "service_protocol/service_json.h"
#include "state/core_state.h"
#include "util/files.h"
#include "zyv/platform/env.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/system.h"
#include "zyv/platform/text.h"
#include "zyv/platform/thread.h"

namespace zyv::service {
namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) { return platform::trim_unicode(s); }

// Seconds since the epoch; a clock set before 1970 gives 0 instead of wrapping to a huge unsigned
// value.
std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void write_activity(const ControlContext& ctx, const store::Store& store, std::string_view phase,
                    std::string_view detail) {
  if (ctx.hooks.write_activity) ctx.hooks.write_activity(store, phase, detail);
}

// The copy lets a caller spend minutes on an elevated install without staying inside core->with.
// Absent when there is no core.
std::optional<store::Store> clone_store(const state::CoreHandlePtr& core) {
  if (!core) return std::nullopt;
  return core->with([](state::CoreState& s) { return s.store.clone(); });
}

std::string sync_detail_running() {
  return fmt::format("正在把后台服务换成 {}，可能会弹一次系统授权", kManagerVersionText);
}

// An unreadable or missing marker counts as not done. The text is trimmed, so a trailing newline
// does not matter.
bool marker_done(const store::Store& store) {
  auto bytes = util::read_file(service_sync_marker_path(store));
  return bytes && trim(*bytes) == kManagerVersionText;
}

// The alignment proper (the caller holds the alignment round).
std::string align_once(ControlContext& ctx, const store::Store& store) {
  // A running install or removal ends first; what it left decides.
  { std::lock_guard op(ctx.operation_mutex); }
  // Read after the wait above, so that an install or removal which has just ended is taken into
  // account. Both the version text and the program itself must be there.
  const bool deployed_current =
      read_deployed_service_version() == kManagerVersionText && deployed_service_exe();
  // The marker counts only while the deployed service still is this version, so an uninstall
  // after an alignment is repaired at the next one.
  if (deployed_current && marker_done(store)) return "";
  // The service is right and just the marker is missing or old: it is written and no replacement
  // runs. The empty answer also keeps this case out of service.log.
  if (deployed_current) {
    (void)util::write_file_atomic(service_sync_marker_path(store), kManagerVersionText);
    ctx.set_sync_status("ok", fmt::format("后台服务已是 {}", kManagerVersionText));
    return "";
  }
  // Set before the swap, because core_prepare_now and core_svc_install refuse to start while the
  // state is "running". Both branches below replace it with "ok" or "failed".
  ctx.set_sync_status("running", sync_detail_running());
  std::string text;
  auto r = service_swap_files(ctx, store.root);
  if (r) {
    (void)util::write_file_atomic(service_sync_marker_path(store), kManagerVersionText);
    ctx.set_sync_status("ok", *r);
    text = *r;
  } else {
    text = fmt::format("后台服务没换成功：{}", r.error().full());
    ctx.set_sync_status("failed", text);
  }
  if (!text.empty()) {
    log::append_log_line(store.logs_dir, "service.log", fmt::format("服务对齐：{}", text));
  }
  return text;
}

// Body of the preparation thread. The outcome goes to the activity record, since the call that
// started it has already returned.
void prepare_now_thread(ControlContext& ctx, state::CoreHandlePtr core) {
  auto store = clone_store(core);
  if (store) {
    write_activity(ctx, *store, "checking",
                   "正在接管后台服务（Windows 可能弹一次管理员确认，点「是」）");
    auto r = service_takeover_check(ctx, store->root);
    if (r) {
      write_activity(ctx, *store, "checking", fmt::format("{}，正在连服务器…", *r));
      (void)service_pipe_tick(ctx);
    } else {
      write_activity(ctx, *store, "failed",
                     fmt::format("没能接管后台服务：{}。为免同时下载两份，界面不会自己下载；"
                                 "重试并允许管理员权限即可",
                                 r.error().full()));
    }
  }
  // Last step of the thread: once this is false, core_prepare_now may start another preparation,
  // and its join has next to nothing left to wait for.
  ctx.preparation.running.exchange(false);
}

}  // namespace

// The record is the take-over's: its members live beside the take-over.
ServiceSyncStatus ControlContext::sync_status() const {
  std::lock_guard lock(sync_mu_);
  return sync_;
}

void ControlContext::set_sync_status(std::string_view state, std::string_view detail) {
  std::lock_guard lock(sync_mu_);
  const std::uint64_t now = unix_now();
  sync_.state = state;
  sync_.detail = detail;
  sync_.updated_at = now;
  // A new "running" restarts the clock, while "ok" and "failed" keep the start of the round they
  // end, so updated_at minus started_at is its duration. A first status that is not "running"
  // starts at its own time.
  if (state == "running" || sync_.started_at == 0) sync_.started_at = now;
}

fs::path service_sync_marker_path(const store::Store& store) {
  return store.state_dir / "service_sync.txt";
}

fs::path manager_json_path() {
  // Without LOCALAPPDATA the path is relative to the current directory.
  fs::path base = platform::env_var("LOCALAPPDATA").value_or(".");
  return base / "ZYV" / "manager.json";
}

Result<std::string> service_takeover_check(ControlContext& ctx, const fs::path& data_root) {
  const ServiceQuery q = scm_query_service();
  const std::string wanted = data_root.string();
  const std::string carried = app::read_shipped_service_version();
  const std::string deployed = read_deployed_service_version();
  const std::string pointed = read_service_runtime_dir();
  const std::string pointed_t = trim(pointed);
  const std::string carried_t = trim(carried);
  const std::string deployed_t = trim(deployed);

  std::string reason;
  if (!q.installed) {
    reason = "本机还没有后台服务";
  } else {
    // An empty registered folder or an empty carried version is unknown and does not count as a
    // difference, but an empty deployed version does: carried "1.0.37" against deployed "" is a
    // mismatch. A stopped service is one too, even when version and folder fit.
    bool mismatch = (!pointed_t.empty() && !same_service_path(pointed_t, wanted)) ||
                    (!carried_t.empty() && carried_t != deployed_t) || !q.running;
    std::string shown_dir = pointed_t;
    if (!mismatch && !pointed_t.empty()) {
      // service.json is rewritten when the data root moves, but the service opens its root
      // only when it starts: one still running on the old root is not current either.
      auto runtime = service_pipe_runtime(ctx);
      // Three outcomes are told apart: an error ends the check without a reinstall, an absent root
      // skips the comparison, and a root that differs from the wanted one leads to the restart.
      if (!runtime) return fail(runtime.error().context("后台服务已在跑，但没应答"));
      if (*runtime && !same_service_path(trim(**runtime), wanted)) {
        // The desktop rewrote runtime_dir itself (a data-root switch): the service, which
        // belongs to this user, follows by a restart in the user's own rights. Only when that
        // does not bring it to the new root is it reinstalled.
        append_install_log(fmt::format("服务还在 {} 上，重启服务跟到 {}", trim(**runtime), wanted));
        auto followed = restart_service_own_rights();
        if (followed) runtime = service_pipe_runtime(ctx);
        // The restart counts just when the service answers again and names the wanted root; a
        // failed restart, an error or an absent root all lead to the reinstall.
        if (!followed || !runtime || !*runtime || !same_service_path(trim(**runtime), wanted)) {
          if (!followed)
            append_install_log(fmt::format("重启服务失败：{}", followed.error().full()));
          mismatch = true;
          // The reason names the root the service really runs on when it is known, since the
          // registered folder already equals the wanted one here.
          shown_dir = runtime && *runtime ? trim(**runtime) : pointed_t;
        }
      }
    }
    if (!mismatch) {
      auto tick = service_pipe_tick(ctx);
      if (!tick) return fail(tick.error().context("后台服务已在跑，但没应答"));
      return std::string("后台服务已是本版");
    }
    reason = fmt::format("后台服务是 {}、指向 {}，本版要求 {}、{}",
                         deployed_t.empty() ? "未知版本" : deployed_t,
                         shown_dir.empty() ? "未知目录" : shown_dir, carried_t, wanted);
  }
  append_install_log(fmt::format("接管服务：{} → 重装", reason));
  auto r = service_install(ctx, data_root, true);
  if (!r) return fail(r.error());
  // The install has succeeded by now, so a failed wake-up is logged and the take-over still
  // reports success. For a service that was already current, the same failure is returned as an
  // error.
  if (auto tick = service_pipe_tick(ctx); !tick) {
    log::soft_fail("service", "接管后踢服务跑一轮", std::optional<Error>(tick.error()));
  }
  return fmt::format("已接管后台服务（{}）", reason);
}

std::string core_prepare_now(ControlContext& ctx) {
  auto core = state::core_slot_get();
  if (!core) return state::kCoreNotInitialised;
  if (ctx.sync_status().state == "running") {
    return "正在换后台服务（会弹一次管理员确认），换完会自动继续，先别点";
  }
  detail::Preparation& p = ctx.preparation;
  // The exchange claims the preparation in one step: of two clicks at the same moment, one sees
  // false and goes on, the other gets the "already preparing" answer.
  if (p.running.exchange(true)) return "已经在准备了，进度看上面的步骤";
  // The preparation runs past this call (an elevated install waits up to three minutes for the
  // user's consent) and the window follows it through ctx.preparing(). The context owns the
  // thread: the next start joins the one that ended, the context's end waits for it.
  std::lock_guard lock(p.mu);
  // An ended thread stays joinable until it is joined, and assigning to a joinable std::thread
  // terminates the process.
  if (p.thread.joinable()) p.thread.join();
  try {
    // The core handle is captured by value, so the thread holds its own handle; the context is
    // captured by reference and must outlive the thread.
    p.thread = std::thread([&ctx, core] {
      platform::set_current_thread_name("zyv-prepare-now");
      prepare_now_thread(ctx, core);
    });
  } catch (const std::system_error& e) {
    // No thread will clear the flag in this case; left set, it would make each later call answer
    // that a preparation is running.
    p.running.exchange(false);
    return fmt::format("启动失败: {}", platform::os_error_text(e.code().value()));
  }
  return "已开始准备";
}

// Callers that arrive during a round share its result instead of starting a second replacement. An
// empty answer means there is no core or nothing had to be replaced.
std::string core_service_sync(ControlContext& ctx) {
  auto store = clone_store(state::core_slot_get());
  if (!store) return "";
  detail::Alignment& a = ctx.alignment;
  std::unique_lock lock(a.mu);
  if (a.running) {
    const std::uint64_t round = a.round;
    // Waits on the round number, not on running: another round may begin before this waiter wakes,
    // and running would then be true again.
    a.cv.wait(lock, [&] { return a.round != round; });
    return a.answer;
  }
  a.running = true;
  // Released for the length of the alignment, so that other callers can get in and wait on the
  // condition variable.
  lock.unlock();
  std::string answer = align_once(ctx, *store);
  lock.lock();
  a.answer = answer;
  a.running = false;
  ++a.round;
  a.cv.notify_all();
  return answer;
}

Result<std::string> core_svc_install(ControlContext& ctx) {
  auto core = state::core_slot_get();
  if (!core) return fail("核心未初始化");
  if (ctx.sync_status().state == "running") {
    return fail("正在换后台服务，等这一轮结束（最多 3 分钟）再点");
  }
  fs::path root = core->with([](state::CoreState& s) { return s.store.root; });
  ctx.set_sync_status("running", sync_detail_running());
  Result<std::string> result;
  auto r = service_install(ctx, root, true);
  if (r) {
    fs::path marker =
        core->with([](state::CoreState& s) { return service_sync_marker_path(s.store); });
    // A marker that cannot be written does not turn the install into a failure; the next alignment
    // finds the deployed version current and writes it again.
    log::soft_fail("service", "写换服务完成标记 service_sync.txt",
                   util::write_file_atomic(marker, kManagerVersionText));
    ctx.set_sync_status("ok", *r);
    result = *r;
  } else {
    std::string t = fmt::format("后台服务没换成功：{}", r.error().full());
    ctx.set_sync_status("failed", t);
    result = fail(t);
  }
  // Runs after success and failure alike, once the final status is set.
  if (ctx.hooks.start_selfcheck) ctx.hooks.start_selfcheck("svc_install");
  return result;
}

// The version is registered first because that needs no core. With a core, the pending-update mark
// is removed before the start-up swap is tried, and the swap's text, if there is one, is appended
// to the answer.
std::string core_takeover(ControlContext& ctx) {
  std::string msg = register_manager_version();
  auto core = state::core_slot_get();
  if (!core) return msg;
  std::optional<std::string> r = core->with([&ctx](state::CoreState& s) {
    log::soft_fail("service", "删待装包标记 pending.json",
                   change_pending_update(s.store, [](const std::optional<std::string>&) {
                     return util::FileChange::remove();
                   }));
    return service_swap_at_start(ctx, s.store.root);
  });
  if (!r || r->empty()) return msg;
  return fmt::format("{}；{}", msg, *r);
}

std::string register_manager_version() {
  auto dir = platform::exe_dir();
  if (!dir) return "不知道自己在哪个目录，跳过版本登记";
  nlohmann::ordered_json j;
  j["version"] = kManagerVersionText;
  j["dir"] = dir->string();
  j["exe"] = platform::current_exe_path().value_or("");
  j["at"] = unix_now();
  fs::path path = manager_json_path();
  std::error_code ec;
  // The error code is not looked at: if the folder could not be made, the write below fails and
  // its message covers both.
  fs::create_directories(path.parent_path(), ec);
  // The replace handler substitutes invalid UTF-8 in the paths; the default handler would throw
  // from dump.
  auto w = util::write_file_atomic(
      path, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0644);
  if (w) return fmt::format("已切到 {}（{}）", kManagerVersionText, dir->string());
  return fmt::format("已切到 {}（版本登记没写进去，不影响使用）", kManagerVersionText);
}

}  // namespace zyv::service
