// The view builders of the main road: installing, moving, done, inspect, the main frame's
// header, the home tabs, the Apps page and the Settings page. Each is a pure function of the
// snapshot and a few ManagerApp values; the window only lays out what they return. Colours
// are named by palette slot ("text", "muted", "ok", "warn", "danger", "accent" ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_core.h"
#include "app/manager_app.h"
#include "app/snapshot.h"

namespace zyv::desktop {

// A clickable button: its element id, its label and whether it is the primary (accent) form.
struct ButtonView {
  std::string id;
  std::string label;
  bool primary = true;
  bool operator==(const ButtonView&) const = default;
};

// A line of text with the palette slot of its colour.
struct TextLine {
  std::string text;
  std::string slot = "muted";
  bool operator==(const TextLine&) const = default;
};

// The size text of a signed byte count (a negative count is 0).
std::string size_text_signed(std::int64_t bytes);
// "{}%" of a percentage rounded to the nearest whole number, an exact half to the even one.
std::string percent_text(double percent);

// --- installing --------------------------------------------------------------------------------
struct InstallRow {
  std::string name;
  std::optional<std::string> size;  // absent for runtime-environment and application rows
  std::string status;
  std::string status_slot = "muted";
  bool operator==(const InstallRow&) const = default;
};

struct InstallingView {
  bool failed = false;
  std::string title;
  std::string title_slot;
  double fraction = 0.0;
  std::string percent;  // shown only when not failed
  std::string status;   // shown only when not failed
  std::string detail;
  std::int64_t complete_files = 0;  // the "已完成 {} 个文件" header when above 0
  std::vector<InstallRow> rows;     // none: "正在连服务器，还没拿到文件清单…"
  std::optional<ButtonView> retry;  // install-retry
  std::string empty_text;
  std::string footnote;
};
// `now_unix` is the wall clock at drawing time, for the wait before the next automatic try.
InstallingView render_installing(const StatusSnapshot& s, std::int64_t now_unix);

// --- moving ------------------------------------------------------------------------------------
struct MovingView {
  float fraction = 0.0F;
  std::string percent;
  std::string copied_line;
  std::string file_line;
  std::optional<std::string> warning;  // when files failed
  std::string footer;
  std::optional<ButtonView> back;  // moving-back, once the move ended without ok
};
MovingView render_moving(const StatusSnapshot& s);
// The drive picker's message after a move that ended without ok.
std::string moving_back_message(const MigrateView& m);

// --- done --------------------------------------------------------------------------------------
struct DoneView {
  std::string title = "可以用了";
  std::string title_slot = "ok";
  std::string subtitle = "全部文件都在盘上，后台服务也在跑。";
  ButtonView open{"done-open", "打开", true};
  std::string footer;
};
DoneView render_done(const StatusSnapshot& s);

// --- main frame --------------------------------------------------------------------------------
struct MainFrameView {
  std::string title = "ZYV";
  std::string version_label;                 // empty when the own version is blank
  std::optional<TextLine> service;           // absent when nothing is shown
  std::optional<ButtonView> service_button;  // svc-sync-retry or svc-sync-now
  ButtonView right;                          // back or open-settings
  std::optional<std::string> banner;         // the downloaded new version
  std::optional<ButtonView> banner_button;
};
MainFrameView render_main_frame(const StatusSnapshot& s, bool back, std::int64_t now_unix);
// The line under the main frame's header: the status line's latest text, in danger when it
// tells of a failure; none while it is empty.
std::optional<TextLine> render_status_line(std::string_view text, bool failed);
// The whole seconds the header says a service swap has waited.
std::int64_t sync_waited_secs(std::int64_t sync_started_at, std::int64_t now_unix);

// --- home --------------------------------------------------------------------------------------
struct TabView {
  std::string id;
  std::string label;
  bool selected = false;
  bool operator==(const TabView&) const = default;
};
struct HomeView {
  std::vector<TabView> tabs;
  bool help_page = false;  // else the Apps page
};
HomeView render_home(Page page);

// --- inspect -----------------------------------------------------------------------------------
struct InfoRow {
  std::string label;
  std::string value;
  std::string value_slot = "text";
  std::string label_slot = "muted";
  bool operator==(const InfoRow&) const = default;
};
InfoRow info_row(std::string value_slot, std::string label_slot, std::string label,
                 std::string value);

struct InspectView {
  bool ready = false;
  std::string title;
  std::string subtitle;
  std::vector<InfoRow> rows;            // none while the core failed to start
  std::optional<TextLine> core_failed;  // "core 初始化异常：{}" in place of the rows
  std::optional<std::string> reuse_note;
  std::optional<ButtonView> main_button;  // inspect-open or inspect-resume
  ButtonView change_disk{"inspect-change-disk", "换个盘装", false};
  std::string footnote = "关掉窗口也会继续，下次打开直接接上进度。";
};
// `core_error` is the core's start-up error: while it is not empty the screen says so instead
// of showing a table of values no core reported, and offers no "接着装" (there is nothing to
// go on with).
InspectView render_inspect(const StatusSnapshot& s, const CatalogueFetch& check, bool checking,
                           std::string_view core_error = {});

// --- apps page ---------------------------------------------------------------------------------
std::vector<const catalogue::AppInfo*> unrevoked_apps(const std::vector<catalogue::AppInfo>& apps);

struct StepRow {
  bool done = false;
  std::string dot_slot;
  std::string title;
  std::string title_slot;
  std::string description;
  std::optional<ButtonView> button;
  bool operator==(const StepRow&) const = default;
};
StepRow step_row(bool done, std::string title, std::string description,
                 std::optional<ButtonView> button);
ButtonView service_step_button(std::string label);

struct AppCard {
  std::string id;  // app-card-<catalogue id>
  std::string app_id;
  std::string title;
  std::string tagline;  // empty: left out
  bool running = false;
  bool clickable = false;
  std::string status;
  std::string status_slot;
  std::string corner;
  std::string corner_slot;
  bool operator==(const AppCard&) const = default;
};

// The stall line for an activity file of this age, or absent below nothing (never absent for
// a given age).
TextLine stall_line(std::uint64_t age_secs);
// The install progress as the Apps page reads it: its fraction and its text.
double apps_progress_fraction(const install::InstallProgress& p);
std::string apps_progress_text(const install::InstallProgress& p);

struct AppsPageView {
  int steps_left = 0;
  std::string ready_line;  // when steps_left is 0
  std::string warn_title;
  std::string warn_body;
  std::vector<StepRow> steps;  // the service row and the application row
  bool apps_ready = false;
  std::string progress_line;
  std::optional<double> progress_fraction;  // the bar, with an install progress
  std::optional<TextLine> stall;
  std::optional<ButtonView> prepare;  // step-prepare, when no preparation runs
  std::string waiting_box;            // "正在准备，请稍候…" while one runs
  std::string action_hint;
  std::vector<AppCard> cards;
};
AppsPageView render_apps_page(const StatusSnapshot& s);

// --- settings page -----------------------------------------------------------------------------
// The makers' website when the settings name none.
inline constexpr const char* kDefaultWebsite = "https://www.zyv.example/";

struct KeyRow {
  std::string label;
  std::string hint_line;
  std::string provider;
  std::string input_id;
  bool set = false;
  std::string pill;
  std::string pill_slot;
  std::string mask;
  std::string input_hint;
  bool operator==(const KeyRow&) const = default;
};

struct PrecisionCard {
  std::string label;
  std::string description;
  std::string id;
  std::string mode;
  bool selected = false;
  bool operator==(const PrecisionCard&) const = default;
};

struct SettingsPageView {
  std::string versions_line;
  std::string folder_line;
  std::vector<PrecisionCard> precision;
  std::string precision_note;  // empty: no line
  std::vector<KeyRow> keys;
  bool service_on = false;
  std::string service_pill;
  std::string service_pill_slot;
  std::string service_description;
  ButtonView service_install;
  std::optional<ButtonView> service_uninstall;
  std::string space_line;
  std::string website;  // what set-site opens
  std::string footer;
};
SettingsPageView render_settings_page(const StatusSnapshot& s);

}  // namespace zyv::desktop
