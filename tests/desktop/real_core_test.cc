// The production binding on the real core: a temporary data root, the catalogue from the mirror
// double, every outside address of the settings on a closed local port. The core handle is
// process-wide and set once, so the whole road is one test in a process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/desktop_core.h"
#include "app/snapshot.h"
#include "doubles/mirror/mirror.h"
#include "store/store.h"
#include "support/temp.h"
#include "util/files.h"
#include "util/json.h"
#include "util/json_io.h"

namespace zyv::desktop {
namespace {

namespace fs = std::filesystem;
using zyv::testing::write_text;

Json catalogue(const doubles::MirrorServer& mirror, const std::string& payload) {
  return Json{{"version", "c-7"},
              {"apps", Json::array({Json{{"id", "demo"},
                                         {"title", "演示"},
                                         {"install_dir", "demo@1.0.0"},
                                         {"exe", "demo_app.exe"},
                                         {"version", "1.0.0"}}})},
              {"models", Json::array({Json{{"id", "m-b"}, {"files", {{{"size", 10}}}}},
                                      Json{{"id", "m-a"}, {"url", "http://127.0.0.1:9/m"}}})},
              {"deps", Json::array({Json{{"name", "ffmpeg"},
                                         {"version", "7.1"},
                                         {"files",
                                          {{{"path", "deps/ffmpeg/ffmpeg.zip"},
                                            {"url", mirror.url("/deps/ffmpeg.zip")},
                                            {"sha256", util::sha256_hex(payload)},
                                            {"size", payload.size()}}}}}})}};
}

TEST(RealCore, SnapshotOfTheRealCoreOnATemporaryRoot) {
  zyv::testing::TempDir tmp;
  zyv::testing::ScopedEnv env;
  zyv::testing::isolate(env, tmp.path());
  env.set("no_proxy", "127.0.0.1");
  env.set("NO_PROXY", "127.0.0.1");
  doubles::MirrorServer mirror;
  const std::string payload = doubles::pattern_bytes(1536, 7);
  mirror.add_file("/deps/ffmpeg.zip", payload);
  mirror.add_file("/manifest.json", catalogue(mirror, payload).dump());

  const fs::path root = tmp.path() / "data";
  {
    auto s = store::Store::open(root.string(), JsonOrder::document);
    ASSERT_TRUE(s) << s.error().full();
    s->config["website"] = mirror.base();
    s->config["log_endpoint"] = "127.0.0.1:9";
    s->config["udp.tracker"] = "http://127.0.0.1:9/p2p";
    ASSERT_TRUE(s->save_config());
  }

  auto core = make_production_core();
  SystemClock clock;
  // Before core_init the core answers its empty values.
  EXPECT_EQ(core->core_paths().root, "");
  EXPECT_TRUE(core->core_apps().empty());
  EXPECT_EQ(core->core_fetch_catalogue(), CatalogueFetch{});
  EXPECT_EQ(core->core_launch_app("demo"), std::string(kCoreNotInitialised));
  EXPECT_EQ(core->core_svc_install().error().full(), "核心未初始化");
  EXPECT_EQ(core->core_service_sync(), "");
  EXPECT_EQ(core->event_log(), nullptr);

  const CoreInitView init = core->core_init(root.string());
  ASSERT_EQ(init.error, "");
  // The window's events go to the started core's own log, in its data root.
  ASSERT_NE(core->event_log(), nullptr);
  EXPECT_EQ(core->event_log()->logs_dir(), root / "logs");
  EXPECT_TRUE(init.device_id.starts_with("dev-")) << init.device_id;
  EXPECT_EQ(init.version, "1.0.37");
  EXPECT_EQ(init.config.website, mirror.base());

  EXPECT_TRUE(core->core_refresh_manifest());
  // One fetch; the start's self-check may also have probed the address (HEAD) by now.
  std::size_t fetches = 0;
  for (const auto& r : mirror.requests_for("/manifest.json")) fetches += r.method == "GET";
  EXPECT_EQ(fetches, 1u);

  // A recent activity record of the service.
  const CorePaths paths = core->core_paths();
  EXPECT_EQ(fs::path(paths.root), root);
  write_text(fs::path(paths.state) / "service_activity.json",
             R"({"at":"x","detail":"正在检查","phase":"checking"})");

  const StatusSnapshot s = collect_snapshot(*core, clock);
  EXPECT_EQ(fs::path(s.data_root), root);
  ASSERT_EQ(s.apps.size(), 1u);
  EXPECT_EQ(s.apps[0].id, "demo");
  ASSERT_EQ(s.app_statuses.size(), 1u);
  EXPECT_EQ(s.app_statuses[0].app_id, "demo");
  EXPECT_EQ(s.app_statuses[0].installed_version, "");
  EXPECT_FALSE(s.app_statuses[0].running);
  ASSERT_EQ(s.models.size(), 2u);
  EXPECT_EQ(s.models[0].id, "m-a");
  EXPECT_EQ(s.models[1].id, "m-b");
  EXPECT_EQ(s.models[1].size, 10);
  ASSERT_EQ(s.deps.size(), 1u);
  EXPECT_EQ(s.deps[0].name, "ffmpeg");
  EXPECT_FALSE(s.deps[0].installed);
  EXPECT_EQ(s.plan_total_bytes, 1536u);
  EXPECT_EQ(s.plan_pending_bytes, s.plan_total_bytes);
  EXPECT_EQ(s.plan_have_bytes, 0u);
  EXPECT_FALSE(s.plan_ready);
  EXPECT_EQ(s.activity_detail, "正在检查");
  EXPECT_EQ(s.activity_phase, "checking");
  // No service on this machine; the activity file makes it count as running.
  EXPECT_EQ(s.service.manager_version, "1.0.37");
  EXPECT_TRUE(s.service.running);
  EXPECT_EQ(fs::path(s.storage.data_root), root) << s.storage.error;
  EXPECT_FALSE(s.migrate.running);
  EXPECT_FALSE(s.varo.present);  // no UDP check yet
  EXPECT_EQ(s.manager_gate, "");
  EXPECT_EQ(s.ban_reason, "");  // the tracker's port is closed
  EXPECT_FALSE(s.installing);
  EXPECT_FALSE(s.preparing);
  EXPECT_EQ(s.consent_accepted, init.consent_accepted);
  EXPECT_EQ(s.keys.size(), 3u);  // every provider, none set
  for (const auto& [provider, key] : s.keys) EXPECT_FALSE(key.set) << provider;
  EXPECT_EQ(s.config.website, mirror.base());

  // The settings page's calls change the settings the next snapshot reads.
  core->core_config_set_model_precision("fast");
  core->core_config_set_jianying("/tmp/drafts");
  EXPECT_TRUE(core->core_config_save());
  // The window's save keeps the file's member order and puts what it adds last, in the order
  // it added it: the desktop program writes in document order.
  {
    auto saved = util::parse_json_strict(
        util::read_file(root / "config" / "zyv_config.json").value_or(std::string()));
    ASSERT_TRUE(saved && saved->is_object());
    std::vector<std::string> keys;
    for (auto it = saved->begin(); it != saved->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "website", "log_endpoint", "udp.tracker",
                                              "precision", "jianying"}));
    std::vector<std::string> precision;
    for (auto it = (*saved)["precision"].begin(); it != (*saved)["precision"].end(); ++it)
      precision.push_back(it.key());
    EXPECT_EQ(precision, (std::vector<std::string>{"mode", "fp16", "default"}));
  }
  const store::ConfigDto c = core->core_config_get();
  EXPECT_TRUE(c.fp16);
  EXPECT_EQ(c.precision_default, "fp16");
  EXPECT_EQ(c.jianying_draft_dir, "/tmp/drafts");

  const CatalogueFetch fetched = core->core_fetch_catalogue();
  EXPECT_EQ(fetched.total_bytes, static_cast<std::int64_t>(s.plan_total_bytes));
  EXPECT_EQ(fetched.pending_bytes, static_cast<std::int64_t>(s.plan_pending_bytes));
  EXPECT_FALSE(core->core_data_dirs());  // no location.json

  core->core_shutdown(false);
}

}  // namespace
}  // namespace zyv::desktop
