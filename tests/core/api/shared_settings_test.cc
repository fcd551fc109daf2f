// The settings file between the window (the core API) and the service (its update cycle) on
// one data root, in the two orders in which each used to undo what the other saved.
#include <thread>

#include "core/api/api_fixture.h"
#include "doubles/mirror/mirror.h"
#include "service_host/cycle.h"
#include "util/json_io.h"

namespace zyv::testing {
namespace {

using namespace std::chrono_literals;

class SharedSettings : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    auto& c = services_;
    c.fetch_manifest = [this](const store::Store&) -> Result<catalogue::Catalogue> {
      return catalogue::Catalogue(catalogue());
    };
    c.manifest_manager_version =
        [](const std::optional<catalogue::Catalogue>&) -> std::optional<std::string> {
      return std::nullopt;
    };
    c.running_exes_in = [](const fs::path&) { return std::vector<std::string>{}; };
    mirror_.add_file("/notes.bin", weights_);
  }

  // One model, "demo-notes", and nothing else.
  Json catalogue() const {
    Json model = {{"name", "demo-notes"},
                  {"version", "1.0"},
                  {"files",
                   {{{"path", "demo-notes/w.bin"},
                     {"url", mirror_.url("/notes.bin")},
                     {"sha256", util::sha256_hex(weights_)},
                     {"size", weights_.size()}}}}};
    return {{"version", "c-1"}, {"apps", Json::array()}, {"models", Json::array({model})}};
  }

  // The service's own store on the data root, as zyvnet opens it, and its log, which the
  // host gives its cycles.
  store::Store service_store() {
    auto s = store::Store::open(root().string());
    EXPECT_TRUE(s) << s.error().full();
    if (!s) return store::Store{};
    services_.events =
        std::make_shared<const log::EventLog>(s->logs_dir, "zyvnet", s->device_id, s->json_order);
    return std::move(*s);
  }

  Json file() const { return util::read_json_value(root() / "config" / "zyv_config.json"); }

  // The cycle's services as the service host holds them.
  service::CycleServices services_ = service::default_cycle_services();
  doubles::MirrorServer mirror_;
  std::string weights_ = pattern_bytes(256 * 1024, 5);
};

TEST_F(SharedSettings, AFolderSavedWhileTheServiceDownloadsAModelStays) {
  prepare_root();
  init();
  // The model's download waits until the window has saved.
  mirror_.set_fault("/notes.bin", {.stall_after = 0, .stall_ms = 1500});
  store::Store service = service_store();
  std::thread cycle([&] { service::update_cycle(services_, service); });
  ASSERT_TRUE(eventually([&] { return !mirror_.requests_for("/notes.bin").empty(); }));
  api::core_config_set_jianying("/home/u/drafts");
  ASSERT_TRUE(api::core_config_save());
  cycle.join();

  Json saved = file();
  EXPECT_TRUE(saved["deps"].contains("model:demo-notes")) << saved.dump();
  EXPECT_EQ(saved["jianying"]["draft_dir"], "/home/u/drafts") << saved.dump();
}

TEST_F(SharedSettings, AnInstallRecordOfTheServiceSurvivesTheWindowsSave) {
  prepare_root();
  init();
  store::Store service = service_store();
  service::update_cycle(services_, service);
  ASSERT_TRUE(file()["deps"].contains("model:demo-notes"));

  // The window still holds the settings it read at its start.
  api::core_config_set_jianying("/home/u/drafts");
  ASSERT_TRUE(api::core_config_save());
  Json saved = file();
  EXPECT_TRUE(saved["deps"].contains("model:demo-notes")) << saved.dump();
  EXPECT_EQ(saved["jianying"]["draft_dir"], "/home/u/drafts");
  // The window's copy is the file it wrote, the service's record included.
  auto deps = api::core_config_get().deps;
  EXPECT_NE(std::find_if(deps.begin(), deps.end(),
                         [](const auto& d) { return d.name == "model:demo-notes"; }),
            deps.end());
}

}  // namespace
}  // namespace zyv::testing
