// The rows of a list the window shows (the app cards), as a model a QML Repeater follows: each
// row is one map under the role "entry". A new list changes only the rows whose values differ,
// so the delegates of the other rows are neither made again nor re-evaluated.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QVariant>
#include <QVariantList>

namespace zyv::desktop {

class RowListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("RowListModel is made in C++ and given to the window")
  Q_PROPERTY(int count READ count NOTIFY countChanged FINAL)

 public:
  enum Role { EntryRole = Qt::UserRole + 1 };

  explicit RowListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }
  const QVariantList& rows() const { return rows_; }

  // Takes the list: rows past the common length are added or removed at the end, and each
  // row of the common length that differs is changed in place.
  void set_rows(QVariantList rows);

 signals:
  void countChanged();

 private:
  QVariantList rows_;
};

}  // namespace zyv::desktop
