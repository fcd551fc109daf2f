// The Theme singleton of the window: the palette slots and the control roles, filled from the
// C++ role table (derived colours are computed there), radii, the rem and the font.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QHash>
#include <QObject>
#include <QString>

// A forward declaration is enough, since the header only names the type in a reference parameter.
class QGuiApplication;

namespace zyv::desktop {

// The colours are loaded in the constructor and never changed afterwards, which is what lets every
// property be CONSTANT: QML may read a value once and follow no change signal. A palette that
// changes while the window is open would need NOTIFY signals instead. A new colour takes three
// matching pieces: a property, a getter and a role of the same name in the role table.
class ThemeObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Theme)
  QML_SINGLETON
  Q_PROPERTY(QColor bg READ bg CONSTANT FINAL)
  Q_PROPERTY(QColor panel READ panel CONSTANT FINAL)
  Q_PROPERTY(QColor card READ card CONSTANT FINAL)
  Q_PROPERTY(QColor cardAlt READ cardAlt CONSTANT FINAL)
  Q_PROPERTY(QColor text READ text CONSTANT FINAL)
  Q_PROPERTY(QColor muted READ muted CONSTANT FINAL)
  Q_PROPERTY(QColor line READ line CONSTANT FINAL)
  Q_PROPERTY(QColor accent READ accent CONSTANT FINAL)
  Q_PROPERTY(QColor onAccent READ onAccent CONSTANT FINAL)
  Q_PROPERTY(QColor ok READ ok CONSTANT FINAL)
  Q_PROPERTY(QColor warn READ warn CONSTANT FINAL)
  Q_PROPERTY(QColor danger READ danger CONSTANT FINAL)
  Q_PROPERTY(QColor accentSoft READ accentSoft CONSTANT FINAL)
  Q_PROPERTY(QColor background READ background CONSTANT FINAL)
  Q_PROPERTY(QColor foreground READ foreground CONSTANT FINAL)
  Q_PROPERTY(QColor border READ border CONSTANT FINAL)
  Q_PROPERTY(QColor caret READ caret CONSTANT FINAL)
  Q_PROPERTY(QColor inputBorder READ inputBorder CONSTANT FINAL)
  Q_PROPERTY(QColor mutedBackground READ mutedBackground CONSTANT FINAL)
  Q_PROPERTY(QColor mutedForeground READ mutedForeground CONSTANT FINAL)
  Q_PROPERTY(QColor primaryBackground READ primaryBackground CONSTANT FINAL)
  Q_PROPERTY(QColor primaryHoverBackground READ primaryHoverBackground CONSTANT FINAL)
  Q_PROPERTY(QColor primaryActiveBackground READ primaryActiveBackground CONSTANT FINAL)
  Q_PROPERTY(QColor primaryForeground READ primaryForeground CONSTANT FINAL)
  Q_PROPERTY(QColor secondaryBackground READ secondaryBackground CONSTANT FINAL)
  Q_PROPERTY(QColor secondaryHoverBackground READ secondaryHoverBackground CONSTANT FINAL)
  Q_PROPERTY(QColor secondaryActiveBackground READ secondaryActiveBackground CONSTANT FINAL)
  Q_PROPERTY(QColor secondaryForeground READ secondaryForeground CONSTANT FINAL)
  Q_PROPERTY(QColor buttonBackground READ buttonBackground CONSTANT FINAL)
  Q_PROPERTY(QColor buttonHoverBackground READ buttonHoverBackground CONSTANT FINAL)
  Q_PROPERTY(QColor buttonActiveBackground READ buttonActiveBackground CONSTANT FINAL)
  Q_PROPERTY(QColor buttonForeground READ buttonForeground CONSTANT FINAL)
  Q_PROPERTY(QColor ring READ ring CONSTANT FINAL)
  Q_PROPERTY(QColor selectionBackground READ selectionBackground CONSTANT FINAL)
  Q_PROPERTY(QColor progressBar READ progressBar CONSTANT FINAL)
  Q_PROPERTY(QColor dangerBackground READ dangerBackground CONSTANT FINAL)
  Q_PROPERTY(QColor successBackground READ successBackground CONSTANT FINAL)
  Q_PROPERTY(QColor warningBackground READ warningBackground CONSTANT FINAL)
  Q_PROPERTY(QColor listHoverBackground READ listHoverBackground CONSTANT FINAL)
  Q_PROPERTY(QColor scrollbarTrack READ scrollbarTrack CONSTANT FINAL)
  Q_PROPERTY(QColor scrollbarThumb READ scrollbarThumb CONSTANT FINAL)
  Q_PROPERTY(QColor scrollbarThumbHover READ scrollbarThumbHover CONSTANT FINAL)
  Q_PROPERTY(QColor sidebarBackground READ sidebarBackground CONSTANT FINAL)
  Q_PROPERTY(QColor sidebarForeground READ sidebarForeground CONSTANT FINAL)
  Q_PROPERTY(QColor sidebarBorder READ sidebarBorder CONSTANT FINAL)
  Q_PROPERTY(QColor sidebarAccentBackground READ sidebarAccentBackground CONSTANT FINAL)
  Q_PROPERTY(QColor sidebarAccentForeground READ sidebarAccentForeground CONSTANT FINAL)
  Q_PROPERTY(QColor tableHeadBackground READ tableHeadBackground CONSTANT FINAL)
  Q_PROPERTY(QColor tableHeadForeground READ tableHeadForeground CONSTANT FINAL)
  Q_PROPERTY(QColor tableEvenRowBackground READ tableEvenRowBackground CONSTANT FINAL)
  Q_PROPERTY(QColor tableHoverBackground READ tableHoverBackground CONSTANT FINAL)
  Q_PROPERTY(QColor tableActiveBackground READ tableActiveBackground CONSTANT FINAL)
  Q_PROPERTY(QColor tableRowBorder READ tableRowBorder CONSTANT FINAL)
  Q_PROPERTY(int radius READ radius CONSTANT FINAL)
  Q_PROPERTY(int radiusLarge READ radiusLarge CONSTANT FINAL)
  Q_PROPERTY(int rem READ rem CONSTANT FINAL)
  Q_PROPERTY(int fontPx READ fontPx CONSTANT FINAL)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT FINAL)
  Q_PROPERTY(double disabledOpacity READ disabledOpacity CONSTANT FINAL)

 public:
  // The parent has a default because the QML engine makes the singleton itself and needs a
  // constructor it can call without arguments.
  explicit ThemeObject(QObject* parent = nullptr);
  // Each colour getter passes its own name as the key. The key is a plain string, so the compiler
  // cannot catch a misspelling: a key that is not in the table gives an invalid QColor, not an
  // error. Case counts too.
  QColor bg() const { return colour("bg"); }
  QColor panel() const { return colour("panel"); }
  QColor card() const { return colour("card"); }
  // The key is in camel case, as in the role table. A view builder's "card_alt" reaches the same
  // colour through slot().
  QColor cardAlt() const { return colour("cardAlt"); }
  // Also the colour slot() falls back to, so this role must be in the table for an unknown slot
  // name to show as anything valid.
  QColor text() const { return colour("text"); }
  QColor muted() const { return colour("muted"); }
  QColor line() const { return colour("line"); }
  QColor accent() const { return colour("accent"); }
  QColor onAccent() const { return colour("onAccent"); }
  QColor ok() const { return colour("ok"); }
  QColor warn() const { return colour("warn"); }
  QColor danger() const { return colour("danger"); }
  QColor accentSoft() const { return colour("accentSoft"); }
  // background and bg are separate keys, and so are foreground and text. Nothing in this class
  // links them; each has the value the table gives it.
  QColor background() const { return colour("background"); }
  QColor foreground() const { return colour("foreground"); }
  QColor border() const { return colour("border"); }
  QColor caret() const { return colour("caret"); }
  QColor inputBorder() const { return colour("inputBorder"); }
  // The muted pair has its own two keys beside the plain "muted" one, so changing that role does
  // not change these here.
  QColor mutedBackground() const { return colour("mutedBackground"); }
  QColor mutedForeground() const { return colour("mutedForeground"); }
  // The plain, hover and active backgrounds are three independent roles. None is computed from
  // another in this class, so the table must hold all of them, and the QML chooses between them.
  QColor primaryBackground() const { return colour("primaryBackground"); }
  QColor primaryHoverBackground() const { return colour("primaryHoverBackground"); }
  QColor primaryActiveBackground() const { return colour("primaryActiveBackground"); }
  QColor primaryForeground() const { return colour("primaryForeground"); }
  // The same four-part set as for primary, under its own keys.
  QColor secondaryBackground() const { return colour("secondaryBackground"); }
  QColor secondaryHoverBackground() const { return colour("secondaryHoverBackground"); }
  QColor secondaryActiveBackground() const { return colour("secondaryActiveBackground"); }
  QColor secondaryForeground() const { return colour("secondaryForeground"); }
  // A third set of the same shape, separate from primary and secondary.
  QColor buttonBackground() const { return colour("buttonBackground"); }
  QColor buttonHoverBackground() const { return colour("buttonHoverBackground"); }
  QColor buttonActiveBackground() const { return colour("buttonActiveBackground"); }
  QColor buttonForeground() const { return colour("buttonForeground"); }
  QColor ring() const { return colour("ring"); }
  // Any alpha in the table is already inside the returned colour, so a translucent role needs no
  // further opacity where it is painted.
  QColor selectionBackground() const { return colour("selectionBackground"); }
  QColor progressBar() const { return colour("progressBar"); }
  // The status backgrounds are roles of their own, not the danger, ok and warn colours with an
  // alpha applied here.
  QColor dangerBackground() const { return colour("dangerBackground"); }
  QColor successBackground() const { return colour("successBackground"); }
  QColor warningBackground() const { return colour("warningBackground"); }
  QColor listHoverBackground() const { return colour("listHoverBackground"); }
  // The thumb has a hover role but the track has none.
  QColor scrollbarTrack() const { return colour("scrollbarTrack"); }
  QColor scrollbarThumb() const { return colour("scrollbarThumb"); }
  QColor scrollbarThumbHover() const { return colour("scrollbarThumbHover"); }
  // The sidebar does not fall back to the general background, foreground and border roles; it
  // needs its own entries in the table.
  QColor sidebarBackground() const { return colour("sidebarBackground"); }
  QColor sidebarForeground() const { return colour("sidebarForeground"); }
  QColor sidebarBorder() const { return colour("sidebarBorder"); }
  QColor sidebarAccentBackground() const { return colour("sidebarAccentBackground"); }
  QColor sidebarAccentForeground() const { return colour("sidebarAccentForeground"); }
  QColor tableHeadBackground() const { return colour("tableHeadBackground"); }
  QColor tableHeadForeground() const { return colour("tableHeadForeground"); }
  // Only even rows have a role of their own; there is no key for odd ones.
  QColor tableEvenRowBackground() const { return colour("tableEvenRowBackground"); }
  QColor tableHoverBackground() const { return colour("tableHoverBackground"); }
  QColor tableActiveBackground() const { return colour("tableActiveBackground"); }
  QColor tableRowBorder() const { return colour("tableRowBorder"); }
  // The sizes and the font come from constants, not from the role hash. They are defined in the
  // source file, so that this header need not include the theme constants.
  int radius() const;
  int radiusLarge() const;
  int rem() const;
  // The same constant sizes the application font in apply_desktop_theme, so items that set their
  // size from here agree with items that set none.
  int fontPx() const;
  // Gives the main family alone; the Han fallback family is named only in the application font.
  QString fontFamily() const;
  double disabledOpacity() const;
  // A palette colour with an alpha (the pills' 0.18 and 0.45).
  Q_INVOKABLE QColor alpha(const QColor& c, double a) const;
  // The palette colour a view builder names by slot ("text", "muted", "card_alt" ...).
  Q_INVOKABLE QColor slot(const QString& name) const;

  // Looks the key up exactly as given, without the snake case conversion or the text fallback of
  // slot(). It is neither a property nor invokable, so only C++ can call it. The key is read as
  // Latin-1, which suits the plain ASCII names used above.
  QColor colour(const char* role) const;

 private:
  // Keyed by the camel case role name and filled only by the constructor; the getters and slot()
  // just read it. If the table named a role twice, the later entry would replace the earlier one.
  QHash<QString, QColor> roles_;
};

// The application-wide font (plain Text items do not inherit the window's font).
void apply_desktop_theme(QGuiApplication& app);

}  // namespace zyv::desktop
