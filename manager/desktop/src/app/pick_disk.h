// The drive picker (Screen pick_disk) as a pure view builder: the move proposal, one card per
// drive, the message line and the footer. A drive is a mounted file system: its drive text and
// root are its mount point, and a path belongs to the drive whose mount point is its longest
// whole-component prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/readers.h"
#include "app/snapshot.h"
#include "app/views.h"

namespace zyv::desktop {

// The room a move needs on the target beside the bytes it copies; the core refuses less.
inline constexpr std::uint64_t kMoveHeadroomBytes = 5'368'709'120;  // 5 GiB

struct DiskCard {
  std::string id;    // "disk-" + the drive text
  std::string root;  // what a click picks
  std::string title;
  std::string free_line;
  std::optional<std::string> existing_line;
  bool selected = false;
  bool operator==(const DiskCard&) const = default;
};

struct MoveProposal {
  std::string text;
  TextLine room;
  bool fits = false;
  bool operator==(const MoveProposal&) const = default;
};

struct PickDiskView {
  std::string title = "装在哪里";
  std::string hint;
  std::optional<MoveProposal> proposal;  // with move-start when it fits, move-cancel always
  std::vector<DiskCard> cards;
  std::string empty_text;             // shown instead of the cards when no drive is known
  std::string message;                // in warn; empty: no line
  std::string footer_text;            // "先选一个盘。" without a move and a selection
  std::optional<ButtonView> confirm;  // pick-confirm, carrying `selection`
  std::string selection;
  bool back = false;      // pick-cancel
  bool checking = false;  // a switch is being checked: every click is ignored
  bool operator==(const PickDiskView&) const = default;
};

// The existing data folder of a drive: the folder "qormel_ZYV" under its mount point, compared
// ignoring ASCII case.
const ReuseRootRow* existing_data_of(const store::VolumeInfo& drive,
                                     const std::vector<ReuseRootRow>& existing);

// Whether a move of `bytes` fits on a drive with `free` bytes: the bytes plus the headroom.
bool move_fits(std::uint64_t free, std::uint64_t bytes);

struct PickDiskInputs {
  const StatusSnapshot& snapshot;
  const std::optional<std::string>& picked;
  const std::string& message;
  const std::optional<std::string>& move_target;
  std::uint64_t move_bytes = 0;
  bool can_go_back = false;
  const std::vector<ReuseRootRow>& existing;
  bool checking = false;
};

PickDiskView render_pick_disk(const PickDiskInputs& in);

}  // namespace zyv::desktop
