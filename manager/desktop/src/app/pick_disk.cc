/*
 * Computes everything the drive picker shows from one set of inputs and keeps nothing between
 * calls. The selection is settled first, from the explicit pick or else the first recommended
 * drive, because both the card highlight and the footer depend on it. A move target adds a
 * proposal and leaves out the footer text and the confirm button, while the cards are built either
 * way.
 */
#include "app/pick_disk.h"

#include <fmt/format.h>

#include "store/volumes.h"
#include "zyv/platform/text.h"

namespace zyv::desktop {

// The result points into `existing`, so it is valid only while that vector lives unchanged; null
// means no match.
const ReuseRootRow* existing_data_of(const store::VolumeInfo& drive,
                                     const std::vector<ReuseRootRow>& existing) {
  const std::string want = store::data_root_on(drive.root);
  for (const auto& e : existing) {
    if (platform::eq_ignore_ascii_case(e.path, want)) return &e;
  }
  return nullptr;
}

// Copying 1,000,000,000 bytes needs at least 6,368,709,120 free. A size so large that adding the
// headroom would wrap is refused by the first test.
bool move_fits(std::uint64_t free, std::uint64_t bytes) {
  // Compared without the overflow of bytes + headroom.
  return bytes <= UINT64_MAX - kMoveHeadroomBytes && free >= bytes + kMoveHeadroomBytes;
}

PickDiskView render_pick_disk(const PickDiskInputs& in) {
  PickDiskView v;
  v.hint = "模型和素材很占地方，选空间大的那个盘。点一下只是选中，下面再点「装到这里」才开始。";
  v.checking = in.checking;
  const auto& volumes = in.snapshot.volumes;

  std::string selection;
  bool has_selection = false;
  if (in.picked) {
    selection = *in.picked;
    has_selection = true;
  } else {
    for (const auto& d : volumes) {
      if (!d.recommended) continue;
      selection = d.root;
      has_selection = true;
      break;
    }
  }

  if (in.move_target) {
    const auto* drive = store::volume_for_path(volumes, *in.move_target);
    // A target on no known drive counts as having no free space, and since the headroom is above
    // zero such a move never fits.
    const std::uint64_t free = drive ? drive->free_bytes : 0;
    MoveProposal p;
    p.fits = move_fits(free, in.move_bytes);
    p.text = fmt::format("搬到 {}：把现有的 {} 复制过去", *in.move_target,
                         store::human_size(in.move_bytes));
    p.room = p.fits
                 ? TextLine{fmt::format(
                                "这个盘可用 {}。搬的时候原来的不动，搬完自动重开；不重下任何东西",
                                store::human_size(free)),
                            "muted"}
                 : TextLine{fmt::format("这个盘可用 {}，放不下，换一个盘", store::human_size(free)),
                            "warn"};
    v.proposal = std::move(p);
  }

  if (volumes.empty()) v.empty_text = "还没读到磁盘，稍等一下…";
  for (const auto& d : volumes) {
    DiskCard c;
    c.id = "disk-" + d.letter;
    c.root = d.root;
    c.title = d.recommended ? fmt::format("{} {}（推荐）", d.letter, d.label)
                            : fmt::format("{} {}", d.letter, d.label);
    c.free_line = "可用 " + store::human_size(d.free_bytes);
    if (const auto* e = existing_data_of(d, in.existing)) {
      c.existing_line =
          fmt::format("已有 {}（{} 个文件）· 能用的不重下", size_text_signed(e->bytes), e->files);
    }
    // Without the flag, a card with an empty root would match the empty default selection.
    c.selected = has_selection && c.root == selection;
    v.cards.push_back(std::move(c));
  }

  v.message = in.message;
  v.back = in.can_go_back;
  if (!in.move_target) {
    if (!has_selection) {
      v.footer_text = "先选一个盘。";
    } else {
      // A picked text of nothing but whitespace still counts as a selection, so the button is
      // present but gets false as its last value.
      const bool blank = platform::trim_unicode(selection).empty();
      v.confirm = ButtonView{"pick-confirm", in.checking ? "正在核对…" : "装到这里", !blank};
      v.selection = selection;
    }
  }
  return v;
}

}  // namespace zyv::desktop
