// The first-run window's view and its choice, on a temporary data home: the real location.json
// writer, a recorded restart and quit.
#include <gtest/gtest.h>

#include "api/core/data_root.h"
#include "app/onboarding.h"
#include "store/store.h"
#include "support/temp.h"

namespace zyv::desktop {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kGiB = 1ull << 30;

// The mount doubles as letter and root, and the space is fixed at 500 GB with 200 GB free. Only an
// unsuitable drive gets advice, so a test can tell the advice line from the notes line.
store::VolumeInfo drive(std::string mount, std::int64_t score, bool suitable,
                        std::string label = {}) {
  store::VolumeInfo v;
  v.letter = mount;
  v.root = mount;
  v.label = std::move(label);
  v.score = score;
  v.suitable = suitable;
  v.bus = "NVMe";
  v.total_bytes = 500 * kGiB;
  v.free_bytes = 200 * kGiB;
  if (!suitable) v.advice = "剩余空间不足 25 GB";
  return v;
}

class OnboardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // save is the real location.json writer and the tests read its result back through store, so
    // the environment has to point into the temporary folder before a click.
    env_.set("LOCALAPPDATA", (tmp_ / "lad").string());
    deps_.validate = [this](std::string_view p) -> Result<std::string> {
      // The path is recorded before it is judged, so validated_ also counts refused paths, and an
      // empty list proves that a click never got this far.
      validated_.emplace_back(p);
      if (p.starts_with("/bad"))
        return std::unexpected(Error("/bad 不可用：网络盘不允许作为数据目录"));
      // Only the last path component is kept: "/mnt/b/qormel_ZYV" becomes drive/qormel_ZYV under
      // the temporary folder, so a pick creates nothing on a real mount.
      return (tmp_ / "drive" / fs::path(std::string(p)).filename()).string();
    };
    deps_.save = [](const std::string& root) { return api::save_location_json(root); };
    deps_.restart = [this] { spawned_.push_back({"self", "--restart"}); };
    deps_.quit = [this] { ++quits_; };
    deps_.redraw = [this] { ++redraws_; };
  }
  // existing_ is read at this call, so a test must fill it before calling make.
  Onboarding make(std::vector<store::VolumeInfo> drives, std::string program = "/opt/zyv") {
    return Onboarding(std::move(drives), existing_, std::move(program), deps_);
  }

  // Members are destroyed in reverse order, so env_ goes before the folder its LOCALAPPDATA points
  // into.
  zyv::testing::TempDir tmp_;
  zyv::testing::ScopedEnv env_;
  OnboardingDeps deps_;
  std::vector<store::DataRootCandidate> existing_;
  std::vector<std::string> validated_;
  std::vector<std::vector<std::string>> spawned_;
  int quits_ = 0, redraws_ = 0;
};

TEST_F(OnboardingTest, RowsAreSortedByScoreStablyAndDescribed) {
  auto a = drive("/", 10, true);
  a.ssd = true;
  a.notes = "系统盘；空间够";
  auto b = drive("/mnt/data", 50, true, "仓库");
  b.recommended = true;
  b.ssd = false;
  auto c = drive("/media/优盘", 10, false);
  // The case differs from the candidate "/mnt/data/qormel_ZYV" on purpose: the folder must still
  // be found as that drive's existing data.
  existing_ = {{"/MNT/DATA/qormel_zyv", "", 3 * kGiB, 7}};
  // Listed as a (10), c (10), b (50), the rows come out as b, a, c.
  auto v = make({a, c, b}).render();
  ASSERT_EQ(v.rows.size(), 3u);
  EXPECT_EQ(v.rows[0].name, "/mnt/data 仓库");
  EXPECT_EQ(v.rows[0].circle, "d");
  EXPECT_TRUE(v.rows[0].recommended);
  EXPECT_EQ(v.rows[0].capacity, "500.0 GB 总 · 200.0 GB 可用 · NVMe 机械");
  EXPECT_EQ(v.rows[0].existing,
            std::optional<std::string>("已有 3.0 GB（7 个文件）· 能用的部分不重下"));
  EXPECT_EQ(v.rows[0].candidate, "/mnt/data/qormel_ZYV");
  // Equal scores keep the listed order.
  EXPECT_EQ(v.rows[1].name, "/ 本地磁盘");
  // The root mount has no last component to take a letter from, so the slash itself is used.
  EXPECT_EQ(v.rows[1].circle, "/");
  EXPECT_EQ(v.rows[1].candidate, "/qormel_ZYV");
  EXPECT_EQ(v.rows[1].capacity, "500.0 GB 总 · 200.0 GB 可用 · NVMe 固态");
  EXPECT_EQ(v.rows[1].advice, (TextLine{"系统盘；空间够", "muted"}));
  // The circle takes one whole UTF-8 character; cutting at the first byte would break this name.
  EXPECT_EQ(v.rows[2].circle, "优");
  EXPECT_FALSE(v.rows[2].suitable);
  EXPECT_EQ(v.rows[2].advice, (TextLine{"剩余空间不足 25 GB", "danger"}));
  // Ids follow the sorted position: this drive was listed second but is row 2.
  EXPECT_EQ(v.rows[2].id, "pick-2");
  EXPECT_EQ(v.intro,
            "依赖加模型一共十几 GB。选好再装，装完了换盘要重新下载。网络盘不能用，需要 25.0 GB "
            "以上空闲。");
  EXPECT_EQ(v.footer, "默认位置：/opt/zyv");
  EXPECT_EQ(v.estimate, "预计占用约 16.0 GB");
  EXPECT_TRUE(v.stay_enabled);
}

