import QtQuick
import Zyv

// The shared button: 34 px high, at least 88 px wide, primary or plain; the caller gives the
// element id (objectName) and handles clicked(). One that cannot be clicked (`usable: false`)
// is drawn faded, without a hover look or the hand cursor.
Rectangle {
    id: button
    property string label
    property bool primary: false
    property bool usable: true
    readonly property bool hovered: button.usable && area.containsMouse
    signal clicked()

    implicitHeight: 34
    implicitWidth: Math.max(88, caption.implicitWidth + 2 * Theme.rem + 2)
    radius: 0.375 * Theme.rem
    border.width: 1
    color: button.primary ? Theme.accent : (button.hovered ? Theme.card : Theme.cardAlt)
    border.color: button.primary || button.hovered ? Theme.accent : Theme.line
    opacity: button.usable ? 1 : Theme.disabledOpacity

    Text {
        id: caption
        anchors.centerIn: parent
        text: button.label
        font.pixelSize: 12
        color: button.primary ? Theme.onAccent : Theme.text
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.usable
        hoverEnabled: true
        // Qt 6.4 ships no type description of Qt::CursorShape for the linter.
        cursorShape: Qt.PointingHandCursor // qmllint disable
        onClicked: button.clicked()
    }
}
