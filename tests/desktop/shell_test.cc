// Start-up switches, the theme's colours, the screen toolkit and the take-over views: all pure.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>

#include "app/screens.h"
#include "app/startup.h"
#include "app/theme.h"
#include "desktop/desktop_support.h"

namespace zyv::desktop {
namespace {

using Args = std::vector<std::string>;

// Zero is the answer both for no switch and for a value that does not parse. A leading plus is
// accepted, a minus is not. 18446744073709551615 is the largest 64-bit value and comes back whole;
// one more does not fit and gives 0, not the maximum. An unreadable value does not end the search,
// so --page=2 still counts after --page=x.
TEST(StartupArgs, PageSwitchTable) {
  const struct {
    Args args;
    std::uint64_t want;
  } cases[] = {
      {{"zyvdesk", "--page=2"}, 2},
      {{"zyvdesk", "--page=+1"}, 1},
      {{"zyvdesk", "--page=-1"}, 0},
      {{"zyvdesk", "--page="}, 0},
      {{"zyvdesk", "--page=x"}, 0},
      {{"zyvdesk", "--page=+"}, 0},
      {{"zyvdesk", "--page=x", "--page=2"}, 2},
      {{"zyvdesk", "--page=18446744073709551616"}, 0},
      {{"zyvdesk", "--page=18446744073709551615"}, UINT64_MAX},
      {{"zyvdesk", "--page=7"}, 7},
      {{"zyvdesk"}, 0},
      {{"--page=3"}, 3},  // the program's own path is searched too
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_arg(c.args), c.want) << fmt::format("{}", fmt::join(c.args, " "));
}

TEST(StartupArgs, ScreenshotFolderIsTheFirstNonEmptyValue) {
  EXPECT_EQ(screenshots_arg({"zyvdesk"}), std::nullopt);
  EXPECT_EQ(screenshots_arg({"zyvdesk", "--screenshots="}), std::nullopt);
  EXPECT_EQ(screenshots_arg({"zyvdesk", "--screenshots"}), std::nullopt);
  // An empty value is passed over, not taken as the answer, so the search goes on to the second
  // switch. The space in the path is kept.
  EXPECT_EQ(screenshots_arg({"zyvdesk", "--screenshots=", "--screenshots=/tmp/a b"}),
            std::optional<std::string>("/tmp/a b"));
  EXPECT_EQ(screenshots_arg({"zyvdesk", "--screenshots=x", "--screenshots=y"}),
            std::optional<std::string>("x"));
  // The number is padded to at least two digits, so the names sort in shot order up to 99; a
  // longer number is written whole, not cut.
  EXPECT_EQ(shot_file_name(0, "take_over"), "00-take_over.png");
  EXPECT_EQ(shot_file_name(7, "home"), "07-home.png");
  EXPECT_EQ(shot_file_name(123, "home"), "123-home.png");
}

// The whole argument has to match: another case, a value after an equals sign or a trailing space
// makes it a different argument.
TEST(StartupArgs, SwitchSpellingsAreExact) {
  EXPECT_TRUE(has_switch({"zyvdesk", "--restart"}, kSwitchRestart));
  EXPECT_FALSE(has_switch({"zyvdesk", "--Restart"}, kSwitchRestart));
  EXPECT_FALSE(has_switch({"zyvdesk", "--restart=1"}, kSwitchRestart));
  EXPECT_FALSE(has_switch({"zyvdesk", "--restart "}, kSwitchRestart));
  EXPECT_TRUE(has_switch({"--crash-test"}, kSwitchCrashTest));  // argv[0] counts
  // The searches are independent: each walks the whole list.
  const Args both = {"zyvdesk", "--takeover", "--restart", "--takeover"};
  EXPECT_TRUE(has_switch(both, kSwitchRestart));
  EXPECT_TRUE(has_switch(both, kSwitchTakeover));
}

TEST(StartupArgs, NonUtf8ArgumentsAreLeftOut) {
  // The byte 0xff cannot occur in UTF-8, so this argument is not valid text. The closing 0 is
  // written out because a brace list of characters adds no terminator.
  const char bad[] = {'-', '-', 'r', 'e', 's', 't', 'a', 'r', 't', '\xff', 0};
  const char* argv[] = {"zyvdesk", bad, "--page=4", "--takeover"};
  // The count of 4 includes the bad argument. It is dropped whole, not repaired, so it cannot turn
  // into --restart, and the other three keep their order.
  const auto args = collect_args(4, argv);
  EXPECT_EQ(args, (Args{"zyvdesk", "--page=4", "--takeover"}));
}

// Either condition is enough by itself. The optional tells an unset variable from one set to an
// empty text, and the empty text is enough.
TEST(StartupArgs, MainPathNeedsALocationOrTheSkipVariable) {
  EXPECT_TRUE(main_path_chosen(true, std::nullopt));
  EXPECT_TRUE(main_path_chosen(false, std::string()));  // present and empty
  EXPECT_FALSE(main_path_chosen(false, std::nullopt));
}

TEST(Theme, DerivedColoursClampPerChannel) {
  // Each channel rises by 12: 0x3b becomes 0x47 and 0x82 becomes 0x8e. 0xf6 would reach 0x102, so
  // it stops at 0xff and carries nothing into the channel above.
  EXPECT_EQ(lightened(0x3b82f6), 0x478effu);
  EXPECT_EQ(darkened(0x3b82f6), 0x2970e4u);
  // Darkening takes 18 from each channel. 0x11 and 0x09 would go below zero and stop there, while
  // 0x12 lands on zero exactly.
  EXPECT_EQ(darkened(0x110912), 0x000000u);
  EXPECT_EQ(raised(0x171b22, 6), 0x1d2128u);
  EXPECT_EQ(raised(0x212734, 14), 0x2f3542u);
  EXPECT_EQ(raised(0x212734, 26), 0x3b414eu);
  EXPECT_EQ(raised(0xfafafa, 26), 0xffffffu);
}

TEST(Theme, RoleTableCarriesTheDerivedValues) {
  std::map<std::string, ThemeRole> by;
  // Keyed by name, so of two roles with one name the later would win. A role missing from the
  // table makes at() throw, which fails the test.
  for (const auto& r : desktop_theme_roles()) by[std::string(r.name)] = r;
  EXPECT_EQ(by.at("bg").rgb, 0x0e1116u);
  // The next two values are what lightened and darkened give for 0x3b82f6 in the test above, so a
  // changed step shows up in both tests.
  EXPECT_EQ(by.at("primaryHoverBackground").rgb, 0x478effu);
  EXPECT_EQ(by.at("primaryActiveBackground").rgb, 0x2970e4u);
  EXPECT_EQ(by.at("listHoverBackground").rgb, 0x1d2128u);
  EXPECT_EQ(by.at("scrollbarThumb").rgb, 0x2f3542u);
  EXPECT_EQ(by.at("scrollbarThumbHover").rgb, 0x3b414eu);
  EXPECT_DOUBLE_EQ(by.at("ring").alpha, 0.45);
  EXPECT_DOUBLE_EQ(by.at("selectionBackground").alpha, 0.28);
  EXPECT_DOUBLE_EQ(by.at("tableActiveBackground").alpha, 0.16);
}

// From an hour on the seconds are dropped, and hours do not roll over into days: 90061 s is 25 h,
// 1 min and 1 s, shown as 25 hours 1 minute. Zero and negative values give a dash.
TEST(ScreenToolkit, FormatDurationTable) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "-"},
      {-3, "-"},
      {1, "1 秒"},
      {59, "59 秒"},
      {60, "1 分 0 秒"},
      {3599, "59 分 59 秒"},
      {3600, "1 小时 0 分"},
      {90061, "25 小时 1 分"},
  };
  for (auto [s, want] : cases) EXPECT_EQ(format_duration(s), want) << s;
}

