/*
 * Answers the front end's questions about the background service, the manager gate and the data
 * root's layout. The service state is put together from the system's service query, the control's
 * record of a replacement, the process watch and the version files. It is not a pure read: a
 * service found healthy closes an open replacement, and a change in the main facts is written to
 * the event log. State is copied out of the core in short calls, and the slower lookups run on
 * those copies. The other two reports only read.
 */
#include "api/core/service_state_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "api/core/core_api.h"
#include "app/service_files.h"
#include "app/settings.h"
#include "app/status.h"
#include "catalogue/reading.h"
#include "log/crash.h"
#include "selfupdate/manager_update.h"
#include "selfupdate/version_gate.h"
#include "service_control/control.h"
#include "service_control/takeover.h"
#include "service_protocol/pending.h"
#include "service_protocol/service_json.h"
#include "state/core_state.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/text.h"

namespace zyv::api {
namespace {

using OJson = nlohmann::ordered_json;

// Compact output. Bytes that are not valid UTF-8, as a path may hold, become U+FFFD; the library's
// default handler would throw on them.
std::string dump(const OJson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing member or one of another type reads as false, so the callers need no checks of their
// own.
bool flag(const OJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const OJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ServiceStateHooks::ServiceStateHooks()
    // The front end asks for the service state every poll: the names are looked for in the
    // process watch its status queries share, each process's name lowered once for all of
    // them. A name counts as the service's own check has it: the program's name, lower-cased,
    // contains it without ".exe".
    : any_process_running([](const std::vector<std::string>& exes,
                             std::chrono::milliseconds scan_reuse) {
        std::vector<std::string> wanted;
        for (const std::string& exe : exes) {
          std::string w = platform::unicode_lower(exe);
          // "ZyvDesk.exe" becomes "zyvdesk". A name that is nothing but ".exe" ends up empty and
          // is dropped, because an empty text is contained in every process name and would always
          // match.
          if (w.ends_with(".exe")) w.resize(w.size() - 4);
          if (!w.empty()) wanted.push_back(std::move(w));
        }
        if (wanted.empty()) return false;
        const auto processes = app::process_watch().index(scan_reuse);
        return std::any_of(wanted.begin(), wanted.end(),
                           [&](const std::string& w) { return processes->some_name_contains(w); });
      }),
      read_pending_update([](const store::Store& store) {
        return service::read_pending_update(store, selfupdate::find_manager_exe);
      }),
      control(&service_control()) {}

std::string core_service_state_json(const ServiceStateHooks& h) {
  return dump(core_service_state(h));
}

// The two function hooks may be empty, but `control` is used without a check and must point to a
// live context. Without a core the report is still complete; the pending update stays empty and
// nothing is logged.
Json core_service_state(const ServiceStateHooks& h) {
  const service::ServiceQuery q = service::scm_query_service();
  // Taken once so that the sync members of the report come from one moment; the closing step
  // further down asks again.
  const service::ServiceSyncStatus seen = h.control->sync_status();
  auto core = state::core_slot_get();
  // The manager check shares the scans of the core's status queries; without a core, the
  // product's reuse.
  const app::Settings status =
      core ? core->with([](state::CoreState& s) { return s.app_status; }) : app::Settings{};

  OJson j;
  j["installed"] = q.installed;
  j["running"] = q.running;
  j["manager_running"] =
      h.any_process_running &&
      h.any_process_running({"zyv_manager.exe", "zyvdesk.exe"}, status.process_scan_reuse);
  // Filled with empty text first: the members then exist even when nothing is pending, and an
  // ordered object keeps their place when a value is assigned later.
  j["pending_version"] = "";
  j["pending_stage"] = "";
  const std::string deployed = service::read_deployed_service_version();
  const std::string shipped = app::read_shipped_service_version();
  j["version"] = deployed;
  j["deployed_version"] = shipped;
  j["deploy_dir"] = app::service_home().string();
  // Decided on what was read above: the front end asks every poll.
  j["needs_upgrade"] = service::service_needs_upgrade(q.installed, shipped, deployed);
  j["manager_version"] = service::kManagerVersionText;
  j["sync_state"] = seen.state;
  j["sync_detail"] = seen.detail;
  j["sync_started_at"] = seen.started_at;
  j["syncing"] = seen.state == "running";

  if (core && h.read_pending_update) {
    // Cloned so that the hook, which may go to the disk, runs outside the call on the core.
    store::Store store = core->with([](state::CoreState& s) { return s.store.clone(); });
    if (auto p = h.read_pending_update(store)) {
      j["pending_version"] = p->version;
      j["pending_stage"] = util::path_file_name(p->stage_dir);
    }
  }

  // A replacement the service finished on its own is closed here.
  const bool healthy = q.installed && q.running &&
                       platform::trim_unicode(text(j, "version")) == service::kManagerVersionText;
  // Asked anew, as the replacement may have moved on while the files and processes were looked at.
  // Healthy means installed, running and deployed at this manager's own version; only then does
  // "running" or "failed" turn into "ok". Other states are left alone.
  const std::string now_state = h.control->sync_status().state;
  if (healthy && (now_state == "running" || now_state == "failed")) {
    h.control->set_sync_status("ok", "");
    j["sync_state"] = "ok";
    j["sync_detail"] = "";
    if (core) {
      // The marker records the version that was reached. If it cannot be written, the error goes
      // to soft_fail and the report is still returned.
      auto marker = core->with(
          [](state::CoreState& s) { return service::service_sync_marker_path(s.store); });
      log::soft_fail("service", "写换服务完成标记 service_sync.txt",
                     util::write_file_atomic(marker, service::kManagerVersionText));
    }
  }

  const auto b = [](bool v) { return v ? "true" : "false"; };
  // The six facts joined with "|". A service that is not installed, with no manager running, no
  // version known and no upgrade due, gives "false|false|false|||false". Pending and sync members
  // are left out, so a change in those alone causes no event.
  std::string digest =
      fmt::format("{}|{}|{}|{}|{}|{}", b(flag(j, "installed")), b(flag(j, "running")),
                  b(flag(j, "manager_running")), text(j, "version"), text(j, "deployed_version"),
                  b(flag(j, "needs_upgrade")));
  // The control is asked before the core is tested, so it sees the digest of each poll, with or
  // without a core.
  if (h.control->service_state_changed(digest) && core) {
    // The change is the core's to record: without one there is no log of this window's.
    if (auto log = core->with([](state::CoreState& s) { return s.event_log; })) {
      OJson fields;
      fields["installed"] = j["installed"];
      fields["running"] = j["running"];
      fields["manager_running"] = j["manager_running"];
      fields["version"] = j["version"];
      fields["deployed_version"] = j["deployed_version"];
      fields["needs_upgrade"] = j["needs_upgrade"];
      fields["manager_version"] = service::kManagerVersionText;
      fields["sync_state"] = seen.state;
      fields["sync_detail"] = seen.detail;
      log->event("service", "service_state",
                 util::parse_json_strict(dump(fields)).value_or(Json()));
    }
  }
  return j;
}

// The catalogue and the failed mark of the manager's update are read in one call so they fit
// together; the gate is then decided on the copies.
std::string core_manager_gate() {
  auto core = state::core_slot_get();
  if (!core) return "";
  auto [catalogue, failed] = core->with([](state::CoreState& s) {
    return std::pair{s.catalogue, s.manager_update.state == "failed"};
  });
  return selfupdate::manager_version_gate(catalogue, failed).value_or("");
}

std::string core_install_status() { return dump(core_install_state()); }

Json core_install_state() {
  auto core = state::core_slot_get();
  if (!core) return OJson{{"ok", false}};
  return core->with([](state::CoreState& s) {
    const std::int64_t have = s.store.layout_rev();
    // Starts equal to `have`, so without a catalogue there is nothing to disagree with and "ok" is
    // true.
    std::int64_t want = have;
    std::string policy = "full";
    if (s.catalogue) {
      want = catalogue::catalogue_layout_rev(*s.catalogue);
      if (std::string ip = s.catalogue->str("install_policy"); !ip.empty()) policy = ip;
    }
    OJson o;
    // Revision 0 passes whatever the catalogue wants. With 4 wanted, 0 and 4 are fine while 3 is
    // not.
    o["ok"] = have == 0 || have == want;
    o["have"] = have;
    o["want"] = want;
    o["policy"] = policy;
    o["root"] = s.store.root.string();
    return o;
  });
}

}  // namespace zyv::api
