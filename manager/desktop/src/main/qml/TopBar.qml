import QtQuick
import Zyv

// The version strip below the full-window screens, its text on the right.
Rectangle {
    id: bar
    property string text
    color: "transparent"
    implicitHeight: label.implicitHeight + Theme.rem
    Text {
        id: label
        objectName: "top-bar"
        anchors.right: parent.right
        anchors.rightMargin: 1.25 * Theme.rem
        anchors.verticalCenter: parent.verticalCenter
        text: bar.text
        font.pixelSize: 11
        color: Theme.muted
    }
}