TEST(ScreenToolkit, TopBarShowsTheVersionOrAQuestionMark) {
  StatusSnapshot s;
  EXPECT_EQ(render_top_bar(s), "ZYV 管理器 1.0.37");
  // A version made of blanks alone counts as unknown.
  s.manager_version = "  ";
  EXPECT_EQ(render_top_bar(s), "ZYV 管理器 ?");
}

TEST(TakeOverView, FirstStartWithoutAService) {
  StatusSnapshot s;
  const auto v = render_take_over(s);
  EXPECT_EQ(v.steps[0], (TakeOverStep{"旧服务", "未装 · 已停止", true}));
  EXPECT_EQ(v.steps[1], (TakeOverStep{"新服务", "1.0.37 · 正在装", false}));
  EXPECT_EQ(v.steps[2], (TakeOverStep{"主目录", "还没读到", false}));
  // Zero of zero does not count as done, while the first step is done with no service at all
  // because nothing is running.
  EXPECT_EQ(v.steps[3], (TakeOverStep{"上次下到", "0 B / 0 B", false}));
  EXPECT_EQ(v.steps[0].mark(), "✓");
  EXPECT_EQ(v.steps[1].mark(), "…");
}

TEST(TakeOverView, OldRunningServiceAndDownloads) {
  StatusSnapshot s;
  s.service.version = " 1.0.30 ";
  s.service.running = true;
  s.service.installed = true;
  s.service.manager_version = "1.0.37";
  s.data_root = "/data/qormel_ZYV";
  // 1024 of 1536 bytes prints as 1.0 KB of 1.5 KB. The step is marked done although 512 bytes are
  // pending, so the flag does not wait for the download to finish.
  s.plan_total_bytes = 1536;
  s.plan_pending_bytes = 512;
  s.plan_have_bytes = 1024;
  const auto v = render_take_over(s);
  EXPECT_EQ(v.steps[0], (TakeOverStep{"旧服务", "1.0.30 · 在跑，正在停", false}));
  EXPECT_EQ(v.steps[1], (TakeOverStep{"新服务", "1.0.37 · 已装", true}));
  EXPECT_EQ(v.steps[2], (TakeOverStep{"主目录", "/data/qormel_ZYV", true}));
  EXPECT_EQ(v.steps[3], (TakeOverStep{"上次下到", "1.0 KB / 1.5 KB", true}));
}

