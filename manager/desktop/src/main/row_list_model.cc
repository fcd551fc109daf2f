/*
 * Serves a flat list to Qt views and brings it up to date by position, announcing each removal,
 * change and insertion as it is made.
 */
#include "row_list_model.h"

#include <algorithm>

namespace zyv::desktop {

// A valid parent is itself a row, and rows have no children.
int RowListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
  if (role != EntryRole || !index.isValid() || index.parent().isValid() || index.row() < 0 ||
      index.row() >= count()) {
    return {};
  }
  return rows_.at(index.row());
}

QHash<int, QByteArray> RowListModel::roleNames() const { return {{EntryRole, "entry"}}; }

// Going from [a, b, c] to [a, x] removes row 2, reports row 1 as changed and leaves row 0 alone.
// Rows are matched by index, so an insertion at the front rewrites every later row that differs.
void RowListModel::set_rows(QVariantList rows) {
  const int before = count();
  const int after = static_cast<int>(rows.size());
  const int common = std::min(before, after);
  if (after < before) {
    beginRemoveRows(QModelIndex(), after, before - 1);
    rows_.erase(rows_.begin() + after, rows_.end());
    endRemoveRows();
  }
  for (int i = 0; i < common; ++i) {
    if (rows_.at(i) == rows.at(i)) continue;
    rows_[i] = rows.at(i);
    const QModelIndex at = index(i);
    emit dataChanged(at, at, {EntryRole});
  }
  if (after > before) {
    beginInsertRows(QModelIndex(), before, after - 1);
    for (int i = before; i < after; ++i) rows_.append(rows.at(i));
    endInsertRows();
  }
  if (after != before) emit countChanged();
}

}  // namespace zyv::desktop
