// What the window hears from the bridge: each view has a change signal of its own, and a poll
// fires only the signals of the views whose value it changed (none when nothing changed), so
// an idle window re-evaluates no binding.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "desktop/fixture_world.h"
#include "desktop/window_support.h"

namespace zyv::desktop::testing {
namespace {

class BridgeTest : public WindowTest {
 protected:
  // The window on the home screen of the "ready" world, with one spy per change signal.
  void SetUp() override {
    WindowTest::SetUp();
    load_fixture(core, clock, state_.path(), "ready");
    core.udp_check = R"({"ok":true})";
    core.refresh_manifest_ok = true;
    open();
    exec.run_ready();
    ASSERT_EQ(app->current_screen, Screen::home);
    const QMetaObject* mo = bridge.metaObject();
    for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
      const QMetaProperty p = mo->property(i);
      ASSERT_TRUE(p.hasNotifySignal()) << p.name();
      spies.emplace(p.name(), std::make_unique<QSignalSpy>(&bridge, p.notifySignal()));
    }
    // One more poll settles what the first one left (its status line).
    poll();
  }
  void clear() {
    for (auto& [name, spy] : spies) spy->clear();
  }
  // The next poll cycle, run to its end.
  void poll() {
    clear();
    exec.advance(timings.cycle);
  }
  // The views whose change signal fired since the last clear.
  std::set<std::string> fired() const {
    std::set<std::string> out;
    for (const auto& [name, spy] : spies) {
      if (!spy->isEmpty()) out.insert(name);
    }
    return out;
  }

  zyv::testing::TempDir state_;
  std::map<std::string, std::unique_ptr<QSignalSpy>> spies;
};

TEST_F(BridgeTest, EveryViewHasASignalOfItsOwn) {
  std::set<QByteArray> names;
  for (const auto& [property, spy] : spies) names.insert(spy->signal());
  EXPECT_EQ(names.size(), spies.size());
}

TEST_F(BridgeTest, APollThatChangesNothingFiresNoSignal) {
  for (int round = 0; round < 3; ++round) {
    poll();
    EXPECT_EQ(fired(), std::set<std::string>{}) << "round " << round;
  }
  EXPECT_EQ(app->current_screen, Screen::home);
}

TEST_F(BridgeTest, APollFiresOnlyTheSignalsOfTheViewsItChanged) {
  struct Case {
    const char* what;
    std::function<void(FakeCore&)> change;
    std::set<std::string> want;
  } cases[] = {
      {"a key is set",
       [](FakeCore& c) {
         c.keys_json = R"({"siliconflow":{"set":true,"mask":"****"},)"
                       R"("telecom":{"set":true,"mask":"**"}})";
       },
       {"settings"}},
      {"an app stops running", [](FakeCore& c) { c.app_statuses[0].running = false; }, {"apps"}},
      {"a move reports its progress",
       [](FakeCore& c) { c.migrate_json = R"({"running":true,"percent":12.5})"; },
       {"moving"}},
  };
  for (const auto& c : cases) {
    c.change(core);
    poll();
    EXPECT_EQ(fired(), c.want) << c.what;
    poll();
    EXPECT_EQ(fired(), std::set<std::string>{}) << c.what << ", once more";
  }
}

TEST_F(BridgeTest, AClickFiresOnlyWhatItChanged) {
  // The help tab: the page and what it shows change, the snapshot's views do not.
  clear();
  ASSERT_TRUE(bridge.click(QString::fromUtf8("tab-帮助")));
  exec.run_ready();
  const std::set<std::string> got = fired();
  EXPECT_TRUE(got.contains("page"));
  EXPECT_TRUE(got.contains("home"));
  for (const char* same : {"frame", "apps", "settings", "screen", "inspect"}) {
    EXPECT_FALSE(got.contains(same)) << same;
  }
}

// A view that nothing follows is not built on a redraw, and shows the state of when it is read.
TEST_F(AppTest, AViewNothingFollowsIsBuiltWhenRead) {
  make();
  AppBridge bridge;
  bridge.attach(app);
  core.keys_json = R"({"siliconflow":{"set":false}})";
  apply_now();
  bridge.refresh();
  const QVariantMap before = bridge.settings();
  core.keys_json = R"({"siliconflow":{"set":true,"mask":"****"}})";
  apply_now();
  bridge.refresh();
  EXPECT_NE(bridge.settings(), before);
  EXPECT_EQ(bridge.settings(), bridge.settings());
}

}  // namespace
}  // namespace zyv::desktop::testing
