import QtQuick
import Zyv

// The data folder moving to another drive: percentage, bar, bytes, the current file, the
// warning of a stopped move and, once it ended without ok, the way back to the drive picker.
Item {
    id: screen
    required property AppBridge app
    readonly property var view: screen.app.moving

    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 3 * Theme.rem, 620)
        spacing: 0.75 * Theme.rem

        Text {
            objectName: "moving-percent"
            anchors.horizontalCenter: parent.horizontalCenter
            text: screen.view.percent
            font.pixelSize: 44
            font.weight: 600
            color: Theme.text
        }
        Rectangle {
            objectName: "moving-bar"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 420
            height: 8
            color: Theme.cardAlt
            Rectangle {
                objectName: "moving-fill"
                width: parent.width * screen.view.fraction
                height: parent.height
                color: Theme.accent
            }
        }
        Text {
            objectName: "moving-copied"
            anchors.horizontalCenter: parent.horizontalCenter
            text: screen.view.copiedLine
            font.pixelSize: 13
            color: Theme.text
        }
        Text {
            objectName: "moving-file"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width)
            elide: Text.ElideMiddle
            text: screen.view.fileLine
            font.pixelSize: 12
            color: Theme.muted
        }
        Text {
            objectName: "moving-warning"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width)
            wrapMode: Text.Wrap
            visible: screen.view.warning !== null
            text: screen.view.warning ?? ""
            font.pixelSize: 12
            color: Theme.warn
        }
        ActionButton {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: screen.view.back !== null
            objectName: screen.view.back ? screen.view.back.id : "moving-back-hidden"
            label: screen.view.back ? screen.view.back.label : ""
            primary: true
            onClicked: screen.app.click(objectName, undefined)
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width)
            wrapMode: Text.Wrap
            text: screen.view.footer
            font.pixelSize: 11
            color: Theme.muted
        }
    }
}
