// What the first-run window's QML binds to: the view of Onboarding, refreshed on every redraw
// request, and click(id) back into it.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>

#include "app/onboarding.h"

namespace zyv::desktop {

class OnboardingBridge : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("OnboardingBridge is made in C++ and given to the first-run window")
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed FINAL)

 public:
  explicit OnboardingBridge(QObject* parent = nullptr) : QObject(parent) {}
  void attach(std::shared_ptr<Onboarding> onboarding) { onboarding_ = std::move(onboarding); }
  Onboarding* onboarding() const { return onboarding_.get(); }

  QVariantMap view() const;
  Q_INVOKABLE bool click(const QString& id);
  void refresh() { emit changed(); }

 signals:
  void changed();

 private:
  std::shared_ptr<Onboarding> onboarding_;
};

}  // namespace zyv::desktop
