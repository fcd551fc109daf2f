#include "app_bridge.h"

#include <QVariantMap>

#include "app/screens.h"

namespace zyv::desktop {
namespace {

QString q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

const StatusSnapshot& snap(const ManagerApp* app) {
  static const StatusSnapshot kEmpty;
  return app && app->snapshot ? *app->snapshot : kEmpty;
}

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
QString AppBridge::statusLine() const { return app_ ? q(app_->status_line) : QString(); }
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
  if (value.typeId() == QMetaType::QString)
    captured = value.toString().toStdString();
  else if (value.canConvert<qlonglong>() && value.isValid())
    captured = value.toLongLong();
  const bool handled = app_->click(id.toStdString(), captured);
  emit changed();
  return handled;
}

}  // namespace zyv::desktop
