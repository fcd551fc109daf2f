/*
 * Checks what happens when the store's settings are saved: written, held back, or failed and
 * logged. The fixture opens a real store in a temporary folder, and each test forces a failure by
 * pointing config_path at a folder. The tests then read the log folders back from disk to see
 * which records arrived and in which log.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/install_job/fixture.h"
#include "install/context.h"

namespace zyv::testing {
namespace {

// A store of its own in a temporary folder.
class InstallContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the store is opened, so that opening it already sees the temporary machine
    // folder.
    env.set("ZYV_MACHINE_DIR", (dir.path() / "machine").string());
    auto opened = store::Store::open((dir.path() / "root").string());
    ASSERT_TRUE(opened) << opened.error().full();
    store = std::move(*opened);
  }

  // Members are destroyed in reverse order, so the store goes before the environment override and
  // the folder it lives in.
  TempDir dir;
  ScopedEnv env;
  store::Store store;
};

TEST_F(InstallContext, SaveConfigLogged) {
  const log::EventLog log(store.logs_dir, "manager", store.device_id);
  using install::save_config_logged;

  store.config["marker"] = 1;
  EXPECT_TRUE(save_config_logged(store, log, "unit:a@1"));
  EXPECT_NE(read_text(store.config_path).find("\"marker\": 1"), std::string::npos);

  // With this flag set the save reports success but leaves the file alone: marker 2 never reaches
  // the disk, and no event is logged.
  store.config_newer_schema = true;
  store.config["marker"] = 2;
  EXPECT_TRUE(save_config_logged(store, log, "unit:a@1"));
  EXPECT_EQ(read_text(store.config_path).find("\"marker\": 2"), std::string::npos);
  EXPECT_TRUE(events(store.logs_dir).empty());

  // A folder where the file should be: the save fails and is logged.
  store.config_newer_schema = false;
  store.config_path = dir.path() / "blocked";
  // The child keeps the folder non-empty, so neither renaming a file over it nor a plain remove
  // can clear the way.
  std::filesystem::create_directories(store.config_path / "x");
  EXPECT_FALSE(save_config_logged(store, log, "dep:cuda@12"));
  auto ev = events(store.logs_dir);
  // One failed save gives two events in this order: the error with the path, then a debug record
  // naming what was being saved.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["cat"], "error");
  EXPECT_EQ(ev[0]["ev"], "save_config_failed");
  const std::string err = ev[0]["err"];
  EXPECT_TRUE(err.ends_with("（config=" + store.config_path.string() + "）")) << err;
  EXPECT_EQ(ev[1]["ev"], "save_config_failed_ctx");
  EXPECT_EQ(ev[1]["what"], "dep:cuda@12");
  EXPECT_EQ(ev[1]["level"], "debug");
}

// A context with a log of its own for the settings it saves (the service's cycle): a failed
// save is recorded there, and the context's events log gets none of it.
TEST_F(InstallContext, SettingsRecordsGoToTheRecordsLogWhenOneIsGiven) {
  store.config_path = dir.path() / "blocked";
  std::filesystem::create_directories(store.config_path / "x");
  const auto events_dir = dir.path() / "service-logs";
  const auto records_dir = dir.path() / "manager-logs";

  const auto records_of = [](const std::filesystem::path& dir, const std::string& prefix) {
    std::vector<std::string> out;
    // Lines that do not parse as strict JSON are skipped, which the expected counts would show as
    // a missing record.
    for (const auto& l : log_lines(dir, prefix)) {
      if (auto v = util::parse_json_strict(l)) out.push_back(v->value("ev", ""));
    }
    return out;
  };
  const std::vector<std::string> failed = {"save_config_failed", "save_config_failed_ctx"};
  struct Case {
    const char* name;
    bool records_log;
    std::size_t in_service_log;
    std::size_t in_manager_log;
  };
  const Case cases[] = {
      {"without a records log", false, 2, 0},
      {"with a records log", true, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : {events_dir, records_dir}) {
      // Emptied for each case, so the counts start from zero and the first case's records cannot
      // leak into the second.
      std::filesystem::remove_all(d);
      std::filesystem::create_directories(d);
    }
    // Made after their folders: a log keeps the key of its folder from its start.
    auto service_log = std::make_shared<const log::EventLog>(events_dir, "zyvnet", store.device_id);
    auto manager_log =
        std::make_shared<const log::EventLog>(records_dir, "manager", store.device_id);
    // The context gets a clone, which leaves the fixture's store usable for the next case.
    auto ctx = install::own_install_context(store.clone(), std::nullopt, service_log, {},
                                            c.records_log ? manager_log : nullptr);
    EXPECT_EQ(ctx.events(), service_log);
    EXPECT_FALSE(ctx.record([](store::Store& s) { s.config["marker"] = 1; }, "unit:a@1"));
    const auto service = records_of(events_dir, "zyvnet-");
    const auto manager = records_of(records_dir, "manager-");
    EXPECT_EQ(service.size(), c.in_service_log);
    EXPECT_EQ(manager.size(), c.in_manager_log);
    // Picks whichever log should hold the records and checks their order as well as their number.
    EXPECT_EQ(c.in_service_log ? service : manager, failed);
  }
}

}  // namespace
}  // namespace zyv::testing
