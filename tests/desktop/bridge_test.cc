// What the window hears from the bridge: each view has a change signal of its own, and a poll
// fires only the signals of the views whose value it changed (none when nothing changed), so
// an idle window re-evaluates no binding.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <array>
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
    core.udp_check = varo_result(true);
    core.refresh_manifest_ok = true;
    open();
    exec.run_ready();
    ASSERT_EQ(app->current_screen, Screen::home);
    const QMetaObject* mo = bridge.metaObject();
    for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
      const QMetaProperty p = mo->property(i);
      if (p.isConstant()) continue;  // a list model: its rows say what changed
      ASSERT_TRUE(p.hasNotifySignal()) << p.name();
      spies.emplace(p.name(), std::make_unique<QSignalSpy>(&bridge, p.notifySignal()));
    }
    RowListModel* cards = bridge.appCards();
    card_changes = std::make_unique<QSignalSpy>(cards, &RowListModel::dataChanged);
    card_moves[0] = std::make_unique<QSignalSpy>(cards, &RowListModel::rowsInserted);
    card_moves[1] = std::make_unique<QSignalSpy>(cards, &RowListModel::rowsRemoved);
    // One more poll settles what the first one left (its status line).
    poll();
  }
  void clear() {
    for (auto& [name, spy] : spies) spy->clear();
    card_changes->clear();
    for (auto& spy : card_moves) spy->clear();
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
    if (!card_changes->isEmpty() || !card_moves[0]->isEmpty() || !card_moves[1]->isEmpty()) {
      out.insert("appCards");
    }
    return out;
  }
  // The rows of the app cards changed in place since the last clear, one entry per row.
  std::set<int> changed_cards() const {
    std::set<int> rows;
    for (const QList<QVariant>& args : *card_changes) {
      const auto top = args.at(0).value<QModelIndex>().row();
      const auto bottom = args.at(1).value<QModelIndex>().row();
      for (int r = top; r <= bottom; ++r) rows.insert(r);
    }
    return rows;
  }

  zyv::testing::TempDir state_;
  std::map<std::string, std::unique_ptr<QSignalSpy>> spies;
  std::unique_ptr<QSignalSpy> card_changes;
  std::array<std::unique_ptr<QSignalSpy>, 2> card_moves;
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
      {"an app stops running",
       [](FakeCore& c) { c.app_statuses[0].running = false; },
       {"appCards"}},
      {"a move reports its progress",
       [](FakeCore& c) { c.migrate_json = R"({"running":true,"percent":12.5})"; },
       {"moving"}},
  };
  for (const auto& c : cases) {
    c.change(core);
    poll();
    EXPECT_EQ(fired(), c.want) << c.what;
    if (c.want.contains("appCards")) {
      EXPECT_EQ(changed_cards(), std::set<int>{0}) << c.what;  // only that app's card
    }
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
  for (const char* same : {"frame", "apps", "appCards", "settings", "screen", "inspect"}) {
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
