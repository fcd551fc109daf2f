/*
 * Copies the role table into a hash once, then answers both the colour properties and the view
 * builders' slot names from it. The application font is set apart from that object.
 */
#include "theme_object.h"

#include <QFont>
#include <QGuiApplication>

#include "app/theme.h"

namespace zyv::desktop {

ThemeObject::ThemeObject(QObject* parent) : QObject(parent) {
  for (const auto& r : desktop_theme_roles()) {
    // QColor ignores the alpha bits of a QRgb and starts opaque, so the role's alpha is set
    // separately.
    QColor c(static_cast<QRgb>(r.rgb));
    c.setAlphaF(static_cast<float>(r.alpha));
    roles_.insert(QString::fromUtf8(r.name.data(), static_cast<qsizetype>(r.name.size())), c);
  }
}

QColor ThemeObject::colour(const char* role) const {
  return roles_.value(QString::fromLatin1(role));
}

int ThemeObject::radius() const { return kThemeRadius; }
int ThemeObject::radiusLarge() const { return kThemeRadiusLarge; }
int ThemeObject::rem() const { return kRemPx; }
int ThemeObject::fontPx() const { return kThemeFontPx; }
QString ThemeObject::fontFamily() const { return QString::fromUtf8(kThemeFontFamily); }
double ThemeObject::disabledOpacity() const { return kDisabledOpacity; }

// Replaces the alpha that the colour already has; the two are not multiplied.
QColor ThemeObject::alpha(const QColor& c, double a) const {
  QColor out = c;
  out.setAlphaF(static_cast<float>(a));
  return out;
}

// "card_alt" becomes "cardAlt": each underscore is dropped and the next letter raised. A name with
// no role falls back to the text colour.
QColor ThemeObject::slot(const QString& name) const {
  // The view builders spell the slots in snake case; the roles are camel case.
  QString role;
  bool upper = false;
  for (const QChar c : name) {
    if (c == u'_') {
      upper = true;
      continue;
    }
    role += upper ? c.toUpper() : c;
    upper = false;
  }
  return roles_.value(role, colour("text"));
}

void apply_desktop_theme(QGuiApplication& app) {
  QFont f;
  // Named first so Han text keeps its simplified forms under any locale.
  f.setFamilies({QString::fromUtf8(kThemeFontFamily), QStringLiteral("Noto Sans CJK")});
  f.setPixelSize(kThemeFontPx);
  app.setFont(f);
}

}  // namespace zyv::desktop