TEST(TakeOverView, FailedScreenReasonAndTarget) {
  StatusSnapshot s;
  s.service.sync_state = "failed";
  s.service.manager_version = "";
  auto v = render_take_over_failed(s);
  // With no service version the text says not installed, and with no detail from the service the
  // reason falls back to the three-minute one.
  EXPECT_EQ(v.body,
            "现在是 未装，要换成 1.0.37。下载不会开始，现在还不能用。\n原因：3 "
            "分钟内没能把新服务启动起来");
  EXPECT_EQ(v.button_id, "takeover-retry");
  s.service.sync_detail = "  拒绝了管理员确认 ";
  s.service.version = "1.0.30";
  // The service's manager_version is still empty here, yet the target stays 1.0.37, so the target
  // does not come from that field. The detail loses its outer blanks.
  v = render_take_over_failed(s);
  EXPECT_EQ(v.body,
            "现在是 1.0.30，要换成 1.0.37。下载不会开始，现在还不能用。\n原因：拒绝了管理员确认");
}

}  // namespace
}  // namespace zyv::desktop

namespace zyv::desktop::testing {
namespace {

TEST_F(AppTest, InputsAreNamedByTheirElementIdsAndKeptWhole) {
  make();
  const std::pair<const char*, std::string ManagerApp::*> fields[] = {
      {"set-sf-key", &ManagerApp::siliconflow_key_input},
      {"set-tc-key", &ManagerApp::telecom_key_input},
      {"set-zs-key", &ManagerApp::zhisheng_key_input},
      {"set-jy", &ManagerApp::draft_folder_input},
      {"qa-title", &ManagerApp::title_input},
      {"qa-body", &ManagerApp::description_input},
      {"qa-reply", &ManagerApp::reply_input},
      {"qa-ask-input", &ManagerApp::question_input},
  };
  for (auto [id, member] : fields) {
    std::string* f = input_field(*app, id);
    // Comparing addresses shows that the pointer leads to the app's own member, not to a copy. It
    // has to be an assertion that stops the test, because the next line writes through the
    // pointer.
    ASSERT_EQ(f, &((*app).*member)) << id;
    *f = "  含空格 ";
    EXPECT_EQ(input_text(*f), "  含空格 ") << id;  // nothing trimmed
  }
  // An id that names no text field gives a null pointer, so the result needs a check before use.
  EXPECT_EQ(input_field(*app, "set-save"), nullptr);
}

}  // namespace
}  // namespace zyv::desktop::testing
