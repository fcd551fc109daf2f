// What the QML of the main window binds to: the fields the view builders compute from
// ManagerApp, built again on every redraw request, each with a change signal of its own that
// fires only when its value changed, and click(id, value) back into ManagerApp.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <array>
#include <cstdint>
#include <memory>

#include "app/manager_app.h"
#include "app/pick_disk.h"
#include "row_list_model.h"

namespace zyv::desktop {

class AppBridge : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("AppBridge is made in C++ and given to the window")
  Q_PROPERTY(QString screen READ screen NOTIFY screenChanged FINAL)
  Q_PROPERTY(bool topBarShown READ topBarShown NOTIFY topBarShownChanged FINAL)
  Q_PROPERTY(QString topBar READ topBar NOTIFY topBarChanged FINAL)
  Q_PROPERTY(QString takeOverTitle READ takeOverTitle NOTIFY takeOverTitleChanged FINAL)
  Q_PROPERTY(QString takeOverSubtitle READ takeOverSubtitle NOTIFY takeOverSubtitleChanged FINAL)
  Q_PROPERTY(QString takeOverNote READ takeOverNote NOTIFY takeOverNoteChanged FINAL)
  Q_PROPERTY(QVariantList takeOverSteps READ takeOverSteps NOTIFY takeOverStepsChanged FINAL)
  Q_PROPERTY(QString failedTitle READ failedTitle NOTIFY failedTitleChanged FINAL)
  Q_PROPERTY(QString failedBody READ failedBody NOTIFY failedBodyChanged FINAL)
  Q_PROPERTY(QString failedButton READ failedButton NOTIFY failedButtonChanged FINAL)
  Q_PROPERTY(QString failedButtonId READ failedButtonId NOTIFY failedButtonIdChanged FINAL)
  // The main road: whether the body sits in the main frame, the frame's header (with the
  // status line as its "status"), the home page name ("apps", "settings", "help") and one map
  // per view builder (see views.h; absent parts are null, buttons are {id, label, primary},
  // coloured lines {text, slot}).
  Q_PROPERTY(bool homeHeader READ homeHeader NOTIFY homeHeaderChanged FINAL)
  Q_PROPERTY(QString page READ page NOTIFY pageChanged FINAL)
  Q_PROPERTY(QVariantMap frame READ frame NOTIFY frameChanged FINAL)
  Q_PROPERTY(QVariantMap home READ home NOTIFY homeChanged FINAL)
  Q_PROPERTY(QVariantMap installing READ installing NOTIFY installingChanged FINAL)
  Q_PROPERTY(QVariantMap moving READ moving NOTIFY movingChanged FINAL)
  Q_PROPERTY(QVariantMap done READ done NOTIFY doneChanged FINAL)
  Q_PROPERTY(QVariantMap inspect READ inspect NOTIFY inspectChanged FINAL)
  Q_PROPERTY(QVariantMap apps READ apps NOTIFY appsChanged FINAL)
  Q_PROPERTY(QVariantMap settings READ settings NOTIFY settingsChanged FINAL)
  Q_PROPERTY(QVariantMap pickDisk READ pickDisk NOTIFY pickDiskChanged FINAL)
  Q_PROPERTY(QVariantMap help READ help NOTIFY helpChanged FINAL)
  // The Settings page's scroll offset, kept in ManagerApp across closing the overlay.
  Q_PROPERTY(double settingsScroll READ settingsScroll WRITE setSettingsScroll NOTIFY
                 settingsScrollChanged FINAL)
  // The texts of the inputs ManagerApp owns, by element id: an input follows ManagerApp when
  // that changes its text (a saved key is cleared).
  Q_PROPERTY(QVariantMap inputs READ inputs NOTIFY inputsChanged FINAL)
  // The apps page's cards, one row each ({id, appId, title, tagline, running, clickable,
  // status, statusSlot, corner, cornerSlot}); a redraw changes only the cards that changed.
  Q_PROPERTY(zyv::desktop::RowListModel* appCards READ appCards CONSTANT FINAL)
  // The drive picker's cards ({id, root, title, freeLine, existingLine, selected}), the same way.
  Q_PROPERTY(zyv::desktop::RowListModel* driveCards READ driveCards CONSTANT FINAL)
  // The Help page's topic rows ({id, topicId, title, meta, selected}) while it shows the topic
  // list, none otherwise; the same way.
  Q_PROPERTY(zyv::desktop::RowListModel* helpTopics READ helpTopics CONSTANT FINAL)

 public:
  // The views, in the order of their properties above; each has its change signal.
  enum class View : std::uint8_t {
    screen,
    topBarShown,
    topBar,
    takeOverTitle,
    takeOverSubtitle,
    takeOverNote,
    takeOverSteps,
    failedTitle,
    failedBody,
    failedButton,
    failedButtonId,
    homeHeader,
    page,
    frame,
    home,
    installing,
    moving,
    done,
    inspect,
    apps,
    settings,
    pickDisk,
    help,
    settingsScroll,
    inputs,
  };
  static constexpr std::size_t kViews = static_cast<std::size_t>(View::inputs) + 1;

