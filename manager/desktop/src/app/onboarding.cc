/*
 * Builds the first-run view from a sorted drive list and carries out the choice made in it. The
 * render step gives each row an id holding its index in drives_, and click turns that id back into
 * the same index, so the order set by the constructor must stay as it is. Both kinds of button end
 * in confirm, which validates, creates the folder, saves, restarts and quits in that order,
 * stopping at the first failure with a text in error_. Once restarting_ is set it is never
 * cleared, and later choices do nothing.
 */
#include "app/onboarding.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "api/core/data_root.h"
#include "app/desktop_core.h"
#include "zyv/platform/text.h"

namespace zyv::desktop {

namespace {

// When it is not known whether the drive is solid state, `ssd` is absent and nothing follows the
// bus.
std::string capacity_line(const store::VolumeInfo& d) {
  std::string kind;
  if (d.ssd) kind = *d.ssd ? " 固态" : " 机械";
  return fmt::format("{} 总 · {} 可用 · {}{}", store::human_size(d.total_bytes),
                     store::human_size(d.free_bytes), d.bus, kind);
}

}  // namespace

// redraw keeps its do-nothing default here, so a caller that wants repaints has to set it.
OnboardingDeps production_onboarding_deps(std::function<void()> quit) {
  OnboardingDeps d;
  d.validate = [](std::string_view p) { return api::validate_data_root(p); };
  d.save = [](const std::string& root) { return api::save_location_json(root); };
  d.restart = start_restarted_self;
  d.quit = std::move(quit);
  return d;
}

std::string drive_candidate(const std::string& mount) { return store::data_root_on(mount); }

// For "/mnt/数据/" the slash is stripped, "数据" is the last component and its first three bytes give
// "数". The root keeps its single slash, which leaves an empty component and so "/"; an empty mount
// ends there too.
std::string drive_circle(const std::string& mount) {
  std::string_view m(mount);
  while (m.size() > 1 && m.back() == '/') m.remove_suffix(1);
  const auto cut = m.find_last_of('/');
  std::string_view last = cut == std::string_view::npos ? m : m.substr(cut + 1);
  if (last.empty()) return "/";
  // One UTF-8 character: the lead byte and its continuation bytes.
  std::size_t n = 1;
  while (n < last.size() && (static_cast<unsigned char>(last[n]) & 0xC0) == 0x80) ++n;
  return std::string(last.substr(0, n));
}

Onboarding::Onboarding(std::vector<store::VolumeInfo> drives,
                       std::vector<store::DataRootCandidate> existing, std::string program_folder,
                       OnboardingDeps deps)
    : drives_(std::move(drives)),
      existing_(std::move(existing)),
      program_folder_(program_folder.empty() ? std::string(".") : std::move(program_folder)),
      deps_(std::move(deps)) {
  // The drives that can be chosen come first, each group by score: a tmpfs scores above a
  // suitable system drive, yet cannot be picked.
  std::stable_sort(drives_.begin(), drives_.end(), [](const auto& a, const auto& b) {
    if (a.suitable != b.suitable) return a.suitable;
    return a.score > b.score;
  });
}

OnboardingView Onboarding::render() const {
  OnboardingView v;
  v.intro = fmt::format(
      "依赖加模型一共十几 GB。选好再装，装完了换盘要重新下载。网络盘不能用，需要 {:.1f} GB "
      "以上空闲。",
      25.0);
  for (std::size_t i = 0; i < drives_.size(); ++i) {
    const auto& d = drives_[i];
    OnboardingRow r;
    r.id = fmt::format("pick-{}", i);
    r.circle = drive_circle(d.root);
    r.name = d.label.empty() ? fmt::format("{} 本地磁盘", d.letter)
                             : fmt::format("{} {}", d.letter, d.label);
    r.recommended = d.recommended;
    r.suitable = d.suitable;
    r.capacity = capacity_line(d);
    r.advice = d.suitable ? TextLine{d.notes, "muted"} : TextLine{d.advice, "danger"};
    r.candidate = drive_candidate(d.root);
    for (const auto& e : existing_) {
      // The first folder that matches ignoring ASCII case is shown; later matches are not looked
      // at.
      if (!platform::eq_ignore_ascii_case(e.path, r.candidate)) continue;
      r.existing = fmt::format("已有 {}（{} 个文件）· 能用的部分不重下", store::human_size(e.bytes),
                               e.files);
      break;
    }
    v.rows.push_back(std::move(r));
  }
  v.error = error_;
  v.footer = "默认位置：" + program_folder_;
  v.stay_enabled = !restarting_;
  if (restarting_) v.restarting_note = "正在重启…";
  v.estimate = fmt::format("预计占用约 {:.1f} GB", 16.0);
  return v;
}

void Onboarding::confirm(const std::string& path) {
  if (restarting_) return;
  auto valid = deps_.validate(path);
  if (!valid) {
    error_ = "这个位置不能用：" + valid.error().full();
    deps_.redraw();
    return;
  }
  std::error_code ec;
  // The validator's returned path is created and saved, not the text passed in. With an error_code
  // a failure comes back in `ec` instead of being thrown, and a folder that already exists is no
  // error.
  std::filesystem::create_directories(*valid, ec);
  if (ec) {
    error_ = "目录建不出来：" + ec.message();
    deps_.redraw();
    return;
  }
  if (auto saved = deps_.save(*valid); !saved) {
    error_ = "位置保存失败：" + saved.error().full();
    deps_.redraw();
    return;
  }
  // Set before restart so that a further click is refused, and before redraw so that the note
  // shows; quit comes last, after the new process has been asked for.
  restarting_ = true;
  deps_.restart();
  deps_.redraw();
  deps_.quit();
}

bool Onboarding::click(std::string_view id) {
  if (id == "onboard-stay") {
    if (restarting_) return false;
    confirm(program_folder_);
    return true;
  }
  if (!id.starts_with("pick-")) return false;
  std::size_t i = 0;
  const std::string_view digits = id.substr(5);
  if (digits.empty()) return false;
  for (char c : digits) {
    // Testing i before it is multiplied keeps a long digit string from overflowing. With 3 drives,
    // "pick-99" stops at the second digit because 9 > 3, while "pick-12" reaches 12 and fails the
    // range check below.
    if (c < '0' || c > '9' || i > drives_.size()) return false;
    i = i * 10 + static_cast<std::size_t>(c - '0');
  }
  if (i >= drives_.size() || !drives_[i].suitable) return false;
  confirm(drive_candidate(drives_[i].root));
  return true;
}

}  // namespace zyv::desktop
