import QtQuick
import Zyv

// A surface with one of the hover treatments: "tab", "outline", "pill", "badge", or "button"
// (with `accentFill` choosing its hovered fill). Only the listed properties change on hover.
Rectangle {
    id: surface
    property string treatment
    property bool accentFill: false
    property color baseColor: "transparent"
    property color baseBorder: "transparent"
    property color baseText: Theme.text
    // Off: no hover look and no hand cursor (a click still reaches clicked()).
    property bool active: true
    readonly property bool hovered: surface.active && area.containsMouse
    readonly property color textColor: surface.hovered && surface.treatment === "tab" ? Theme.text : surface.baseText
    signal clicked()

    border.width: 1
    color: {
        if (!surface.hovered)
            return surface.baseColor;
        if (surface.treatment === "tab")
            return Theme.card;
        if (surface.treatment === "outline" || surface.treatment === "pill")
            return Theme.cardAlt;
        if (surface.treatment === "button")
            return surface.accentFill ? Theme.accent : Theme.card;
        return surface.baseColor;
    }
    border.color: surface.hovered && (surface.treatment === "outline" || surface.treatment === "badge" || surface.treatment === "button") ? Theme.accent : surface.baseBorder

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        // Qt 6.4 ships no type description of Qt::CursorShape for the linter.
        cursorShape: surface.active ? Qt.PointingHandCursor : Qt.ArrowCursor // qmllint disable
        onClicked: surface.clicked()
    }
}
