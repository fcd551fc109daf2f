/*
 * Starts the staged manager once a chain of checks has passed, each of which ends the launch with
 * false. The plan is copied out under the lock, then running programs are looked for, the program
 * is found and its digest compared, and only then is it logged and spawned. Refusals the user can
 * act on go through set_message; a missing plan or a failed spawn leaves the status as it was.
 */
#include "selfupdate/launch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/service_files.h"
#include "selfupdate/manager_update.h"
#include "util/files.h"
#include "zyv/platform/process.h"

namespace zyv::selfupdate {

namespace fs = std::filesystem;

namespace {

// Replaces only the text: `state` and `ready` keep what the download left there.
void set_message(ManagerUpdateContext& ctx, std::string message) {
  ctx.with([&](UpdateRecord& r) { r.status.message = std::move(message); });
}

}  // namespace

bool launch_new_manager(ManagerUpdateContext& ctx, const RunningExes& running_exes) {
  struct Copy {
    records::ManagerUpdatePlan plan;
    fs::path group_root;
    std::string sha256;
  };
  // Copying lets the slow process listing and hashing run unlocked, and lets set_message take the
  // lock again later.
  auto copy = ctx.with([](UpdateRecord& r) -> std::optional<Copy> {
    if (!r.plan) return std::nullopt;
    return Copy{*r.plan, r.job.store.group_root, r.exe_sha256};
  });
  if (!copy) return false;

  // An empty function skips this check, as if nothing were running.
  const std::vector<std::string> names =
      running_exes ? running_exes(copy->group_root) : std::vector<std::string>{};
  if (!names.empty()) {
    set_message(ctx, fmt::format("{} 正在运行，先关掉它再点更新", fmt::join(names, "、")));
    return false;
  }

  const fs::path stage(copy->plan.stage_dir);
  const auto exe = find_manager_exe(stage);
  if (!exe) {
    set_message(ctx, "新版本里没有主程序，等下轮重下");
    return false;
  }
  const fs::path program = stage / *exe;
  // The staged program was hashed when it was staged; what starts must be those bytes.
  auto digest = util::file_sha256_hex(program);
  // An unreadable program or a digest that was never recorded refuses the start just as a mismatch
  // does.
  if (!digest || copy->sha256.empty() || *digest != copy->sha256) {
    set_message(ctx, "新版本主程序校验不一致，等下轮重下");
    return false;
  }

  // Logged before the spawn, so the event records an attempt and appears even when the start
  // fails.
  if (const auto& events = ctx.events())
    events->event("download", "manager_update_launch_new",
                  Json{{"exe", program.string()}, {"version", copy->plan.version}});

  platform::SpawnOptions o;
  o.program = program.string();
  o.args = {"--takeover", "--restart"};
  o.cwd = stage;
  o.new_session = true;
  auto child = platform::spawn(o);
  if (!child) return false;
  // The child has to outlive this process's handle on it, because it takes over from the manager
  // that started it.
  child->detach();
  return true;
}

bool launch_new_manager(ManagerUpdateContext& ctx) {
  return launch_new_manager(ctx,
                            [](const fs::path& folder) { return app::running_exes_in(folder); });
}

}  // namespace zyv::selfupdate