// A tmpfs scores above the suitable system drive but cannot be chosen: what can be chosen
// comes first, each group by score, equal scores in the listed order.
TEST_F(OnboardingTest, DrivesThatCanBeChosenComeFirst) {
  const std::vector<store::VolumeInfo> listed = {
      drive("/tmp", 0, false),    drive("/", -20, true),    drive("/run/user", 0, false),
      drive("/mnt/b", -20, true), drive("/mnt/c", 5, true), drive("/boot", -40, false),
  };
  // The suitable drives come first with 5, -20, -20, then the others with 0, 0, -40. Sorting by
  // score alone would put /tmp above "/".
  const char* const order[] = {"/mnt/c", "/", "/mnt/b", "/tmp", "/run/user", "/boot"};
  auto v = make(listed).render();
  ASSERT_EQ(v.rows.size(), std::size(order));
  for (std::size_t i = 0; i < v.rows.size(); ++i) {
    EXPECT_EQ(v.rows[i].candidate, drive_candidate(order[i])) << i;
    EXPECT_EQ(v.rows[i].id, "pick-" + std::to_string(i));
  }
  EXPECT_TRUE(v.rows[0].suitable);
}

TEST_F(OnboardingTest, APickRecordsTheLocationRestartsAndQuitsOnce) {
  auto o = make({drive("/mnt/b", 5, true), drive("/mnt/c", 1, false)});
  EXPECT_FALSE(o.click("pick-1"));  // unsuitable: its button is disabled
  // An id past the last row is turned down like a disabled one, before validate is asked.
  EXPECT_FALSE(o.click("pick-9"));
  EXPECT_TRUE(validated_.empty());
  EXPECT_TRUE(o.click("pick-0"));
  EXPECT_EQ(validated_, std::vector<std::string>{"/mnt/b/qormel_ZYV"});
  const fs::path root = tmp_ / "drive" / "qormel_ZYV";
  // validate only computes a path here, so the folder must have been made during the click.
  EXPECT_TRUE(fs::is_directory(root));
  // What is stored is the path validate returned, not the candidate that was sent to it.
  EXPECT_EQ(store::read_location_data_root(), std::optional<std::string>(root.string()));
  EXPECT_EQ(spawned_, (std::vector<std::vector<std::string>>{{"self", "--restart"}}));
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(o.restarting());
  auto v = o.render();
  EXPECT_FALSE(v.stay_enabled);
  EXPECT_EQ(v.restarting_note, "正在重启…");
  // A second click is ignored.
  o.click("pick-0");
  o.click("onboard-stay");
  // Still one validation: once restarting is set, neither button starts a second save or quit.
  EXPECT_EQ(validated_.size(), 1u);
  EXPECT_EQ(quits_, 1);
}

TEST_F(OnboardingTest, TheDefaultLocationOnAnUnusableDriveIsRefusedWithItsReason) {
  auto o = make({}, "/bad/zyv");
  // True means the click was handled, not that the location was accepted; the refusal shows in
  // error().
  EXPECT_TRUE(o.click("onboard-stay"));
  EXPECT_EQ(o.error(), "这个位置不能用：/bad 不可用：网络盘不允许作为数据目录");
  EXPECT_EQ(o.render().error, o.error());
  EXPECT_FALSE(o.restarting());
  EXPECT_EQ(quits_, 0);
  EXPECT_TRUE(spawned_.empty());
  // The refusal comes before save, so no location is left behind for the next start to read.
  EXPECT_FALSE(fs::exists(store::location_json_path()));
}

// A trailing slash must not change either result, and the root must not yield a double slash.
TEST(OnboardingText, CircleAndCandidate) {
  EXPECT_EQ(drive_circle("/"), "/");
  EXPECT_EQ(drive_circle("/mnt/b/"), "b");
  EXPECT_EQ(drive_circle("/media/数据盘"), "数");
  EXPECT_EQ(drive_candidate("/"), "/qormel_ZYV");
  EXPECT_EQ(drive_candidate("/mnt/b/"), "/mnt/b/qormel_ZYV");
}

}  // namespace
}  // namespace zyv::desktop
