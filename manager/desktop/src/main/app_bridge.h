// What the QML of the main window binds to: the fields the view builders compute from
// ManagerApp, refreshed on every redraw request, and click(id, value) back into ManagerApp.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <memory>

#include "app/manager_app.h"

namespace zyv::desktop {

class AppBridge : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("AppBridge is made in C++ and given to the window")
  Q_PROPERTY(QString screen READ screen NOTIFY changed FINAL)
  Q_PROPERTY(bool topBarShown READ topBarShown NOTIFY changed FINAL)
  Q_PROPERTY(QString topBar READ topBar NOTIFY changed FINAL)
  Q_PROPERTY(QString takeOverTitle READ takeOverTitle NOTIFY changed FINAL)
  Q_PROPERTY(QString takeOverSubtitle READ takeOverSubtitle NOTIFY changed FINAL)
  Q_PROPERTY(QString takeOverNote READ takeOverNote NOTIFY changed FINAL)
  Q_PROPERTY(QVariantList takeOverSteps READ takeOverSteps NOTIFY changed FINAL)
  Q_PROPERTY(QString failedTitle READ failedTitle NOTIFY changed FINAL)
  Q_PROPERTY(QString failedBody READ failedBody NOTIFY changed FINAL)
  Q_PROPERTY(QString failedButton READ failedButton NOTIFY changed FINAL)
  Q_PROPERTY(QString failedButtonId READ failedButtonId NOTIFY changed FINAL)
  // The main road: whether the body sits in the main frame, the frame's header (with the
  // status line as its "status"), the home page name ("apps", "settings", "help") and one map
  // per view builder (see views.h; absent parts are null, buttons are {id, label, primary},
  // coloured lines {text, slot}).
  Q_PROPERTY(bool homeHeader READ homeHeader NOTIFY changed FINAL)
  Q_PROPERTY(QString page READ page NOTIFY changed FINAL)
  Q_PROPERTY(QVariantMap frame READ frame NOTIFY changed FINAL)
  Q_PROPERTY(QVariantMap home READ home NOTIFY changed FINAL)
  Q_PROPERTY(QVariantMap installing READ installing NOTIFY changed FINAL)
  Q_PROPERTY(QVariantMap moving READ moving NOTIFY changed FINAL)
  Q_PROPERTY(QVariantMap done READ done NOTIFY changed FINAL)
  Q_PROPERTY(QVariantMap inspect READ inspect NOTIFY changed FINAL)
  Q_PROPERTY(QVariantMap apps READ apps NOTIFY changed FINAL)
  Q_PROPERTY(QVariantMap settings READ settings NOTIFY changed FINAL)
  Q_PROPERTY(QVariantMap pickDisk READ pickDisk NOTIFY changed FINAL)
  Q_PROPERTY(QVariantMap help READ help NOTIFY changed FINAL)
  // The Settings page's scroll offset, kept in ManagerApp across closing the overlay.
  Q_PROPERTY(double settingsScroll READ settingsScroll WRITE setSettingsScroll NOTIFY changed FINAL)

 public:
  explicit AppBridge(QObject* parent = nullptr) : QObject(parent) {}
  void attach(std::shared_ptr<ManagerApp> app);
  ManagerApp* app() const { return app_.get(); }

  QString screen() const;
  bool topBarShown() const;
  QString topBar() const;
  QString takeOverTitle() const;
  QString takeOverSubtitle() const;
  QString takeOverNote() const;
  QVariantList takeOverSteps() const;
  QString failedTitle() const;
  QString failedBody() const;
  QString failedButton() const;
  QString failedButtonId() const;
  bool homeHeader() const;
  QString page() const;
  QVariantMap frame() const;
  QVariantMap home() const;
  QVariantMap installing() const;
  QVariantMap moving() const;
  QVariantMap done() const;
  QVariantMap inspect() const;
  QVariantMap apps() const;
  QVariantMap settings() const;
  QVariantMap pickDisk() const;  // app_bridge_pick.cc
  QVariantMap help() const;      // app_bridge_help.cc
  double settingsScroll() const;
  void setSettingsScroll(double offset);

  // The text of an input ManagerApp owns, read and written by its element id.
  Q_INVOKABLE QString inputText(const QString& id) const;
  Q_INVOKABLE void setInputText(const QString& id, const QString& text);
  Q_INVOKABLE bool click(const QString& id, const QVariant& value = QVariant());
  // The redraw request of ManagerApp.
  void refresh() { emit changed(); }

 signals:
  void changed();

 private:
  std::shared_ptr<ManagerApp> app_;
};

// The name QML uses for a body.
const char* body_name(Body b);

}  // namespace zyv::desktop
