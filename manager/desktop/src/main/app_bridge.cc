#include "app_bridge.h"

#include <QVariantMap>

#include "app/screens.h"
#include "app/views.h"

namespace zyv::desktop {
namespace {

QString q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

const StatusSnapshot& snap(const ManagerApp* app) {
  static const StatusSnapshot kEmpty;
  return app && app->snapshot ? *app->snapshot : kEmpty;
}

std::int64_t now_unix(const ManagerApp* app) {
  return app ? static_cast<std::int64_t>(wall_seconds(app->deps().clock)) : 0;
}

// An absent part: null in QML (an invalid QVariant would read as undefined).
QVariant none() { return QVariant::fromValue(nullptr); }

QVariant button(const std::optional<ButtonView>& b) {
  if (!b) return none();
  return QVariantMap{{"id", q(b->id)}, {"label", q(b->label)}, {"primary", b->primary}};
}
QVariant button(const ButtonView& b) { return button(std::optional<ButtonView>(b)); }

QVariant line(const std::optional<TextLine>& l) {
  if (!l) return none();
  return QVariantMap{{"text", q(l->text)}, {"slot", q(l->slot)}};
}

QVariant text_or_null(const std::optional<std::string>& s) { return s ? QVariant(q(*s)) : none(); }

}  // namespace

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
  return "take_over";
}

void AppBridge::attach(std::shared_ptr<ManagerApp> app) {
  app_ = std::move(app);
  emit changed();
}

QString AppBridge::screen() const {
  return app_ ? QString::fromLatin1(body_name(app_->render().body)) : QStringLiteral("take_over");
}
bool AppBridge::topBarShown() const { return app_ && app_->render().top_bar; }
QString AppBridge::topBar() const { return q(render_top_bar(snap(app_.get()))); }
QString AppBridge::takeOverTitle() const { return q(render_take_over(snap(app_.get())).title); }
QString AppBridge::takeOverSubtitle() const {
  return q(render_take_over(snap(app_.get())).subtitle);
}
QString AppBridge::takeOverNote() const { return q(render_take_over(snap(app_.get())).note); }
QVariantList AppBridge::takeOverSteps() const {
  QVariantList out;
  for (const auto& s : render_take_over(snap(app_.get())).steps) {
    out.append(QVariantMap{
        {"label", q(s.label)}, {"value", q(s.value)}, {"mark", q(s.mark())}, {"done", s.done}});
  }
  return out;
}
QString AppBridge::failedTitle() const {
  return q(render_take_over_failed(snap(app_.get())).title);
}
QString AppBridge::failedBody() const { return q(render_take_over_failed(snap(app_.get())).body); }
QString AppBridge::failedButton() const {
  return q(render_take_over_failed(snap(app_.get())).button_label);
}
QString AppBridge::failedButtonId() const {
  return q(render_take_over_failed(snap(app_.get())).button_id);
}

bool AppBridge::homeHeader() const { return app_ && app_->render().home_header; }

QString AppBridge::page() const {
  if (!app_) return QStringLiteral("apps");
  switch (app_->home_tab) {
    case Page::apps:
      return QStringLiteral("apps");
    case Page::settings:
      return QStringLiteral("settings");
    case Page::help:
      return QStringLiteral("help");
  }
  return QStringLiteral("apps");
}

QVariantMap AppBridge::frame() const {
  const bool back = app_ && app_->render().back_button;
  const MainFrameView v = render_main_frame(snap(app_.get()), back, now_unix(app_.get()));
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

QVariantMap AppBridge::home() const {
  const HomeView v = render_home(app_ ? app_->home_tab : Page::apps);
  QVariantList tabs;
  for (const auto& t : v.tabs) {
    tabs.append(QVariantMap{{"id", q(t.id)}, {"label", q(t.label)}, {"selected", t.selected}});
  }
  return {{"tabs", tabs}, {"helpPage", v.help_page}};
}

QVariantMap AppBridge::installing() const {
  const InstallingView v = render_installing(snap(app_.get()), now_unix(app_.get()));
  QVariantList rows;
  for (const auto& r : v.rows) {
    rows.append(QVariantMap{{"name", q(r.name)},
                            {"size", text_or_null(r.size)},
                            {"status", q(r.status)},
                            {"statusSlot", q(r.status_slot)}});
  }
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

QVariantMap AppBridge::moving() const {
  const MovingView v = render_moving(snap(app_.get()));
  return {{"fraction", static_cast<double>(v.fraction)},
          {"percent", q(v.percent)},
          {"copiedLine", q(v.copied_line)},
          {"fileLine", q(v.file_line)},
          {"warning", text_or_null(v.warning)},
          {"footer", q(v.footer)},
          {"back", button(v.back)}};
}

QVariantMap AppBridge::done() const {
  const DoneView v = render_done(snap(app_.get()));
  return {{"title", q(v.title)},
          {"titleSlot", q(v.title_slot)},
          {"subtitle", q(v.subtitle)},
          {"open", button(v.open)},
          {"footer", q(v.footer)}};
}

QVariantMap AppBridge::inspect() const {
  static const CatalogueFetch kNoCheck;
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

QVariantMap AppBridge::apps() const {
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
  QVariantList cards;
  for (const auto& c : v.cards) {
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
          {"actionHint", q(v.action_hint)},
          {"cards", cards}};
}

QVariantMap AppBridge::settings() const {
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

double AppBridge::settingsScroll() const { return app_ ? app_->settings_scroll : 0.0; }

void AppBridge::setSettingsScroll(double offset) {
  // Only kept: the page that scrolled already shows the offset.
  if (app_) app_->settings_scroll = offset;
}

QString AppBridge::inputText(const QString& id) const {
  if (!app_) return {};
  const std::string* f = input_field(*app_, id.toStdString());
  return f ? q(input_text(*f)) : QString();
}

void AppBridge::setInputText(const QString& id, const QString& text) {
  if (!app_) return;
  // An input changes only its own field; no redraw is needed for the field itself.
  if (std::string* f = input_field(*app_, id.toStdString())) *f = text.toStdString();
}

bool AppBridge::click(const QString& id, const QVariant& value) {
  if (!app_) return false;
  Json captured;
  if (value.typeId() == QMetaType::Bool)
    captured = value.toBool();
  else if (value.typeId() == QMetaType::QString)
    captured = value.toString().toStdString();
  else if (value.canConvert<qlonglong>() && value.isValid())
    captured = value.toLongLong();
  const bool handled = app_->click(id.toStdString(), captured);
  emit changed();
  return handled;
}

}  // namespace zyv::desktop
