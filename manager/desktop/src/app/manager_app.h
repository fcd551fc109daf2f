// The main window's state and logic, without any window: the fields the screens draw, the
// poll loop that replaces the snapshot, the screen state machine, the click handlers and the
// user actions. Touched only on the UI thread; background work gets copies and reports back
// through the executor's UI queue.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_core.h"
#include "app/help_page.h"
#include "app/readers.h"
#include "app/rules.h"
#include "app/runtime.h"
#include "app/snapshot.h"

namespace zyv::desktop {

enum class Page : std::uint8_t { apps = 0, settings = 1, help = 2 };

// The tab labels of the home screen; the tab of a page has the element id "tab-" + label.
std::string_view page_label(Page p);

// Thirteen 0xRRGGBB colours in slot order (bg, panel, card, card_alt, text, muted, line,
// accent, on_accent, ok, warn, danger, accent_soft) and the dark flag.
struct Palette {
  std::array<std::uint32_t, 13> colours{};
  bool dark = true;
  bool operator==(const Palette&) const = default;
};
Palette window_palette();

// What ManagerApp works with; each outlives it.
struct AppDeps {
  DesktopCore& core;
  const Clock& clock;
  Executor& executor;
  ExitPath& exit;
  // The window's redraw request (counted by tests).
  std::function<void()> redraw = [] {};
  // Called with the new screen each time the screen changes (with its "screen" event).
  std::function<void(Screen)> screen_changed = [](Screen) {};
  // The issue board, the question service and the screenshot dialog of the Help page.
  BoardApi board = real_board_api();
};

// The times of the poll loop.
struct PollTimings {
  std::chrono::nanoseconds cycle = std::chrono::seconds(1) + std::chrono::nanoseconds(200'000'000);
  std::chrono::nanoseconds after_panic = std::chrono::seconds(3);
  std::uint64_t ui_seen_every_secs = 300;
  std::uint64_t snap_every_secs = 30;
};

struct RateSample {
  Clock::Mono at;
  std::int64_t received = 0;
  double speed = 0.0;
};

// What the render draws as the window's body.
enum class Body : std::uint8_t {
  settings_page,
  take_over,
  take_over_failed,
  inspect,
  pick_disk,
  installing,
  moving,
  done,
  home,
};

struct RenderChoice {
  Body body = Body::take_over;
  bool home_header = false;  // done, home and the settings overlay sit in the home header
  bool back_button = false;  // the overlay's "返回"
  bool top_bar = false;      // the other screens have the version strip below them
  bool can_go_back = false;  // the drive picker's back button
  bool operator==(const RenderChoice&) const = default;
};

// The render choice as a pure function: the overlay covers every screen; done and home fall
// back to installing and inspect while the machine is not ok.
RenderChoice render_choice(bool settings_open, Screen screen, bool ok, bool return_screen_set,
                           bool data_dirs_answer);

class ManagerApp : public std::enable_shared_from_this<ManagerApp> {
 public:
  // Builds the state with its first snapshot and starts the poll loop on the executor.
  static std::shared_ptr<ManagerApp> create(AppDeps deps, const CoreInitView& init,
                                            std::string data_root, std::uint64_t page,
                                            bool takeover, PollTimings timings = {});

  // --- the fields the window draws -----------------------------------------------------------
  // Help page
  std::optional<std::int64_t> open_topic;
  std::vector<Json> topic_list;
  std::string board_message;
  std::string status_filter;
  std::vector<std::string> images_to_attach;
  std::string answer, answer_mode, disclaimer;
  std::vector<std::string> reference_titles;
  std::optional<Json> topic_detail;
  std::string title_input, description_input, reply_input, question_input;
  // What the last question came back with when it brought no answer (the quick ask shows it
  // beside the board notice).
  std::string ask_notice;
  std::uint8_t help_tab = 0;
  bool board_busy = false, new_topic_form_open = false, list_loaded = false, asking = false;
  // The window. The status line is written through set_status, which says whether it tells
  // of a failure (the main frame draws those in the danger colour).
  std::string status_line;
  bool status_failed = false;
  // The core's own start-up error; not empty while the core failed to start.
  std::string core_init_error;
  std::string device_id;
  std::string pick_message;
  std::vector<ReuseRootRow> reuse_root_list;
  std::optional<std::string> picked_disk;
  std::optional<std::string> move_offer;
  std::uint64_t move_offer_bytes = 0;
  std::optional<RateSample> rate_sample;
  std::optional<Clock::Mono> takeover_started_at;
  CatalogueFetch last_catalogue_fetch;
  std::shared_ptr<const StatusSnapshot> snapshot;
  std::string siliconflow_key_input, telecom_key_input, zhisheng_key_input, draft_folder_input;
  double settings_scroll = 0.0;
  bool takeover_started = false;
  bool dark_palette = true;
  bool catalogue_refreshing = false;
  bool settings_open = false;
  Page home_tab = Page::apps;
  Screen current_screen = Screen::take_over;
  std::optional<Screen> return_screen;
  // core_data_dirs as last asked (once per applied snapshot, never per frame).
  bool data_dirs_answer = false;
  // switch_disk's check of the chosen drive runs; the picker ignores clicks meanwhile.
  bool disk_check_running = false;

