#include <gtest/gtest.h>

#include <filesystem>

#include "core/install_job/fixture.h"
#include "install/context.h"

namespace zyv::testing {
namespace {

TEST(InstallContext, SaveConfigLogged) {
  TempDir dir;
  ScopedEnv env;
  env.set("ZYV_MACHINE_DIR", (dir.path() / "machine").string());
  auto opened = store::Store::open((dir.path() / "root").string());
  ASSERT_TRUE(opened) << opened.error().full();
  store::Store store = std::move(*opened);
  const log::EventLog log(store.logs_dir, "manager", store.device_id);
  using install::save_config_logged;

  store.config["marker"] = 1;
  EXPECT_TRUE(save_config_logged(store, log, "unit:a@1"));
  EXPECT_NE(read_text(store.config_path).find("\"marker\": 1"), std::string::npos);

  store.config_newer_schema = true;
  store.config["marker"] = 2;
  EXPECT_TRUE(save_config_logged(store, log, "unit:a@1"));
  EXPECT_EQ(read_text(store.config_path).find("\"marker\": 2"), std::string::npos);
  EXPECT_TRUE(events(store.logs_dir).empty());

  // A folder where the file should be: the save fails and is logged.
  store.config_newer_schema = false;
  store.config_path = dir.path() / "blocked";
  std::filesystem::create_directories(store.config_path / "x");
  EXPECT_FALSE(save_config_logged(store, log, "dep:cuda@12"));
  auto ev = events(store.logs_dir);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["cat"], "error");
  EXPECT_EQ(ev[0]["ev"], "save_config_failed");
  const std::string err = ev[0]["err"];
  EXPECT_TRUE(err.ends_with("（config=" + store.config_path.string() + "）")) << err;
  EXPECT_EQ(ev[1]["ev"], "save_config_failed_ctx");
  EXPECT_EQ(ev[1]["what"], "dep:cuda@12");
  EXPECT_EQ(ev[1]["level"], "debug");
}

}  // namespace
}  // namespace zyv::testing
