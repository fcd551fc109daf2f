/*
 * Tests the manager's shared core state: how it is built from a store, how jobs begin and end on
 * it, and how its log is shipped. `core_state_new` takes over an opened store and derives the
 * event log and the shipper from it. A `CoreHandle` then wraps the state, and the tests reach it
 * through `with`, which runs a function under the handle's lock. A job is claimed inside that lock
 * by `try_begin_job` and carried out by `run_job` outside it. The last test runs the ship loop on
 * its own thread against a local intake double.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "doubles/log_intake/log_intake.h"
#include "state/core_state.h"
#include "support/temp.h"

namespace {

using namespace zyv::state;
using zyv::Json;
namespace catalogue = zyv::catalogue;
using zyv::doubles::LogIntake;
using zyv::testing::read_text;
using zyv::testing::TempDir;
using Clock = std::chrono::system_clock;

// Decrypts the current day's log file with the log's own key and parses it line by line. A line
// that is not JSON throws and so fails the test.
std::vector<Json> events(const zyv::log::EventLog& log) {
  std::string plain =
      zyv::log::decrypt_log_lines(log.key(), read_text(log.daily_file(Clock::now())));
  std::vector<Json> out;
  std::istringstream in(plain);
  for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l));
  return out;
}

class CoreStateTest : public ::testing::Test {
 protected:
  TempDir dir;
  zyv::testing::ScopedEnv env;
  void SetUp() override {
    env.set("no_proxy", "127.0.0.1");  // the intake double is local
    // Moves the machine, crash and home folders under the temporary folder. The variables unset
    // afterwards could otherwise carry the caller's own paths into the store.
    for (auto [k, sub] : {std::pair{"ZYV_MACHINE_DIR", "machine"},
                          {"ZYV_CRASH_DIR", "crash"},
                          {"HOME", "home"},
                          {"XDG_DATA_HOME", "xdg"}}) {
      env.set(k, (dir.path() / sub).string());
    }
    for (const char* k : {"ZYV_RUNTIME_DIR", "ZYV_HOME", "ZYV_GROUP_ROOT"}) env.unset(k);
  }
  // Each call within a test opens the same root again.
  zyv::store::Store open_store() {
    auto s = zyv::store::Store::open((dir.path() / "root").string());
    EXPECT_TRUE(s) << s.error().full();
    return std::move(*s);
  }
};

TEST_F(CoreStateTest, FreshStateHoldsLogAndShipperForTheStore) {
  auto store = open_store();
  // Copied first, because the store is moved into the state below.
  const auto logs = store.logs_dir;
  const auto dev = store.device_id;
  CoreState s = core_state_new(std::move(store));
  EXPECT_EQ(s.store.logs_dir, logs);
  EXPECT_EQ(s.event_log->logs_dir(), logs);
  EXPECT_EQ(s.event_log->app(), "manager");
  EXPECT_EQ(s.event_log->device_id(), dev);
  EXPECT_EQ(s.log_shipper->endpoint(), "log.zyv.example:14448");
  EXPECT_FALSE(s.catalogue);
  EXPECT_TRUE(s.apps.empty());
  EXPECT_FALSE(s.installing);
  EXPECT_FALSE(s.progress);
  EXPECT_FALSE(s.outcome);
  EXPECT_TRUE(s.manual_models.empty() && s.manual_model_infos.empty());
  EXPECT_EQ(s.manager_update, ManagerUpdateStatus{});
  EXPECT_FALSE(s.manager_update.running || s.manager_update.ready);
  EXPECT_FALSE(s.update_plan);

  auto store2 = open_store();
  store2.config["log_endpoint"] = "127.0.0.1:9";
  EXPECT_EQ(core_state_new(std::move(store2)).log_shipper->endpoint(), "127.0.0.1:9");
  auto store3 = open_store();
  // An empty endpoint counts as not set, so the default applies again.
  store3.config["log_endpoint"] = "";
  EXPECT_EQ(core_state_new(std::move(store3)).log_shipper->endpoint(), "log.zyv.example:14448");
}

TEST_F(CoreStateTest, JobsAlwaysEndAndStoreTheirOutcome) {
  auto core = std::make_shared<CoreHandle>(core_state_new(open_store()));
  core->with([](CoreState& s) {
    EXPECT_FALSE(try_begin_job(s));  // no catalogue yet
    s.catalogue = catalogue::Catalogue();
    EXPECT_TRUE(try_begin_job(s));
    EXPECT_FALSE(try_begin_job(s));  // one job at a time
    // Set by hand in place of an installer, so that the next step can show a successful job
    // turning "installing" into "done".
    s.progress = zyv::records::InstallProgress{};
    s.progress->stage = "installing";
  });
  // Called after `with` has returned, since `run_job` has to reach the same state to store the
  // outcome.
  run_job(core, [] { return zyv::records::InstallOutcome::success(); });
  core->with([](CoreState& s) {
    EXPECT_FALSE(s.installing);
    EXPECT_TRUE(s.outcome->ok);
    EXPECT_EQ(s.progress->stage, "done");
    // Claims the state again, which proves that the finished job released it, and prepares the
    // failing run.
    EXPECT_TRUE(try_begin_job(s));
    s.progress->stage = "downloading";
  });

  // An exception leaving a thread's function ends the whole process, so getting past `join` shows
  // that `run_job` caught it and turned it into an outcome.
  std::thread([&] {
    run_job(core, []() -> zyv::records::InstallOutcome { throw std::runtime_error("磁盘已满"); });
  }).join();
  core->with([](CoreState& s) {
    EXPECT_FALSE(s.installing);
    ASSERT_TRUE(s.outcome);
    EXPECT_FALSE(s.outcome->ok);
    EXPECT_EQ(s.outcome->status, "failed");
    EXPECT_NE(s.outcome->message.find("磁盘已满"), std::string::npos);
    EXPECT_EQ(s.progress->stage, "downloading");  // a failure leaves the stage
  });

  // An exception inside the locked section leaves the mutex usable.
  EXPECT_THROW(core->with([](CoreState&) -> int { throw std::logic_error("x"); }),
               std::logic_error);
  EXPECT_TRUE(core->try_with([](CoreState& s) { EXPECT_FALSE(s.installing); }));
}

TEST_F(CoreStateTest, SlotHoldsOneHandle) {
  EXPECT_EQ(core_slot_get(), nullptr);
  auto core = std::make_shared<CoreHandle>(core_state_new(open_store()));
  core_slot_set(core);
  EXPECT_EQ(core_slot_get(), core);
  // Empties the slot again, because the null check at the top depends on no earlier user leaving a
  // handle in it.
  core_slot_set(nullptr);
  EXPECT_EQ(core_slot_get(), nullptr);
}

// The handle owns its move's copy: a second copy starts only after the first one ended, and the
// handle's end waits for a copy still running (it reports into the handle's move).
TEST_F(CoreStateTest, AHandlesEndWaitsForItsMovesCopy) {
  // Declared outside the handle's scope, since the copies write to it by reference until the
  // handle has ended.
  std::atomic<int> ended{0};
  // Copy n expects exactly n copies to have ended before it: copy 0 sees 0 and leaves 1, copy 1
  // sees 1 and leaves 2. An overlap would show the wrong count.
  auto copy = [&ended](int n) {
    return [&ended, n] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_EQ(ended.load(), n);
      ended = n + 1;
    };
  };
  {
    auto core = std::make_shared<CoreHandle>(core_state_new(open_store()));
    core->data_root_move().start(copy(0));
    // Blocks until copy 0 is done. On return the count is 1, as copy 1 is still in its 150 ms
    // sleep.
    core->data_root_move().start(copy(1));
    EXPECT_EQ(ended.load(), 1);
  }
  EXPECT_EQ(ended.load(), 2);
}

TEST_F(CoreStateTest, ShipLoopUploadsAndLogsEachRound) {
  LogIntake intake;
  auto store = open_store();
  store.config["log_endpoint"] = intake.endpoint();
  CoreStateOptions opt;
  opt.shipper.public_key_pem = LogIntake::public_key_pem();
  auto core = std::make_shared<CoreHandle>(core_state_new(std::move(store), opt));
  // Takes the log out of the state, so the test can write to it and read it later without holding
  // the core's lock.
  auto log = core->with([](CoreState& s) { return s.event_log; });
  // Logged before the loop starts, so the first upload already has an event to carry.
  log->event("install", "install_start");

  std::atomic<bool> stop{false};
  std::thread loop([&] {
    log_ship_loop(core, {std::chrono::milliseconds(10), std::chrono::milliseconds(50)}, &stop);
  });
  // Two uploads are needed because a round is logged only once it is over, so its event can travel
  // no earlier than the next one.
  ASSERT_TRUE(intake.wait_for_uploads(2, std::chrono::seconds(10)));
  stop = true;
  // The loop holds a pointer to `stop`, so it has to end before that variable goes. Joining also
  // means that no round is still writing when the log is read.
  loop.join();

  auto ups = intake.uploads();
  ASSERT_TRUE(ups[0].opened) << ups[0].error;
  EXPECT_NE(ups[0].target.find("zyvcb="), std::string::npos);  // the core's request form
  EXPECT_NE(ups[0].plain.find("install_start"), std::string::npos);
  // The second upload carries the first round's event.
  EXPECT_NE(ups[1].plain.find("\"ev\":\"ship_round\""), std::string::npos);
  bool saw_round = false;
  for (const auto& e : events(*log)) {
    if (e["ev"] == "ship_round") {
      saw_round = true;
      EXPECT_EQ(e["ok"], true);
      EXPECT_EQ(e["level"], "debug");
      EXPECT_TRUE(e["elapsed_ms"].is_number_integer());
    }
  }
  EXPECT_TRUE(saw_round);
}

}  // namespace