  explicit AppBridge(QObject* parent = nullptr) : QObject(parent) {}
  // Every view counts as changed.
  void attach(std::shared_ptr<ManagerApp> app);
  ManagerApp* app() const { return app_.get(); }

  QString screen() const { return held(View::screen).toString(); }
  bool topBarShown() const { return held(View::topBarShown).toBool(); }
  QString topBar() const { return held(View::topBar).toString(); }
  QString takeOverTitle() const { return held(View::takeOverTitle).toString(); }
  QString takeOverSubtitle() const { return held(View::takeOverSubtitle).toString(); }
  QString takeOverNote() const { return held(View::takeOverNote).toString(); }
  QVariantList takeOverSteps() const { return held(View::takeOverSteps).toList(); }
  QString failedTitle() const { return held(View::failedTitle).toString(); }
  QString failedBody() const { return held(View::failedBody).toString(); }
  QString failedButton() const { return held(View::failedButton).toString(); }
  QString failedButtonId() const { return held(View::failedButtonId).toString(); }
  bool homeHeader() const { return held(View::homeHeader).toBool(); }
  QString page() const { return held(View::page).toString(); }
  QVariantMap frame() const { return held(View::frame).toMap(); }
  QVariantMap home() const { return held(View::home).toMap(); }
  QVariantMap installing() const { return held(View::installing).toMap(); }
  QVariantMap moving() const { return held(View::moving).toMap(); }
  QVariantMap done() const { return held(View::done).toMap(); }
  QVariantMap inspect() const { return held(View::inspect).toMap(); }
  QVariantMap apps() const { return held(View::apps).toMap(); }
  QVariantMap settings() const { return held(View::settings).toMap(); }
  QVariantMap pickDisk() const { return held(View::pickDisk).toMap(); }
  QVariantMap help() const { return held(View::help).toMap(); }
  double settingsScroll() const { return held(View::settingsScroll).toDouble(); }
  QVariantMap inputs() const { return held(View::inputs).toMap(); }
  void setSettingsScroll(double offset);
  RowListModel* appCards() { return &app_cards_; }
  RowListModel* driveCards() { return &drive_cards_; }
  RowListModel* helpTopics() { return &help_topics_; }

  // The text of an input ManagerApp owns, read and written by its element id.
  Q_INVOKABLE QString inputText(const QString& id) const;
  Q_INVOKABLE void setInputText(const QString& id, const QString& text);
  Q_INVOKABLE bool click(const QString& id, const QVariant& value = QVariant());
  // The redraw request of ManagerApp: each view something follows is built again, and only
  // the ones whose value differs from what was last handed out fire their change signal. A
  // view nothing follows is built when it is next read. The list models take their rows anew.
  void refresh();

 signals:
  void screenChanged();
  void topBarShownChanged();
  void topBarChanged();
  void takeOverTitleChanged();
  void takeOverSubtitleChanged();
  void takeOverNoteChanged();
  void takeOverStepsChanged();
  void failedTitleChanged();
  void failedBodyChanged();
  void failedButtonChanged();
  void failedButtonIdChanged();
  void homeHeaderChanged();
  void pageChanged();
  void frameChanged();
  void homeChanged();
  void installingChanged();
  void movingChanged();
  void doneChanged();
  void inspectChanged();
  void appsChanged();
  void settingsChanged();
  void pickDiskChanged();
  void helpChanged();
  void settingsScrollChanged();
  void inputsChanged();

 private:
  // The value of a view as last handed out, built now when there is none.
  const QVariant& held(View v) const;
  QVariant build(View v) const;
  QVariantList take_over_steps_view() const;
  QVariantMap frame_view() const;
  QVariantMap home_view() const;
  QVariantMap installing_view() const;
  QVariantMap moving_view() const;
  QVariantMap done_view() const;
  QVariantMap inspect_view() const;
  QVariantMap apps_view() const;
  QVariantMap settings_view() const;
  QVariantMap pick_disk_view() const;  // app_bridge_pick.cc
  PickDiskView pick_disk_render() const;
  QVariantList drive_cards_rows() const;
  QVariantMap help_view() const;          // app_bridge_help.cc
  QVariantList help_topics_rows() const;  // app_bridge_help.cc
  QVariantMap inputs_view() const;
  QVariantList app_cards_rows() const;

  struct Held {
    QVariant value;
    bool valid = false;
  };
  std::shared_ptr<ManagerApp> app_;
  mutable std::array<Held, kViews> held_{};
  RowListModel app_cards_;
  RowListModel drive_cards_;
  RowListModel help_topics_;
  // Each list model with its rows from the state now.
  void set_list_rows();
};

// The name QML uses for a body.
const char* body_name(Body b);

}  // namespace zyv::desktop
