// The core before a successful core_init: every function answers its empty value and leaves
// no trace; a data root that cannot be opened fails core_init without installing a handle.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/core/core_api.h"
#include "store/store.h"
#include "support/temp.h"

namespace zyv::testing {
namespace {

namespace fs = std::filesystem;
using namespace zyv::api;

// Gives each test its own directory and environment. Members are destroyed in reverse order, so
// env_ goes before the directory does; swapping the two declarations would reverse that.
class NoHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { isolate(env_, tmp_.path()); }
  // Counts files and folders at every depth, so that comparing two counts reveals an entry created
  // anywhere below the directory.
  std::size_t entries_under_tmp() const {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(tmp_.path()); it != fs::end(it); ++it) ++n;
    return n;
  }
  TempDir tmp_;
  ScopedEnv env_;
};

// The services are replaced by counting stubs, then the core functions are called with no handle.
// The answers are checked one by one, and the side effects together at the end through the counter
// and the number of entries.
TEST_F(NoHandleTest, EveryFunctionGivesItsEmptyAnswerAndWritesNothing) {
  int started = 0;
  CoreServices sv;
  sv.selfcheck_thread = [&](store::Store, std::optional<catalogue::Catalogue>, std::string,
                            log::EventLogPtr) { ++started; };
  sv.selfcheck_snapshot = [&](const store::Store&, const std::optional<catalogue::Catalogue>&,
                              std::string_view) {
    ++started;
    return Json::object();
  };
  sv.run_deps_job = [&](const state::CoreHandlePtr&, const CoreServices::JobEndHook&) {
    ++started;
  };
  sv.launch_app = [&](const store::Store&, const std::optional<catalogue::Catalogue>&,
                      std::string_view, log::EventLogPtr) {
    ++started;
    return std::optional<std::string>();
  };
  // The stub offers a version on purpose: if the update check reached it without a handle, the
  // expectations on the available flag and the version could notice, as well as the counter.
  sv.manifest_manager_version = [&](const std::optional<catalogue::Catalogue>&) {
    ++started;
    return std::optional<std::string>("9.9.9");
  };
  // The comma expression counts the call and then yields true, so a false answer from the start or
  // apply function cannot have come from these stubs.
  sv.manager_update_download = [&](const state::CoreHandlePtr&) { return ++started, true; };
  sv.launch_new_manager = [&](const state::CoreHandlePtr&) { return ++started, true; };
  set_core_services(sv);
  // Taken after the set-up and before the first core call, so entries made by the fixture are not
  // blamed on the functions under test.
  const std::size_t before = entries_under_tmp();

  EXPECT_EQ(core_paths(), CorePaths{});
  // Shutting down must be harmless when there is nothing to shut down, and must leave the calls
  // after it working.
  core_shutdown();
  start_selfcheck("boot");
  EXPECT_EQ(core_version(), "1.0.37");

  EXPECT_EQ(core_config_get(), store::ConfigDto{});
  EXPECT_FALSE(core_config_save());
  // The setters return nothing, so what shows that they did no work is the unchanged number of
  // entries at the end.
  core_config_set_fp16(true);
  core_config_set_deepseek("k", "https://x.example");
  core_config_set_jianying("/d");
  core_config_set_model_precision("m", "fp16");
  EXPECT_FALSE(core_app_mcp_port_set("manager", 1234));
  EXPECT_FALSE(core_apply_config_json("{}"));
  EXPECT_FALSE(core_consent_accept());
  EXPECT_FALSE(core_consent_accepted());

  core_log_error("ui", "boom");
  EXPECT_EQ(core_upload_now(), "ZYV 核心尚未初始化");
  EXPECT_EQ(core_pending_logs(), 0u);
  EXPECT_EQ(core_debug_state_json(), "{}");
  // This has to return at once without a handle; if it waited for a session, the test would never
  // reach its next line.
  core_run_mcp();
  // Unlike its neighbours, this function does not answer that the core is missing: it gives its
  // fixed refusal.
  EXPECT_EQ(
      core_mcp_session("x"),
      R"({"error":"管理器已不再提供 MCP（v6 应用标准）；工具面与票据都归应用自己","ok":false})");

  auto refreshed = core_refresh_manifest(std::nullopt);
  EXPECT_FALSE(refreshed.ok);
  EXPECT_TRUE(refreshed.apps.empty());
  // Both counts are unsigned, so a sum of zero stands for two zeros.
  EXPECT_EQ(refreshed.models + refreshed.deps, 0u);
  EXPECT_EQ(refreshed.version, "");
  EXPECT_EQ(refreshed.error, "ZYV 核心尚未初始化");
  EXPECT_EQ(core_manifest_raw(), "");
  EXPECT_TRUE(core_apps().empty());
  EXPECT_TRUE(core_deps().empty());
  EXPECT_TRUE(core_manual_models().empty());
  EXPECT_TRUE(core_manual_model_info().empty());
  EXPECT_FALSE(core_install_start("demo"));
  EXPECT_FALSE(core_deps_install_start());
  EXPECT_FALSE(core_installing());
  EXPECT_FALSE(core_install_progress());
  EXPECT_FALSE(core_install_outcome());
  // Here a filled optional is the failure text, so the missing core is reported with a value,
  // where most other optionals in this test are empty.
  EXPECT_EQ(core_launch_app("demo"), std::optional<std::string>("ZYV 核心尚未初始化"));
  EXPECT_TRUE(core_app_statuses({"demo"}).empty());

  EXPECT_FALSE(core_manager_update_available());
  EXPECT_FALSE(core_manager_update_version());
  EXPECT_FALSE(core_manager_update_start());
  EXPECT_EQ(core_manager_update_status(), state::ManagerUpdateStatus{});
  EXPECT_FALSE(core_manager_update_plan());
  EXPECT_FALSE(core_manager_update_apply());

  EXPECT_EQ(started, 0);
  EXPECT_EQ(entries_under_tmp(), before);
  // The logged error above must not create the crash folder either; the separate check names the
  // culprit, where the count would only tell that something appeared.
  EXPECT_FALSE(fs::exists(tmp_ / "crash"));
}

