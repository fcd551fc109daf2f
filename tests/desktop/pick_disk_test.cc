// The drive picker: its view over scripted snapshots and the switch and move it starts.
#include <gtest/gtest.h>

#include "app/pick_disk.h"
#include "desktop/desktop_support.h"

namespace zyv::desktop::testing {
namespace {

// The defaults describe a freshly opened picker: nothing picked, no move proposed, no existing
// data and no check running. The message is empty in each view made here.
PickDiskView view(const StatusSnapshot& s, std::optional<std::string> picked = std::nullopt,
                  std::optional<std::string> target = std::nullopt, std::uint64_t bytes = 0,
                  std::vector<ReuseRootRow> existing = {}, bool checking = false) {
  const std::string message;
  return render_pick_disk(
      PickDiskInputs{s, picked, message, target, bytes, true, existing, checking});
}

TEST(PickDiskView, SelectionFooterAndCards) {
  StatusSnapshot s;
  s.volumes = {drive_with_free("/", 30 * kGiB, false, "sys"),
               drive_with_free("/mnt/b", 200 * kGiB)};
  auto v = view(s);
  EXPECT_EQ(v.footer_text, "先选一个盘。");
  // Without a pick or a recommended drive there is no selection, so the button is absent and the
  // footer asks for one.
  EXPECT_FALSE(v.confirm);
  ASSERT_EQ(v.cards.size(), 2u);
  EXPECT_EQ(v.cards[0].id, "disk-/");
  EXPECT_EQ(v.cards[0].title, "/ sys");
  EXPECT_EQ(v.cards[1].id, "disk-/mnt/b");
  EXPECT_EQ(v.cards[1].title, "/mnt/b ");  // an empty label leaves its blank
  EXPECT_EQ(v.cards[1].free_line, "可用 200.0 GB");
  EXPECT_FALSE(v.cards[0].selected || v.cards[1].selected);

  // With nothing picked, the recommended drive stands in as the selection, which lights its card
  // and brings the button.
  s.volumes[1].recommended = true;
  v = view(s);
  EXPECT_EQ(v.cards[1].title, "/mnt/b （推荐）");
  EXPECT_TRUE(v.cards[1].selected);
  ASSERT_TRUE(v.confirm);
  EXPECT_EQ(*v.confirm, (ButtonView{"pick-confirm", "装到这里", true}));
  EXPECT_EQ(v.selection, "/mnt/b");
  EXPECT_EQ(v.footer_text, "");

  // A picked drive that is gone is still the selection: no card lit, the button offered.
  v = view(s, std::string("/mnt/gone"));
  EXPECT_FALSE(v.cards[0].selected || v.cards[1].selected);
  EXPECT_EQ(v.selection, "/mnt/gone");
  // While a switch is checked the button says so.
  v = view(s, std::nullopt, std::nullopt, 0, {}, true);
  EXPECT_EQ(v.confirm->label, "正在核对…");
  EXPECT_TRUE(v.checking);

  s.volumes.clear();
  EXPECT_EQ(view(s).empty_text, "还没读到磁盘，稍等一下…");
}

TEST(PickDiskView, ExistingDataOfADriveIsItsDataFolder) {
  StatusSnapshot s;
  s.volumes = {drive_with_free("/", 30 * kGiB), drive_with_free("/mnt/b", 200 * kGiB)};
  // The first folder also lies below "/", yet it must count for /mnt/b alone: a drive matches only
  // the data folder directly at its mount. So "/" shows 2 files and /mnt/b shows 12.
  std::vector<ReuseRootRow> existing = {{"/mnt/B/QORMEL_zyv", 3 * kGiB, 12},
                                        {"/qormel_ZYV", 1024, 2}};
  auto v = view(s, std::nullopt, std::nullopt, 0, existing);
  ASSERT_TRUE(v.cards[0].existing_line);
  EXPECT_EQ(*v.cards[0].existing_line, "已有 1.0 KB（2 个文件）· 能用的不重下");
  ASSERT_TRUE(v.cards[1].existing_line);  // ASCII case does not count
  EXPECT_EQ(*v.cards[1].existing_line, "已有 3.0 GB（12 个文件）· 能用的不重下");
}

TEST(PickDiskView, AMoveFitsWithTheCoresHeadroom) {
  StatusSnapshot s;
  const std::uint64_t bytes = 120 * kGiB;
  // 120 GiB to copy plus 5 GiB of headroom gives exactly 125 GiB free, the smallest amount that
  // fits.
  s.volumes = {drive_with_free("/", 30 * kGiB), drive_with_free("/mnt/b", bytes + 5 * kGiB)};
  auto v = view(s, std::string("/mnt/b"), std::string("/mnt/b"), bytes);
  ASSERT_TRUE(v.proposal);
  EXPECT_EQ(v.proposal->text, "搬到 /mnt/b：把现有的 120.0 GB 复制过去");
  EXPECT_TRUE(v.proposal->fits);  // exactly the bytes plus 5 GiB is enough
  EXPECT_EQ(v.proposal->room.slot, "muted");
  EXPECT_EQ(v.proposal->room.text,
            "这个盘可用 125.0 GB。搬的时候原来的不动，搬完自动重开；不重下任何东西");
  // The proposal has its own button, so the plain confirm must go while it is shown.
  EXPECT_FALSE(v.confirm);
  EXPECT_EQ(v.footer_text, "");

  // One byte less is too little, which pins the comparison as "at least" and not "more than".
  s.volumes[1].free_bytes = bytes + 5 * kGiB - 1;
  v = view(s, std::string("/mnt/b"), std::string("/mnt/b"), bytes);
  EXPECT_FALSE(v.proposal->fits);
  EXPECT_EQ(v.proposal->room.slot, "warn");
  // A target on no listed drive has no room.
  s.volumes.erase(s.volumes.begin());
  v = view(s, std::nullopt, std::string("/media/x"), 1);
  EXPECT_FALSE(v.proposal->fits);
  EXPECT_EQ(v.proposal->room.text, "这个盘可用 0 B，放不下，换一个盘");
  // Adding the headroom to a size this close to 2^64 would wrap round to just under 5 GiB and seem
  // to fit.
  EXPECT_FALSE(move_fits(UINT64_MAX, UINT64_MAX - 1));
}

// Each test starts with the picker open, reached from the inspect screen. Paths and volumes are
// set before make() so that the app's first reads see them, and the recorded calls are cleared
// last, so counts cover only what the test itself does.
class PickDiskTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The data root lies on "/", so choosing "/" means staying and choosing /mnt/b means another
    // drive.
    core.paths.root = "/home/u/qormel_ZYV";
    core.volumes = {drive_with_free("/", 30 * kGiB), drive_with_free("/mnt/b", 200 * kGiB, true)};
    make();
    exec.run_ready();
    app->click("inspect-change-disk");
    core.clear_calls();
  }
};

