import QtQuick
import Zyv

// The Help page's button: 34 px high, at least 80 px wide, highlighted or plain. `view` is the
// bridge's {id, label, highlighted}; the id is the element id and what a click reports.
Rectangle {
    id: button
    property var view: ({})
    readonly property bool highlighted: button.view.highlighted === true
    readonly property bool hovered: area.containsMouse
    signal clicked(string id)

    objectName: button.view.id ?? ""
    implicitHeight: 34
    implicitWidth: Math.max(80, caption.implicitWidth + 2 * Theme.rem + 2)
    radius: 0.375 * Theme.rem
    border.width: 1
    color: button.highlighted ? Theme.accent : (button.hovered ? Theme.card : Theme.cardAlt)
    border.color: button.highlighted || button.hovered ? Theme.accent : Theme.line

    Text {
        id: caption
        anchors.centerIn: parent
        text: button.view.label ?? ""
        font.pixelSize: 12
        color: button.highlighted ? Theme.onAccent : Theme.text
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        // Qt 6.4 ships no type description of Qt::CursorShape for the linter.
        cursorShape: Qt.PointingHandCursor // qmllint disable
        onClicked: button.clicked(button.objectName)
    }
}
