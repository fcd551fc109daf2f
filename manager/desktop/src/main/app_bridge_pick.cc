// The drive picker's fields for QML.
#include <QVariantMap>

#include "app/pick_disk.h"
#include "app_bridge.h"

namespace zyv::desktop {
namespace {

QString text(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// QML reads an absent part as null (an empty QVariant would read as undefined).
const QVariant kNull = QVariant::fromValue(nullptr);

}  // namespace

// Renders from the app's state, or from empty values when there is no app, so callers get a
// complete view either way. The empty values are statics, made once and outliving each call.
PickDiskView AppBridge::pick_disk_render() const {
  static const StatusSnapshot kEmpty;
  static const std::optional<std::string> kNone;
  static const std::string kNoText;
  static const std::vector<ReuseRootRow> kNoRows;
  const ManagerApp* a = app_.get();
  // Both a missing app and an app with no snapshot yet lead to kEmpty; && binds tighter than the
  // conditional, so the snapshot is read only after both checks.
  const StatusSnapshot& s = a && a->snapshot ? *a->snapshot : kEmpty;
  // The values are matched to the fields of PickDiskInputs by position, so their order must follow
  // its declaration.
  return render_pick_disk(PickDiskInputs{
      s, a ? a->picked_disk : kNone, a ? a->pick_message : kNoText, a ? a->move_offer : kNone,
      a ? a->move_offer_bytes : 0, a && a->render().can_go_back, a ? a->reuse_root_list : kNoRows,
      a && a->disk_check_running});
}

// Renders the whole view but passes on the cards only; pick_disk_view passes on the rest and
// leaves the cards out.
QVariantList AppBridge::drive_cards_rows() const {
  QVariantList cards;
  // The loop holds a member of the returned temporary, which keeps the whole view alive until the
  // loop ends.
  for (const auto& c : pick_disk_render().cards) {
    cards.append(
        QVariantMap{{"id", text(c.id)},
                    {"root", text(c.root)},
                    {"title", text(c.title)},
                    {"freeLine", text(c.free_line)},
                    {"existingLine", c.existing_line ? QVariant(text(*c.existing_line)) : kNull},
                    {"selected", c.selected}});
  }
  return cards;
}

// "proposal" and "confirm" are null when the view has none, so QML must test them before reading
// their fields.
QVariantMap AppBridge::pick_disk_view() const {
  const PickDiskView v = pick_disk_render();
  QVariant proposal = kNull;
  if (v.proposal) {
    proposal = QVariantMap{{"text", text(v.proposal->text)},
                           {"room", text(v.proposal->room.text)},
                           {"roomSlot", text(v.proposal->room.slot)},
                           {"fits", v.proposal->fits}};
  }
  QVariant confirm = kNull;
  if (v.confirm) {
    confirm = QVariantMap{{"id", text(v.confirm->id)},
                          {"label", text(v.confirm->label)},
                          {"primary", v.confirm->primary}};
  }
  return {{"title", text(v.title)},
          {"hint", text(v.hint)},
          {"proposal", proposal},
          {"emptyText", text(v.empty_text)},
          {"message", text(v.message)},
          {"footerText", text(v.footer_text)},
          {"confirm", confirm},
          {"selection", text(v.selection)},
          {"back", v.back},
          {"checking", v.checking}};
}

}  // namespace zyv::desktop