  // --- render --------------------------------------------------------------------------------
  bool ok() const;
  RenderChoice render() const;

  // --- clicks --------------------------------------------------------------------------------
  // Runs the handler of an element id with the value the element captured when drawn; false
  // for an id without a handler.
  bool click(std::string_view id, const Json& captured = Json());

  // --- poll loop closures ----------------------------------------------------------------------
  void udp_check_result(bool catalogue_ok, bool udp_ok);
  void estimate_download_rate(StatusSnapshot& fresh);
  void apply_snapshot(StatusSnapshot fresh, bool data_dirs);

  // --- user actions --------------------------------------------------------------------------
  // Runs `body` off the UI thread and then `result` on the UI thread, with the start and end
  // events; the label is the caller's file name and line.
  template <class T>
  void run_action(std::function<T()> body, std::function<void(ManagerApp&, T)> result,
                  std::source_location where = std::source_location::current());
  void action_panic_result(std::string message, bool failed = true);
  // Replaces the status line whole.
  void set_status(std::string text, bool failed = false);

  void start_refresh_catalogue();
  void start_service_sync();
  void prepare_now();
  void retry_takeover();
  // "装到这里": whether the data root holds data, then a move proposal, a return, or the switch
  // of an empty data root (with a restart when the core asks for one). The disk walk runs off
  // the UI thread, its steps and results in this order.
  void switch_disk(std::string path);
  void start_move();
  void launch_app(std::string app_id);
  void clean_space();
  void save_settings();
  void set_precision_mode(std::string mode);
  void pick_draft_folder();
  void install_service();
  void uninstall_service();
  void use_new_version();
  void open_path(const std::string& path);

  void reset_topic_form();
  // The Help page's board actions.
  void refresh_issues();
  void open_issue(std::int64_t id);
  void ask_ai();
  void post_issue();
  void send_reply(std::int64_t id);
  void pick_screenshot();
  void redraw() { deps_.redraw(); }

  AppDeps& deps() { return deps_; }
  const AppDeps& deps() const { return deps_; }

 private:
  ManagerApp(AppDeps deps, PollTimings timings) : deps_(std::move(deps)), timings_(timings) {}
  void start_poll();
  void run_action_labelled(std::string label,
                           std::function<std::function<void(ManagerApp&)>()> body);

  AppDeps deps_;
  PollTimings timings_;
};

// The action label: the last component of the source path (split at "/" and "\") and the line.
std::string action_label(const std::source_location& where);

// The chain of one user action, on the UI thread: "act_start", the body in the background,
// then "act_end" and the result, or "act_panic" and the panic text in the status line.
void run_action_chain(std::weak_ptr<ManagerApp> app, AppDeps deps, std::string label,
                      std::function<std::function<void(ManagerApp&)>()> body);

template <class T>
void ManagerApp::run_action(std::function<T()> body, std::function<void(ManagerApp&, T)> result,
                            std::source_location where) {
  // The body's value is carried to the UI thread inside the closure that applies it.
  run_action_labelled(action_label(where),
                      [body = std::move(body),
                       result = std::move(result)]() mutable -> std::function<void(ManagerApp&)> {
                        auto value = std::make_shared<T>(body());
                        return [result, value](ManagerApp& app) mutable {
                          result(app, std::move(*value));
                        };
                      });
}

// The size text of the clean-up report: "512 B", "1.5 KB" ... (no "/s").
std::string size_text(std::uint64_t bytes);

}  // namespace zyv::desktop
