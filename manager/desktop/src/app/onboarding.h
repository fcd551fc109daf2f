// The first-run window's view and its one action, without a window: one row per drive (the
// drives that can be chosen first, each group sorted by score), the default location beside the
// program, and the choice that validates a folder, creates it, records it in location.json and
// starts the program again with --restart.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/views.h"
#include "store/volumes.h"
#include "zyv/error.h"

namespace zyv::desktop {

struct OnboardingRow {
  std::string id;      // "pick-N"
  std::string circle;  // the first character of the mount point's last component; "/" for root
  std::string name;
  bool recommended = false;
  bool suitable = false;  // the row's button is enabled only then; "不可选" otherwise
  std::string capacity;
  TextLine advice;
  std::optional<std::string> existing;
  std::string candidate;  // what its button confirms: the mount point plus "qormel_ZYV"
  bool operator==(const OnboardingRow&) const = default;
};

struct OnboardingView {
  std::string title = "先选个地方放数据";
  std::string intro;
  std::vector<OnboardingRow> rows;
  std::string error;  // in danger; empty: no line
  std::string footer;
  bool stay_enabled = true;     // onboard-stay "就用默认位置"
  std::string restarting_note;  // "正在重启…" once restarting
  std::string estimate;
  bool operator==(const OnboardingView&) const = default;
};

struct OnboardingDeps {
  std::function<Result<std::string>(std::string_view)> validate;  // the data-root check
  std::function<Result<void>(const std::string&)> save;           // location.json
  std::function<void()> restart;  // this program again with --restart, not waited for
  std::function<void()> quit;
  std::function<void()> redraw = [] {};
};

// The production steps: the core's validate_data_root and save_location_json, the program
// started again through the process layer, and `quit`.
OnboardingDeps production_onboarding_deps(std::function<void()> quit);

// The drive's folder for the data root: its mount point plus "qormel_ZYV".
std::string drive_candidate(const std::string& mount);
// The letter circle's character: the first character (UTF-8) of the mount point's last
// component, "/" for the root.
std::string drive_circle(const std::string& mount);

class Onboarding {
 public:
  Onboarding(std::vector<store::VolumeInfo> drives, std::vector<store::DataRootCandidate> existing,
             std::string program_folder, OnboardingDeps deps);

  OnboardingView render() const;
  // Every choice button: check, create, record, restart, quit; a second one is ignored.
  void confirm(const std::string& path);
  // pick-N and onboard-stay; false for any other id (or a disabled button).
  bool click(std::string_view id);

  const std::string& error() const { return error_; }
  bool restarting() const { return restarting_; }
  const std::vector<store::VolumeInfo>& drives() const { return drives_; }

 private:
  std::vector<store::VolumeInfo> drives_;
  std::vector<store::DataRootCandidate> existing_;
  std::string program_folder_;
  OnboardingDeps deps_;
  std::string error_;
  bool restarting_ = false;
};

}  // namespace zyv::desktop
