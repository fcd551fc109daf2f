/*
 * Turns the state of ManagerApp into QVariant values that QML can bind to, and carries clicks and
 * typed text back. A property read goes through held(), which returns the stored value or calls
 * build(), and that runs a view builder on the current snapshot and copies its struct into a map.
 * refresh() builds the followed views again, compares each with its stored value and signals the
 * differences, so a state change reaches the screen when refresh() runs, not when ManagerApp
 * changes. Cards, drives and help topics travel apart from this, as rows of list models. With no
 * app attached the builders get an empty snapshot and fixed defaults.
 */
#include "app_bridge.h"

#include <QMetaMethod>
#include <QVariantMap>

#include "app/screens.h"
#include "app/views.h"

namespace zyv::desktop {
namespace {

// Passes the length along, so the text need not end at its first zero byte.
QString q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Returns a reference, so the empty snapshot is static to outlive the call. The other result
// points into the app's current snapshot: use it at once and don't keep it past a change of that
// snapshot.
const StatusSnapshot& snap(const ManagerApp* app) {
  static const StatusSnapshot kEmpty;
  return app && app->snapshot ? *app->snapshot : kEmpty;
}

// The cast drops the fraction, so 99.9 seconds become 99. Without an app the time is 0.
std::int64_t now_unix(const ManagerApp* app) {
  return app ? static_cast<std::int64_t>(wall_seconds(app->deps().clock)) : 0;
}

// An absent part: null in QML (an invalid QVariant would read as undefined).
QVariant none() { return QVariant::fromValue(nullptr); }

// The keys here are the names QML reads, so renaming one breaks its bindings without a compile
// error.
QVariant button(const std::optional<ButtonView>& b) {
  if (!b) return none();
  return QVariantMap{{"id", q(b->id)}, {"label", q(b->label)}, {"primary", b->primary}};
}
// The explicit optional picks the overload above; a plain button(b) would match this one again and
// recurse without end.
QVariant button(const ButtonView& b) { return button(std::optional<ButtonView>(b)); }

QVariant line(const std::optional<TextLine>& l) {
  if (!l) return none();
  return QVariantMap{{"text", q(l->text)}, {"slot", q(l->slot)}};
}

// Keeps absent and empty apart: no value gives null, while a present empty string stays an empty
// string.
QVariant text_or_null(const std::optional<std::string>& s) { return s ? QVariant(q(*s)) : none(); }

// The home page's name as QML knows it.
QString page_name(const ManagerApp* app) {
  // The same default as home_view() uses, so the page name and the selected tab agree before an
  // app is attached.
  if (!app) return QStringLiteral("apps");
  switch (app->home_tab) {
    case Page::apps:
      return QStringLiteral("apps");
    case Page::settings:
      return QStringLiteral("settings");
    case Page::help:
      return QStringLiteral("help");
  }
  // Reached just for a value outside the enum. The switch has no default label, which lets a
  // compiler warn when a new Page lacks a case.
  return QStringLiteral("apps");
}

}  // namespace

// Lies outside the unnamed namespace because the header declares it. The strings are a contract
// with QML, which receives them through the screen property.
const char* body_name(Body b) {
  switch (b) {
    case Body::settings_page:
      return "settings";
    case Body::take_over:
      return "take_over";
    case Body::take_over_failed:
      return "take_over_failed";
    case Body::inspect:
      return "inspect";
    case Body::pick_disk:
      return "pick_disk";
    case Body::installing:
      return "installing";
    case Body::moving:
      return "moving";
    case Body::done:
      return "done";
    case Body::home:
      return "home";
  }
  // For a value outside the enum; the same name build() gives for the screen while no app is
  // attached.
  return "take_over";
}

namespace {

// The change signal of each view, in View order.
using ChangeSignal = void (AppBridge::*)();
// The index is the View's number: topBar is 2 and so is topBarChanged, inputs is 24 and kViews is
// 25. A new view needs its signal at the same position here. An extra entry fails to compile, but
// a missing one leaves a null pointer at the end. kViews is counted from View::inputs, so a new
// enumerator must go before that one.
constexpr std::array<ChangeSignal, AppBridge::kViews> kChangeSignals = {
    &AppBridge::screenChanged,
    &AppBridge::topBarShownChanged,
    &AppBridge::topBarChanged,
    &AppBridge::takeOverTitleChanged,
    &AppBridge::takeOverSubtitleChanged,
    &AppBridge::takeOverNoteChanged,
    &AppBridge::takeOverStepsChanged,
    &AppBridge::failedTitleChanged,
    &AppBridge::failedBodyChanged,
    &AppBridge::failedButtonChanged,
    &AppBridge::failedButtonIdChanged,
    &AppBridge::homeHeaderChanged,
    &AppBridge::pageChanged,
    &AppBridge::frameChanged,
    &AppBridge::homeChanged,
    &AppBridge::installingChanged,
    &AppBridge::movingChanged,
    &AppBridge::doneChanged,
    &AppBridge::inspectChanged,
    &AppBridge::appsChanged,
    &AppBridge::settingsChanged,
    &AppBridge::pickDiskChanged,
    &AppBridge::helpChanged,
    &AppBridge::settingsScrollChanged,
    &AppBridge::inputsChanged,
};

}  // namespace

void AppBridge::attach(std::shared_ptr<ManagerApp> app) {
  app_ = std::move(app);
  // Must come before the signals: a binding reads its property while the signal is emitted, and
  // would otherwise get the value held for the previous app.
  held_.fill({});
  set_list_rows();
  for (ChangeSignal s : kChangeSignals) emit(this->*s)();
}

// The list models are updated first, so a handler that runs on one of the signals below already
// finds the new rows.
void AppBridge::refresh() {
  set_list_rows();
  for (std::size_t i = 0; i < kViews; ++i) {
    Held& h = held_[i];
    // Nothing to tell a view nobody follows; it is built again when it is read.
    if (!isSignalConnected(QMetaMethod::fromSignal(kChangeSignals[i]))) {
      // Dropping the value matters, since an earlier read may have left one. Kept, it would be
      // handed out as current at the next read, although this pass did not compare it.
      h = {};
      continue;
    }
    QVariant now = build(static_cast<View>(i));
    // The comparison goes through the contents of maps and lists, so a rebuilt but equal map stays
    // silent. An entry that is not valid has nothing to compare with, and its signal fires.
    if (h.valid && now == h.value) continue;
    // Stored before the signal, because the bindings read the property during the emit and must
    // find the new value.
    h = {std::move(now), true};
    emit(this->*kChangeSignals[i])();
  }
}

// Const for the getters, yet it fills the mutable store on a first read. The reference holds good
// until that entry is written again, and the getters convert it to their own type straight away.
const QVariant& AppBridge::held(View v) const {
  Held& h = held_[static_cast<std::size_t>(v)];
  if (!h.valid) h = {build(v), true};
  return h.value;
}

// Neither reads nor writes the stored values, so refresh() can compare its result with the old
// one. The type returned for a view must suit the conversion in its getter, such as toString() or
// toMap(); a mismatch yields an empty value instead of an error.
QVariant AppBridge::build(View v) const {
  const StatusSnapshot& s = snap(app_.get());
  switch (v) {
    case View::screen:
      return app_ ? QString::fromLatin1(body_name(app_->render().body))
                  : QStringLiteral("take_over");
    case View::topBarShown:
      return app_ && app_->render().top_bar;
    case View::topBar:
      return q(render_top_bar(s));
    case View::takeOverTitle:
      // The builder runs anew for each of its fields. That costs repeated work, but a changed
      // subtitle then leaves bindings to the title alone.
      return q(render_take_over(s).title);
    case View::takeOverSubtitle:
      return q(render_take_over(s).subtitle);
    case View::takeOverNote:
      return q(render_take_over(s).note);
    case View::takeOverSteps:
      return take_over_steps_view();
    case View::failedTitle:
      return q(render_take_over_failed(s).title);
    case View::failedBody:
      return q(render_take_over_failed(s).body);
    case View::failedButton:
      return q(render_take_over_failed(s).button_label);
    case View::failedButtonId:
      return q(render_take_over_failed(s).button_id);
    case View::homeHeader:
      return app_ && app_->render().home_header;
    case View::page:
      return page_name(app_.get());
    case View::frame:
      return frame_view();
    case View::home:
      return home_view();
    case View::installing:
      return installing_view();
    case View::moving:
      return moving_view();
    case View::done:
      return done_view();
    case View::inspect:
      return inspect_view();
    case View::apps:
      return apps_view();
    case View::settings:
      return settings_view();
    case View::pickDisk:
      return pick_disk_view();
    case View::help:
      return help_view();
    case View::settingsScroll:
      return app_ ? app_->settings_scroll : 0.0;
    case View::inputs:
      return inputs_view();
  }
  // An invalid QVariant for a value outside the enum, which the getters turn into an empty string,
  // false, 0 or an empty container.
  return {};
}

QVariantList AppBridge::take_over_steps_view() const {
  QVariantList out;
  for (const auto& s : render_take_over(snap(app_.get())).steps) {
    out.append(QVariantMap{
        {"label", q(s.label)}, {"value", q(s.value)}, {"mark", q(s.mark())}, {"done", s.done}});
  }
  return out;
}

// The clock is read at each build, so a text that depends on it moves on when the next refresh()
// comes, not by itself.
QVariantMap AppBridge::frame_view() const {
  const bool back = app_ && app_->render().back_button;
  const MainFrameView v = render_main_frame(snap(app_.get()), back, now_unix(app_.get()));
  // The status line belongs to ManagerApp and not to the snapshot, so it is passed on its own.
  // Without an app it ends up as null.
  const std::optional<TextLine> status =
      app_ ? render_status_line(app_->status_line, app_->status_failed) : std::nullopt;
  return {{"title", q(v.title)},
          {"versionLabel", q(v.version_label)},
          {"status", line(status)},
          {"service", line(v.service)},
          {"serviceButton", button(v.service_button)},
          {"right", button(v.right)},
          {"banner", text_or_null(v.banner)},
          {"bannerButton", button(v.banner_button)}};
}

QVariantMap AppBridge::home_view() const {
  const HomeView v = render_home(app_ ? app_->home_tab : Page::apps);
  QVariantList tabs;
  for (const auto& t : v.tabs) {
    tabs.append(QVariantMap{{"id", q(t.id)}, {"label", q(t.label)}, {"selected", t.selected}});
  }
  return {{"tabs", tabs}, {"helpPage", v.help_page}};
}

QVariantMap AppBridge::installing_view() const {
  const InstallingView v = render_installing(snap(app_.get()), now_unix(app_.get()));
  QVariantList rows;
  for (const auto& r : v.rows) {
    rows.append(QVariantMap{{"name", q(r.name)},
                            {"size", text_or_null(r.size)},
                            {"status", q(r.status)},
                            {"statusSlot", q(r.status_slot)}});
  }
  // The count becomes a finished line here: 12 gives "已完成 12 个文件", and 0 gives an empty string, so
  // QML has no number to test.
  return {
      {"failed", v.failed},
      {"title", q(v.title)},
      {"titleSlot", q(v.title_slot)},
      {"fraction", v.fraction},
      {"percent", q(v.percent)},
      {"status", q(v.status)},
      {"detail", q(v.detail)},
      {"completeLine",
       v.complete_files > 0 ? QStringLiteral("已完成 %1 个文件").arg(v.complete_files) : QString()},
      {"rows", rows},
      {"retry", button(v.retry)},
      {"emptyText", q(v.empty_text)},
      {"footnote", q(v.footnote)}};
}

QVariantMap AppBridge::moving_view() const {
  const MovingView v = render_moving(snap(app_.get()));
  // Widened so that the map carries a double, as the install fractions do.
  return {{"fraction", static_cast<double>(v.fraction)},
          {"percent", q(v.percent)},
          {"copiedLine", q(v.copied_line)},
          {"fileLine", q(v.file_line)},
          {"warning", text_or_null(v.warning)},
          {"footer", q(v.footer)},
          {"back", button(v.back)}};
}

QVariantMap AppBridge::done_view() const {
  const DoneView v = render_done(snap(app_.get()));
  return {{"title", q(v.title)},
          {"titleSlot", q(v.title_slot)},
          {"subtitle", q(v.subtitle)},
          {"open", button(v.open)},
          {"footer", q(v.footer)}};
}

QVariantMap AppBridge::inspect_view() const {
  // Static so that both branches of the choice below are lasting objects and the builder can take
  // either by reference.
  static const CatalogueFetch kNoCheck;
  // The fallback for the core error must be empty, since any text there makes the builder show a
  // failed core in place of the rows.
  const InspectView v = render_inspect(
      snap(app_.get()), app_ ? app_->last_catalogue_fetch : kNoCheck,
      app_ && app_->catalogue_refreshing, app_ ? app_->core_init_error : std::string_view());
  QVariantList rows;
  for (const auto& r : v.rows) {
    rows.append(QVariantMap{{"label", q(r.label)},
                            {"value", q(r.value)},
                            {"valueSlot", q(r.value_slot)},
                            {"labelSlot", q(r.label_slot)}});
  }
  return {{"ready", v.ready},
          {"title", q(v.title)},
          {"subtitle", q(v.subtitle)},
          {"rows", rows},
          {"coreFailed", line(v.core_failed)},
          {"reuseNote", text_or_null(v.reuse_note)},
          {"mainButton", button(v.main_button)},
          {"changeDisk", button(v.change_disk)},
          {"footnote", q(v.footnote)}};
}

// Leaves out the cards of the same view struct; app_cards_rows() delivers them. A change in a card
// alone therefore doesn't replace this map and its bindings.
QVariantMap AppBridge::apps_view() const {
  const AppsPageView v = render_apps_page(snap(app_.get()));
  QVariantList steps;
  for (const auto& s : v.steps) {
    steps.append(QVariantMap{{"done", s.done},
                             {"dotSlot", q(s.dot_slot)},
                             {"title", q(s.title)},
                             {"titleSlot", q(s.title_slot)},
                             {"description", q(s.description)},
                             {"button", button(s.button)}});
  }
  // A progress of 0.0 stays a number and is not the same as null, which means there is no bar.
  return {{"stepsLeft", v.steps_left},
          {"readyLine", q(v.ready_line)},
          {"warnTitle", q(v.warn_title)},
          {"warnBody", q(v.warn_body)},
          {"steps", steps},
          {"appsReady", v.apps_ready},
          {"progressLine", q(v.progress_line)},
          {"progressFraction", v.progress_fraction ? QVariant(*v.progress_fraction) : none()},
          {"stall", line(v.stall)},
          {"prepare", button(v.prepare)},
          {"waitingBox", q(v.waiting_box)},
          {"actionHint", q(v.action_hint)}};
}

// Runs on each attach and refresh, whether or not a view is followed. The model objects stay the
// same for the life of the bridge, so QML keeps its pointers and learns of changes from the models
// themselves.
void AppBridge::set_list_rows() {
  app_cards_.set_rows(app_cards_rows());
  drive_cards_.set_rows(drive_cards_rows());
  help_topics_.set_rows(help_topics_rows());
}

// Runs the Apps page builder a second time in a refresh when the apps view is followed as well.
// The keys are the role names the cards use in QML.
QVariantList AppBridge::app_cards_rows() const {
  QVariantList cards;
  for (const auto& c : render_apps_page(snap(app_.get())).cards) {
    cards.append(QVariantMap{{"id", q(c.id)},
                             {"appId", q(c.app_id)},
                             {"title", q(c.title)},
                             {"tagline", q(c.tagline)},
                             {"running", c.running},
                             {"clickable", c.clickable},
                             {"status", q(c.status)},
                             {"statusSlot", q(c.status_slot)},
                             {"corner", q(c.corner)},
                             {"cornerSlot", q(c.corner_slot)}});
  }
  return cards;
}

QVariantMap AppBridge::settings_view() const {
  const SettingsPageView v = render_settings_page(snap(app_.get()));
  QVariantList precision;
  for (const auto& p : v.precision) {
    precision.append(QVariantMap{{"label", q(p.label)},
                                 {"description", q(p.description)},
                                 {"id", q(p.id)},
                                 {"mode", q(p.mode)},
                                 {"selected", p.selected}});
  }
  QVariantList keys;
  for (const auto& k : v.keys) {
    keys.append(QVariantMap{{"label", q(k.label)},
                            {"hintLine", q(k.hint_line)},
                            {"provider", q(k.provider)},
                            {"inputId", q(k.input_id)},
                            {"set", k.set},
                            {"pill", q(k.pill)},
                            {"pillSlot", q(k.pill_slot)},
                            {"mask", q(k.mask)},
                            {"inputHint", q(k.input_hint)}});
  }
  // The install button is always a map, while the uninstall button may be null, so QML has to test
  // that one before reading its label.
  return {{"versionsLine", q(v.versions_line)},
          {"folderLine", q(v.folder_line)},
          {"precision", precision},
          {"precisionNote", q(v.precision_note)},
          {"keys", keys},
          {"serviceOn", v.service_on},
          {"servicePill", q(v.service_pill)},
          {"servicePillSlot", q(v.service_pill_slot)},
          {"serviceDescription", q(v.service_description)},
          {"serviceInstall", button(v.service_install)},
          {"serviceUninstall", button(v.service_uninstall)},
          {"spaceLine", q(v.space_line)},
          {"website", q(v.website)},
          {"footer", q(v.footer)}};
}

void AppBridge::setSettingsScroll(double offset) {
  // Only kept: the page that scrolled already shows the offset.
  if (!app_) return;
  app_->settings_scroll = offset;
  // Stores the offset as already handed out. After a scroll to 120 the next refresh() builds 120,
  // finds it equal and sends no signal that would push the page while it scrolls.
  held_[static_cast<std::size_t>(View::settingsScroll)] = {offset, true};
}

// Reads the field itself and not the stored inputs map. An unknown id gives an empty string, just
// as an empty input does.
QString AppBridge::inputText(const QString& id) const {
  if (!app_) return {};
  const std::string* f = input_field(*app_, id.toStdString());
  return f ? q(input_text(*f)) : QString();
}

void AppBridge::setInputText(const QString& id, const QString& text) {
  if (!app_) return;
  // An input changes only its own field; no redraw is needed for the field itself, and the
  // text it typed is what it already shows.
  std::string* f = input_field(*app_, id.toStdString());
  if (f == nullptr) return;
  *f = text.toStdString();
  // Patches the stored map so that the next refresh() doesn't take the user's own typing for a
  // change made by ManagerApp. When no map is stored there is nothing to patch, and the next read
  // builds one from the fields.
  if (Held& h = held_[static_cast<std::size_t>(View::inputs)]; h.valid) {
    QVariantMap m = h.value.toMap();
    m.insert(id, q(*f));
    h.value = m;
  }
}

QVariantMap AppBridge::inputs_view() const {
  QVariantMap out;
  if (!app_) return out;
  // An id without a field is left out of the map, so QML reads undefined for it and not an empty
  // text.
  for (std::string_view id : input_ids()) {
    if (const std::string* f = input_field(*app_, id)) {
      // A string_view need not end in a zero byte, hence the explicit size.
      out.insert(QString::fromLatin1(id.data(), static_cast<qsizetype>(id.size())),
                 q(input_text(*f)));
    }
  }
  return out;
}

// Hands the click to ManagerApp and then refreshes even when the click was not handled, so
// bindings are up to date by the time QML gets the result.
bool AppBridge::click(const QString& id, const QVariant& value) {
  if (!app_) return false;
  Json captured;
  // The order of the tests counts, because a bool and a string can also convert to a whole number.
  // Tested this way, true stays a bool and "12" stays a string, while a number from QML becomes an
  // integer, 2.0 giving 2. A click without a value matches none of them and passes the default
  // Json.
  if (value.typeId() == QMetaType::Bool)
    captured = value.toBool();
  else if (value.typeId() == QMetaType::QString)
    captured = value.toString().toStdString();
  else if (value.canConvert<qlonglong>() && value.isValid())
    captured = value.toLongLong();
  const bool handled = app_->click(id.toStdString(), captured);
  refresh();
  return handled;
}

}  // namespace zyv::desktop
