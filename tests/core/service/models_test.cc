// Whole cycles through the real engine: the runtime environment and nine models, then an
// application, then nothing to do.
#include <set>

#include "core/service/cycle_fixture.h"

namespace zyv::service {
namespace {

TEST_F(Cycle, InstallsApplicationAndNineModelsThenNothing) {
  Published pub;
  pub.set = zyv::testing::CatalogueSet::build(tmp_ / "work", "1.0.0");
  pub.set.serve(pub.mirror);
  // An application's install brings its runtime dependencies along, so the environment step
  // has work only while no application is being installed.
  Json full = pub.catalogue(9, false, true);
  catalogue_ = full;
  (*catalogue_)["apps"] = Json::array();
  update_cycle(services_, store_);
  EXPECT_EQ(activity()["phase"], "idle") << activity().dump();
  EXPECT_EQ(activity()["detail"], "刚准备好：运行环境、模型");
  EXPECT_EQ(read_text(store_.state_dir / "layout.txt"), "1");

  auto events = zyv::testing::events(store_.logs_dir);
  std::multiset<int> idx;
  for (const auto& e : events) {
    if (e.value("ev", "") == "models_parallel") {
      EXPECT_EQ(e["workers"], 4);
      EXPECT_EQ(e["units"], 9);
    }
    if (e.value("ev", "") == "model_done") idx.insert(e["idx"].get<int>());
  }
  EXPECT_EQ(idx, (std::multiset<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  auto progress = util::parse_json_strict(read_text(store_.state_dir / "install_progress.json"));
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["label"], "模型 · 安装完成");

  catalogue_ = full;
  (*catalogue_)["layout_rev"] = -4;
  update_cycle(services_, store_);
  EXPECT_EQ(activity()["detail"], "刚准备好：demo");
  EXPECT_EQ(read_text(store_.state_dir / "layout.txt"), "-4");
  auto lines = log_lines(store_.logs_dir, "service.log");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "按清单自动装完: demo"), lines.end());

  const auto served = pub.mirror.requests().size();
  update_cycle(services_, store_);
  EXPECT_EQ(activity()["detail"], "已经准备好了，可以点开应用");
  EXPECT_EQ(pub.mirror.requests().size(), served);
}

}  // namespace
}  // namespace zyv::service