// Confirming checks for data first, and with data present it only offers a move. The core's switch
// is called after move-start, never by the confirm itself.
TEST_F(PickDiskTest, DataPresentAndAnotherDriveOffersTheMove) {
  core.data_dirs = true;
  core.data_root_bytes = 120 * kGiB;
  app->pick_message = "old";
  EXPECT_TRUE(app->click("pick-confirm", Json("/mnt/b")));
  EXPECT_TRUE(app->disk_check_running);
  // The check runs off the UI thread; meanwhile the picker takes no clicks.
  EXPECT_TRUE(app->click("disk-/", Json("/")));
  // The click was taken, as its true result shows, but it changed nothing.
  EXPECT_FALSE(app->picked_disk);
  EXPECT_TRUE(app->click("pick-cancel"));
  EXPECT_EQ(app->current_screen, Screen::pick_disk);
  exec.run_ready();
  EXPECT_FALSE(app->disk_check_running);
  // The exact list matters: it shows that core_set_data_root has not been called yet.
  EXPECT_EQ(core.calls(), (std::vector<std::string>{"core_data_dirs", "core_data_root_bytes"}));
  EXPECT_EQ(app->move_offer, std::optional<std::string>("/mnt/b"));
  EXPECT_EQ(app->move_offer_bytes, 120 * kGiB);
  EXPECT_EQ(app->pick_message, "");
  EXPECT_EQ(app->current_screen, Screen::pick_disk);

  EXPECT_TRUE(app->click("move-start"));
  // The screen changes at once, before the core is asked; the call itself waits for run_ready,
  // which is why the reply can still be set below.
  EXPECT_EQ(app->current_screen, Screen::moving);
  core.set_data_root_reply = R"({"ok":true})";
  exec.run_ready();
  // The second argument is true for a move; a plain switch passes false, as SwitchReplies checks.
  EXPECT_EQ(core.count("core_set_data_root(/mnt/b,true)"), 1u);
  EXPECT_EQ(app->current_screen, Screen::moving);
}