// The same path is used twice, first as something that cannot be opened and then as a proper root,
// to show that a failed core_init does not block a later one.
TEST_F(NoHandleTest, UnopenableRootFailsAndTheNextCallOpensAgain) {
  const fs::path root = tmp_ / "data";
  // A plain file at the path of the root makes opening the store fail, whatever the rights of the
  // user running the test.
  write_text(root, "a file where the data root should be");
  CoreInit failed = core_init(root.string());
  EXPECT_EQ(failed.version, "1.0.37");
  EXPECT_TRUE(failed.error.starts_with("初始化失败: ")) << failed.error;
  EXPECT_GT(failed.error.size(), std::string("初始化失败: ").size());
  EXPECT_EQ(failed.paths, CorePaths{});
  EXPECT_FALSE(failed.consent_accepted);
  EXPECT_EQ(failed.device_id, "");
  EXPECT_EQ(failed.config, store::ConfigDto{});
  // Beyond the empty fields in the result, the global functions must still answer as if core_init
  // had not been called, since no handle was installed.
  EXPECT_EQ(core_paths(), CorePaths{});
  EXPECT_EQ(core_debug_state_json(), "{}");

  // The failure is logged in the crash folder outside the data root, which could not have taken a
  // log as it did not open.
  const std::string boot = read_text(tmp_ / "crash" / "boot.log");
  const std::string line = "core_init 失败 runtime=" + root.string() + " err=";
  EXPECT_NE(boot.find(line), std::string::npos) << boot;
  // Cutting the prefix off leaves the bare cause, which must stand in the log directly after err=,
  // so the caller and the log tell the same reason.
  const std::string err = failed.error.substr(std::string("初始化失败: ").size());
  EXPECT_NE(boot.find(line + err), std::string::npos) << boot;

  fs::remove(root);
  // A root with its device id and a loopback tracker: the core that opens it runs no tracker
  // reset, which would resolve the default tracker on a thread that outlives the test.
  {
    // This first opening creates the device id, so core_init later finds a root that is no longer
    // new. The inner scope ends the store's life before the core opens the same root.
    auto s = store::Store::open(root.string());
    ASSERT_TRUE(s) << s.error().full();
    s->config["udp.tracker"] = "http://127.0.0.1:9/p2p";
    ASSERT_TRUE(s->save_config());
  }
  // The opened core starts its boot self-check; the real one would probe the default website.
  CoreServices sv;
  sv.selfcheck_thread = [](store::Store, std::optional<catalogue::Catalogue>, std::string,
                           log::EventLogPtr) {};
  set_core_services(sv);
  CoreInit opened = core_init(root.string());
  EXPECT_EQ(opened.error, "");
  // Both the returned value and the global function must name the root now, which shows that the
  // handle is in place.
  EXPECT_EQ(opened.paths.root, root.string());
  EXPECT_EQ(core_paths().root, root.string());
}

}  // namespace
}  // namespace zyv::testing
