// The Help page's fields for QML.
#include <QVariantMap>

#include "app/help_page.h"
#include "app/manager_app.h"
#include "app_bridge.h"

namespace zyv::desktop {
namespace {

// The byte length is passed along, so a zero byte inside the string does not cut it short. Bytes
// that are not valid UTF-8 come out as replacement characters rather than as an error.
QString text(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A QVariant holding nullptr arrives in QML as null, which a binding can test for; a default
// QVariant would arrive as undefined.
const QVariant kNull = QVariant::fromValue(nullptr);

// Gives a button the same three keys wherever it stands on the page. The image buttons in
// help_view are built apart from this, since they carry a url in place of the highlighted flag.
QVariantMap button(const QaButtonView& b) {
  return {{"id", text(b.id)}, {"label", text(b.label)}, {"highlighted", b.highlighted}};
}

// One slot serves all the lines, so it is sent once beside them and not per line.
QVariantMap lines(const TextLinesView& v) {
  QStringList l;
  for (const auto& s : v.lines) l.append(text(s));
  return {{"lines", l}, {"slot", text(v.slot)}};
}

// These words are what QML receives as "content", so a change here must be matched there.
const char* content_name(HelpContent c) {
  switch (c) {
    case HelpContent::ask:
      return "ask";
    case HelpContent::form:
      return "form";
    case HelpContent::panel:
      return "panel";
    // Leaves the switch for the shared return below, which also answers a value outside the
    // enumerators, so no path ends without a string. With no default label, a compiler that checks
    // switches can point out a new enumerator.
    case HelpContent::list:
      break;
  }
  return "list";
}

}  // namespace

// Renders the page once and copies it into nested maps. The ask, list, form and panel parts are
// all filled whichever one "content" names, so a binding to a hidden part still finds its keys.
// Without an app the map is empty and every key reads as undefined.
QVariantMap AppBridge::help_view() const {
  if (!app_) return {};
  const HelpPageView v = render_issues_page(*app_);
  QVariantMap out{{"askTab", button(v.ask_tab)},
                  {"issuesTab", button(v.issues_tab)},
                  {"content", QString::fromLatin1(content_name(v.content))}};
  const auto& a = v.ask;
  out["ask"] = QVariantMap{{"send", button(a.send)},
                           {"note", text(a.note)},
                           {"empty", a.empty},
                           {"emptyLabel", text(a.empty_label)},
                           {"emptyHint", text(a.empty_hint)},
                           {"pill", text(a.pill)},
                           {"refsLine", text(a.refs_line)},
                           {"answer", lines(a.answer)},
                           {"disclaimer", text(a.disclaimer)},
                           {"notice", text(a.notice)}};
  out["list"] = QVariantMap{{"filter", button(v.list.filter)},
                            {"newTopic", button(v.list.new_topic)},
                            {"stateLine", text(v.list.state_line)},
                            {"notice", text(v.list.notice)}};
  const auto& f = v.form;
  out["form"] = QVariantMap{{"title", text(f.title)},        {"titleHint", text(f.title_hint)},
                            {"bodyHint", text(f.body_hint)}, {"pick", button(f.pick)},
                            {"cancel", button(f.cancel)},    {"submit", button(f.submit)},
                            {"attached", text(f.attached)},  {"notice", text(f.notice)},
                            {"footnote", text(f.footnote)}};
  const auto& p = v.panel;
  QVariantList replies;
  for (const auto& r : p.replies) {
    replies.append(QVariantMap{{"author", text(r.author)},
                               {"authorSlot", text(r.author_slot)},
                               {"time", text(r.time)},
                               {"byAdmin", r.by_admin},
                               {"body", lines(r.body)}});
  }
  // Stays null when the topic has no images part. A part with no buttons still becomes a map with
  // an empty list, so QML can tell the two apart.
  QVariant images = kNull;
  if (p.images) {
    QVariantList buttons;
    for (const auto& b : p.images->buttons) {
      buttons.append(
          QVariantMap{{"id", text(b.id)}, {"label", text(b.label)}, {"url", text(b.url)}});
    }
    images = QVariantMap{{"hint", text(p.images->hint)}, {"buttons", buttons}};
  }
  // "send" is null when the view offers no such button, so QML must test it before reading its
  // label. The explicit QVariant there gives both arms of the conditional one type.
  out["panel"] = QVariantMap{{"back", button(p.back)},
                             {"title", text(p.title)},
                             {"statusLabel", text(p.status_label)},
                             {"statusSlot", text(p.status_slot)},
                             {"meta", text(p.meta)},
                             {"body", lines(p.body)},
                             {"images", images},
                             {"repliesTitle", text(p.replies_title)},
                             {"replies", replies},
                             {"pick", button(p.pick)},
                             {"attached", text(p.attached)},
                             {"closedNote", text(p.closed_note)},
                             {"send", p.send ? QVariant(button(*p.send)) : kNull},
                             {"notice", text(p.notice)}};
  return out;
}

// Keeps the order of render_topic_rows, and is empty while there is no app. The topic id shows why
// text is used: 9007199254740993 as a double would turn into 9007199254740992, the id of another
// topic.
QVariantList AppBridge::help_topics_rows() const {
  QVariantList rows;
  if (!app_) return rows;
  for (const auto& r : render_topic_rows(*app_)) {
    rows.append(QVariantMap{{"id", text(r.id)},
                            // As text: a QML number is a double, exact only up to 2^53.
                            {"topicId", QString::number(r.topic_id)},
                            {"title", text(r.title)},
                            {"meta", text(r.meta)},
                            {"selected", r.selected}});
  }
  return rows;
}

}  // namespace zyv::desktop
