/*
 * Checks the rules that choose what the manager window shows, mostly as tables of inputs and
 * wanted answers. Small rules judge a status snapshot: whether the service is current, an app
 * installed, everything ready. A decision function then takes the present screen and such yes/no
 * inputs and gives the next screen with an effect to start, and a render choice turns the screen
 * into a body, header and bars. The rows call these functions directly, without a window or a
 * core.
 */
#include <gtest/gtest.h>

#include "app/manager_app.h"
#include "app/rules.h"

namespace zyv::desktop {
namespace {

// The installed version must equal the expected one as text after trimming, so 1.0.037 is not
// 1.0.37 and a newer 1.0.38 is not current either. A blank expectation falls back to the manager's
// own version; the ideographic space U+3000 counts as blank. If both are empty, nothing is
// current.
TEST(Rules, ServiceIsCurrent) {
  struct Row {
    bool installed;
    const char* version;
    const char* expected;  // the service part's manager_version
    const char* own;
    bool want;
  } rows[] = {
      {true, "1.0.37", "1.0.37", "1.0.37", true},
      {true, " 1.0.37\t", "1.0.37", "1.0.37", true},
      {true, "1.0.37", "", "1.0.37", true},
      {true, "1.0.37", " \u3000", " 1.0.37 ", true},
      {true, "1.0.38", "", "1.0.37", false},
      {false, "1.0.37", "1.0.37", "1.0.37", false},
      {true, "", "1.0.37", "1.0.37", false},
      {true, "1.0.037", "1.0.37", "1.0.37", false},
      {true, "1.0.37", "", "", false},
  };
  for (const auto& r : rows) {
    StatusSnapshot s;
    s.service.installed = r.installed;
    s.service.version = r.version;
    s.service.manager_version = r.expected;
    s.manager_version = r.own;
    EXPECT_EQ(service_is_current(s), r.want) << r.version << "|" << r.expected << "|" << r.own;
  }
}

TEST(Rules, AppEntryInstalled) {
  struct Row {
    const char* install_dir;
    const char* recorded;  // nullptr: no status for the id
    bool want;
  } rows[] = {
      {"a", "1.0", true},       {"a", "", false},          {"a", nullptr, false},
      {"a@", "x", true},        {"a@1.2", "1.2.0", false}, {"a@1.2", "1.2", true},
      {"a@b@1.2", "1.2", true}, {"a@1.2", " 1.2", false},  {"a@V1", "v1", false},
  };
  for (const auto& r : rows) {
    StatusSnapshot s;
    catalogue::AppInfo e;
    e.id = "a";
    e.install_dir = r.install_dir;
    s.app_statuses.push_back(AppStatus{"other", "1.2", false});
    if (r.recorded) s.app_statuses.push_back(AppStatus{"a", r.recorded, false});
    s.app_statuses.push_back(AppStatus{"a", "later", false});  // only the first counts
    // For a row without a status this takes the "later" record off again, so the list holds no
    // entry for the app.
    if (!r.recorded) s.app_statuses.pop_back();
    EXPECT_EQ(app_entry_installed(e, s), r.want)
        << r.install_dir << " " << (r.recorded ? r.recorded : "-");
  }
}

// Builds the snapshot up one condition at a time. Empty lists are not ready: there must be an app
// and dependencies, with each dependency and the app installed.
TEST(Rules, Readiness) {
  StatusSnapshot s;
  EXPECT_FALSE(snapshot_ready(s));
  s.apps.resize(1);
  s.apps[0].id = "a";
  s.apps[0].install_dir = "a";
  EXPECT_FALSE(snapshot_ready(s));  // no deps
  s.deps = {install::DepEntry{"d", "", true, ""}, install::DepEntry{"e", "", false, ""}};
  s.app_statuses = {AppStatus{"a", "1", false}};
  EXPECT_FALSE(snapshot_ready(s));
  s.deps[1].installed = true;
  EXPECT_TRUE(snapshot_ready(s));
  // An empty version means not installed, so the record's presence alone is not enough.
  s.app_statuses[0].installed_version.clear();
  EXPECT_FALSE(snapshot_ready(s));
}

TEST(Rules, StateTable) {
  using S = Screen;
  using E = Effect;
  // A wanted decision written with a screen alone expects the default effect.
  struct Row {
    S from;
    ScreenInputs in;
    Decision want;
  };
  // The all-good base. The rows switch off single inputs to show which one a screen depends on.
  const ScreenInputs all{.ready = true, .current = true, .plan = true};
  // Takes the inputs by value, so a row's change does not leak into `all`.
  auto with = [](ScreenInputs in, auto f) {
    f(in);
    return in;
  };
  // On take_over a current service wins first: home if ready with a plan, else inspect with a
  // refresh. Otherwise a failed sync ends it, a take-over not yet started is started, and a
  // started one may run 180 s; at 181 it has failed. The failed screen and the disk picker stay
  // put even when all is good, so `decide` does not lead out of them. A finished move stays on its
  // screen and asks for a relaunch.
  const Row rows[] = {
      {S::take_over, all, {S::home}},
      {S::take_over,
       with(all, [](auto& i) { i.plan = false; }),
       {S::inspect, E::start_refresh_catalogue}},
      {S::take_over,
       with(all, [](auto& i) { i.ready = false; }),
       {S::inspect, E::start_refresh_catalogue}},
      {S::take_over, {.ready = true, .plan = true, .sync_failed = true}, {S::take_over_failed}},
      {S::take_over, {.ready = true, .plan = true}, {S::take_over, E::start_takeover}},
      {S::take_over, {.takeover_started = true}, {S::take_over}},
      {S::take_over, {.takeover_started = true, .takeover_elapsed_secs = 180}, {S::take_over}},
      {S::take_over,
       {.takeover_started = true, .takeover_elapsed_secs = 181},
       {S::take_over_failed}},
      {S::take_over, {.sync_failed = true, .takeover_started = true}, {S::take_over_failed}},
      {S::take_over_failed, all, {S::take_over_failed}},
      {S::pick_disk, all, {S::pick_disk}},
      {S::inspect, {.ready = true, .plan = true}, {S::home}},  // current is not tested
      {S::inspect, with(all, [](auto& i) { i.refreshing = true; }), {S::inspect}},
      {S::inspect, with(all, [](auto& i) { i.plan = false; }), {S::inspect}},
      {S::installing, all, {S::done}},
      {S::installing, with(all, [](auto& i) { i.current = false; }), {S::installing}},
      {S::moving, {.migrate_done_ok = true}, {S::moving, E::relaunch}},
      {S::moving, all, {S::moving}},
      {S::done, all, {S::done}},
      {S::done,
       with(all,
            [](auto& i) {
              // Progress with an incomplete plan sends a finished screen back to installing. If
              // the service stops being current, done goes to inspect without an effect, while
              // home also starts a catalogue refresh.
              i.plan = false;
              i.progress = true;
            }),
       {S::installing}},
      {S::done, with(all, [](auto& i) { i.current = false; }), {S::inspect}},
      {S::home, all, {S::home}},
      {S::home,
       with(all,
            [](auto& i) {
              // On home too, running progress leads to installing, here because the snapshot is no
              // longer ready.
              i.ready = false;
              i.progress = true;
            }),
       {S::installing}},
      {S::home,
       with(all, [](auto& i) { i.current = false; }),
       {S::inspect, E::start_refresh_catalogue}},
  };
  for (const auto& r : rows) {
    const Decision got = decide(r.from, r.in);
    EXPECT_EQ(got, r.want) << screen_name(r.from) << " → " << screen_name(got.to) << " effect "
                           << static_cast<int>(got.effect);
  }
}

TEST(Rules, ScreenNames) {
  // The names stand in the order of the enum's values, since the loop casts 0 to 7. A screen
  // inserted in the middle of the enum shifts the ones after it.
  const char* names[] = {"take_over",  "take_over_failed", "inspect", "pick_disk",
                         "installing", "moving",           "done",    "home"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(screen_name(static_cast<Screen>(i)), names[i]);
}

TEST(Render, ChoiceByScreenAndReadiness) {
  using S = Screen;
  // `ok` matters for done and home only: when it is false they show the installing or inspect
  // body, but keep the home header because the screen itself has not changed.
  struct Row {
    bool overlay;
    S screen;
    bool ok;
    Body body;
    bool header;
  } rows[] = {
      {false, S::take_over, true, Body::take_over, false},
      {false, S::take_over_failed, true, Body::take_over_failed, false},
      {false, S::inspect, true, Body::inspect, false},
      {false, S::installing, true, Body::installing, false},
      {false, S::moving, true, Body::moving, false},
      {false, S::done, true, Body::done, true},
      {false, S::done, false, Body::installing, true},
      {false, S::home, true, Body::home, true},
      {false, S::home, false, Body::inspect, true},
  };
  for (const auto& r : rows) {
    const RenderChoice c = render_choice(r.overlay, r.screen, r.ok, false, false);
    EXPECT_EQ(c.body, r.body) << screen_name(r.screen);
    EXPECT_EQ(c.home_header, r.header) << screen_name(r.screen);
    // The top bar and the home header exclude each other: exactly one of them is shown in each of
    // these rows.
    EXPECT_EQ(c.top_bar, !r.header) << screen_name(r.screen);
    EXPECT_FALSE(c.back_button);
  }
  // The overlay covers every screen.
  for (int i = 0; i < 8; ++i) {
    // All 16 pairs of screen and readiness must give the same choice, so nothing of the screen
    // below shows through the settings page.
    for (bool ok : {false, true}) {
      const RenderChoice c = render_choice(true, static_cast<Screen>(i), ok, false, false);
      EXPECT_EQ(c, (RenderChoice{Body::settings_page, true, true, false, false}));
    }
  }
  // The drive picker can go back with a return screen, when ok, or when the core says so.
  EXPECT_FALSE(render_choice(false, S::pick_disk, false, false, false).can_go_back);
  // Each of the three reasons is tried alone, with the other two false, so one that stopped
  // working cannot hide behind another.
  EXPECT_TRUE(render_choice(false, S::pick_disk, false, true, false).can_go_back);
  EXPECT_TRUE(render_choice(false, S::pick_disk, true, false, false).can_go_back);
  EXPECT_TRUE(render_choice(false, S::pick_disk, false, false, true).can_go_back);
}

TEST(Render, Palette) {
  const Palette p = window_palette();
  EXPECT_TRUE(p.dark);
  // Colours are found by index, so their order is part of the contract. These three places, near
  // both ends and in the middle, catch a shift.
  EXPECT_EQ(p.colours[0], 0x0e1116u);
  EXPECT_EQ(p.colours[7], 0x3b82f6u);
  EXPECT_EQ(p.colours[12], 0x1d2634u);
}

}  // namespace
}  // namespace zyv::desktop
