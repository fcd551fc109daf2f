import QtQuick
import Zyv

// A label on its colour at 0.18, bordered at 0.45.
Rectangle {
    id: pill
    property string label
    property color tone: Theme.accent

    implicitHeight: caption.implicitHeight + 0.25 * Theme.rem + 2
    implicitWidth: caption.implicitWidth + Theme.rem + 2
    radius: 0.375 * Theme.rem
    border.width: 1
    color: Theme.alpha(pill.tone, 0.18)
    border.color: Theme.alpha(pill.tone, 0.45)

    Text {
        id: caption
        anchors.centerIn: parent
        text: pill.label
        font.pixelSize: 11
        font.weight: 500
        color: pill.tone
    }
}
