/*
 * Turns the onboarding state into plain maps for QML and hands clicks back to it by id. Each read
 * of view() renders afresh, and QML reads again when refresh() emits changed(). Before attach()
 * there is no model, and clicks return false.
 */
#include "onboarding_bridge.h"

#include <QVariantList>

namespace zyv::desktop {
namespace {

QString text(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

QVariantMap OnboardingBridge::view() const {
  // Without a model a default view is used, so QML still finds every key.
  const OnboardingView v = onboarding_ ? onboarding_->render() : OnboardingView{};
  QVariantList rows;
  for (const auto& r : v.rows) {
    rows.append(QVariantMap{
        {"id", text(r.id)},
        {"circle", text(r.circle)},
        {"name", text(r.name)},
        {"recommended", r.recommended},
        {"suitable", r.suitable},
        {"capacity", text(r.capacity)},
        {"advice", text(r.advice.text)},
        {"adviceSlot", text(r.advice.slot)},
        {"existing", r.existing ? QVariant(text(*r.existing)) : QVariant::fromValue(nullptr)}});
  }
  return {{"title", text(v.title)},
          {"intro", text(v.intro)},
          {"rows", rows},
          {"error", text(v.error)},
          {"footer", text(v.footer)},
          {"stayEnabled", v.stay_enabled},
          {"restartingNote", text(v.restarting_note)},
          {"estimate", text(v.estimate)}};
}

bool OnboardingBridge::click(const QString& id) {
  if (!onboarding_) return false;
  return onboarding_->click(id.toStdString());
}

}  // namespace zyv::desktop
