/*
 * Reduces a status snapshot to a few readiness answers and picks the next screen from such
 * answers. machine_ok joins the service match, the installed apps and dependencies, and the
 * download plan into one verdict. decide works on the flags in ScreenInputs instead of the
 * snapshot, and it only names an effect without carrying it out. Nothing here keeps state, so
 * equal inputs give equal decisions.
 */
#include "app/rules.h"

#include <algorithm>

#include "zyv/platform/text.h"

namespace zyv::desktop {

std::string_view screen_name(Screen s) {
  switch (s) {
    case Screen::take_over:
      return "take_over";
    case Screen::take_over_failed:
      return "take_over_failed";
    case Screen::inspect:
      return "inspect";
    case Screen::pick_disk:
      return "pick_disk";
    case Screen::installing:
      return "installing";
    case Screen::moving:
      return "moving";
    case Screen::done:
      return "done";
    case Screen::home:
      return "home";
  }
  // Reached only by a value outside the enum, since every enumerator returns above.
  return "take_over";
}

bool service_is_current(const StatusSnapshot& s) {
  std::string expected = platform::trim_unicode(s.service.manager_version);
  // The version the service part names wins; the manager's own version stands in only when that
  // one is blank.
  if (expected.empty()) expected = platform::trim_unicode(s.manager_version);
  if (!s.service.installed || expected.empty()) return false;
  const std::string reported = platform::trim_unicode(s.service.version);
  if (reported.empty()) return false;
  return reported == expected;
}

bool app_entry_installed(const catalogue::AppInfo& entry, const StatusSnapshot& s) {
  auto it = std::find_if(s.app_statuses.begin(), s.app_statuses.end(),
                         [&](const AppStatus& st) { return st.app_id == entry.id; });
  if (it == s.app_statuses.end() || it->installed_version.empty()) return false;
  const auto at = entry.install_dir.rfind('@');
  // A folder without "@" pins no version, so any recorded version counts as installed.
  if (at == std::string::npos) return true;
  const std::string_view wanted = std::string_view(entry.install_dir).substr(at + 1);
  // The match is exact: a folder ending in "@1.2" accepts "1.2" but not "1.2.0". A trailing "@"
  // pins nothing.
  return wanted.empty() || wanted == it->installed_version;
}

bool snapshot_ready(const StatusSnapshot& s) {
  // all_of is true for an empty list, so without this test a snapshot with nothing loaded would
  // count as ready.
  if (s.apps.empty() || s.deps.empty()) return false;
  if (!std::all_of(s.deps.begin(), s.deps.end(),
                   [](const install::DepEntry& d) { return d.installed; })) {
    return false;
  }
  return std::all_of(s.apps.begin(), s.apps.end(),
                     [&](const catalogue::AppInfo& a) { return app_entry_installed(a, s); });
}

bool machine_ok(const StatusSnapshot& s) {
  return service_is_current(s) && snapshot_ready(s) && s.plan_ready;
}

Decision decide(Screen from, const ScreenInputs& in) {
  const bool all_ok = in.ready && in.plan && in.current;
  switch (from) {
    case Screen::take_over:
      if (in.current && in.ready && in.plan) return {Screen::home};
      // Tested before sync_failed and the time limit, so a service that is current moves on even
      // after a failed sync.
      if (in.current) return {Screen::inspect, Effect::start_refresh_catalogue};
      if (in.sync_failed) return {Screen::take_over_failed};
      if (!in.takeover_started) return {Screen::take_over, Effect::start_takeover};
      if (!in.takeover_elapsed_secs) return {Screen::take_over};
      // At exactly 180 seconds the screen still waits; 181 is the first value that fails.
      if (*in.takeover_elapsed_secs > kTakeoverLimitSecs) return {Screen::take_over_failed};
      return {Screen::take_over};
    case Screen::take_over_failed:
    case Screen::pick_disk:
      // No input leaves these two screens through this table.
      return {from};
    case Screen::inspect:
      // A running refresh holds the screen here even when everything else is ready.
      if (in.ready && in.plan && !in.refreshing) return {Screen::home};
      return {Screen::inspect};
    case Screen::installing:
      return {all_ok ? Screen::done : Screen::installing};
    case Screen::moving:
      if (in.migrate_done_ok) return {Screen::moving, Effect::relaunch};
      return {Screen::moving};
    case Screen::done:
      if (all_ok) return {Screen::done};
      return {in.progress ? Screen::installing : Screen::inspect};
    case Screen::home:
      if (all_ok) return {Screen::home};
      if (in.progress) return {Screen::installing};
      return {Screen::inspect, Effect::start_refresh_catalogue};
  }
  return {from};
}

}  // namespace zyv::desktop