TEST_F(PickDiskTest, DataPresentOnTheChosenDriveGoesBack) {
  core.data_dirs = true;
  app->pick_message = "old";
  app->click("pick-confirm", Json("/"));
  exec.run_ready();
  // The data is already on this drive, so there is nothing to copy and its size is not measured.
  EXPECT_EQ(core.count("core_data_root_bytes"), 0u);
  EXPECT_FALSE(app->move_offer);
  EXPECT_EQ(app->current_screen, Screen::inspect);  // where the picker was opened from
  // The remembered screen is used up by going back, so it cannot steer a later return.
  EXPECT_FALSE(app->return_screen);
  EXPECT_EQ(app->pick_message, "");
}

// data_dirs is not set here, so confirm goes straight to the switch. A reply then leads to one of
// three ends: a restart, a refresh of the app, or a refusal that stays on the picker. A missing
// need_restart counts as false. A refusal shows msg as it is, even when empty; a msg that is no
// string, or a reply that is no JSON, gives the fixed text.
TEST_F(PickDiskTest, SwitchReplies) {
  struct Row {
    const char* reply;
    const char* message;
    bool restarts;
    bool refreshes;
  } rows[] = {
      {R"({"ok":true,"need_restart":true})", "", true, false},
      {R"({"ok":true})", "", false, true},
      {R"({"ok":true,"need_restart":false})", "", false, true},
      {R"({"ok":false,"msg":"盘不对"})", "盘不对", false, false},
      {R"({"ok":false,"msg":""})", "", false, false},
      {R"({"ok":false,"msg":3})", "这个盘现在用不了", false, false},
      {"not json", "这个盘现在用不了", false, false},
      // Searched as text this would pass; parsed, it is a message.
      {R"({"ok":false,"msg":"\"ok\":true"})", "\"ok\":true", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply);
    // One app serves all the rows, so whatever an earlier row may have changed is put back first.
    // The old message shows that each reply replaces it, also with an empty one.
    app->current_screen = Screen::pick_disk;
    app->picked_disk.reset();
    app->pick_message = "old";
    exit_code.reset();
    core.set_data_root_reply = r.reply;
    core.clear_calls();
    app->click("pick-confirm", Json("/mnt/b"));
    exec.run_ready();
    EXPECT_EQ(core.count("core_set_data_root(/mnt/b,false)"), 1u);
    EXPECT_EQ(app->pick_message, r.message);
    // Relaunch and exit go together: exiting without a relaunch would close the app for good, and
    // a relaunch without an exit would leave two running.
    EXPECT_EQ(core.count("relaunch_self"), r.restarts ? 1u : 0u);
    EXPECT_EQ(exit_code.has_value(), r.restarts);
    if (r.restarts) {
      EXPECT_EQ(app->status_line, "正在切到这个盘…");
    }
    EXPECT_EQ(core.count("core_fetch_catalogue") > 0, r.refreshes);
    // The pick is kept only when the app goes on with the new drive; a refusal or a restart leaves
    // it unset.
    EXPECT_EQ(app->picked_disk.has_value(), r.refreshes);
    if (!r.restarts && !r.refreshes) {
      EXPECT_EQ(app->current_screen, Screen::pick_disk);
    }
  }
}

}  // namespace
}  // namespace zyv::desktop::testing
