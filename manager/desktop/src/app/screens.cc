/*
 * Builds the texts and view values for the take-over screens and the version strip, and maps input
 * element ids to the fields of ManagerApp that hold them. The render functions read only the
 * snapshot, and both take-over screens get their version texts from the same two helpers, so they
 * cannot disagree. The input lookup is the one part that reaches into live state: it hands out a
 * pointer through which the caller can change the field.
 */
#include "app/screens.h"

#include <fmt/format.h>

#include "app/manager_app.h"
#include "zyv/platform/text.h"

namespace zyv::desktop {
namespace {

bool blank(const std::string& s) { return platform::trim_unicode(s).empty(); }

// The fallback is returned as given, without trimming, so it may itself be blank.
std::string trimmed_or(const std::string& s, std::string fallback) {
  std::string t = platform::trim_unicode(s);
  return t.empty() ? fallback : t;
}

}  // namespace

// Units below the two shown are cut off, not rounded: 3725 gives 1 hour 2 minutes and drops 5
// seconds, while 60 gives 1 minute 0 seconds.
std::string format_duration(std::int32_t seconds) {
  if (seconds <= 0) return "-";
  if (seconds < 60) return fmt::format("{} 秒", seconds);
  if (seconds < 3600) return fmt::format("{} 分 {} 秒", seconds / 60, seconds % 60);
  return fmt::format("{} 小时 {} 分", seconds / 3600, (seconds % 3600) / 60);
}

namespace {

// The single-line inputs by element id.
constexpr std::pair<std::string_view, std::string ManagerApp::*> kInputs[] = {
    {"set-sf-key", &ManagerApp::siliconflow_key_input},
    {"set-tc-key", &ManagerApp::telecom_key_input},
    {"set-zs-key", &ManagerApp::zhisheng_key_input},
    {"set-jy", &ManagerApp::draft_folder_input},
    {"qa-title", &ManagerApp::title_input},
    {"qa-body", &ManagerApp::description_input},
    {"qa-reply", &ManagerApp::reply_input},
    {"qa-ask-input", &ManagerApp::question_input},
};

}  // namespace

// The pointer refers to a member of app, so it must not outlive app. A new input needs only a row
// in kInputs to be found here and listed by input_ids.
std::string* input_field(ManagerApp& app, std::string_view id) {
  for (const auto& [name, field] : kInputs) {
    if (name == id) return &(app.*field);
  }
  return nullptr;
}

std::vector<std::string_view> input_ids() {
  std::vector<std::string_view> ids;
  for (const auto& input : kInputs) ids.push_back(input.first);
  return ids;
}

std::string render_top_bar(const StatusSnapshot& s) {
  // Trimming only decides whether to show "?"; the version itself is printed untrimmed.
  return fmt::format("ZYV 管理器 {}", blank(s.manager_version) ? "?" : s.manager_version);
}

TakeOverStep take_over_steps(std::string label, std::string value, bool done) {
  return TakeOverStep{std::move(label), std::move(value), done};
}

std::string take_over_current_text(const StatusSnapshot& s) {
  return trimmed_or(s.service.version, "未装");
}

std::string take_over_target_text(const StatusSnapshot& s) {
  return trimmed_or(s.service.manager_version, s.manager_version);
}

TakeOverView render_take_over(const StatusSnapshot& s) {
  const bool alive = s.service.running;
  const bool installed = s.service.installed;
  const bool have_root = !blank(s.data_root);
  TakeOverView v;
  v.title = "正在接管后台服务";
  v.subtitle = "先把旧服务停下来，换成这一版。旧服务可能正在下载，停它不会丢任何数据。";
  // The array holds exactly four rows. The old service's row is done once nothing runs, the new
  // one's once it is installed. The last row's mark means that a total is known, not that the
  // download is complete.
  v.steps = {
      take_over_steps(
          "旧服务",
          fmt::format("{} · {}", take_over_current_text(s), alive ? "在跑，正在停" : "已停止"),
          !alive),
      take_over_steps(
          "新服务", fmt::format("{} · {}", take_over_target_text(s), installed ? "已装" : "正在装"),
          installed),
      take_over_steps("主目录", have_root ? s.data_root : "还没读到", have_root),
      take_over_steps(
          "上次下到",
          fmt::format("{} / {}", size_text(s.plan_have_bytes), size_text(s.plan_total_bytes)),
          s.plan_total_bytes > 0),
  };
  v.note = "Windows 可能弹一次管理员确认，点「是」就好。这一屏不用点任何东西。";
  return v;
}

TakeOverFailedView render_take_over_failed(const StatusSnapshot& s) {
  TakeOverFailedView v;
  v.title = "后台服务没接上";
  // The fallback reason names 3 minutes, which matches kTakeoverLimitSecs (180); change the two
  // together.
  v.body = fmt::format("现在是 {}，要换成 {}。下载不会开始，现在还不能用。\n原因：{}",
                       take_over_current_text(s), take_over_target_text(s),
                       trimmed_or(s.service.sync_detail, "3 分钟内没能把新服务启动起来"));
  v.button_label = "用管理员身份重试";
  v.button_id = "takeover-retry";
  return v;
}

}  // namespace zyv::desktop
