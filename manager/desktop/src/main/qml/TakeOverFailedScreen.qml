import QtQuick
import Zyv

// The take-over did not bring the service up: why, and one retry button.
Item {
    id: screen
    required property AppBridge app

    Column {
        anchors.centerIn: parent
        spacing: 0.75 * Theme.rem

        Text {
            objectName: "takeover-failed-title"
            anchors.horizontalCenter: parent.horizontalCenter
            text: screen.app.failedTitle
            font.pixelSize: 19
            font.weight: 600
            color: Theme.danger
        }
        Text {
            objectName: "takeover-failed-body"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 520)
            wrapMode: Text.Wrap
            text: screen.app.failedBody
            font.pixelSize: 13
            color: Theme.muted
        }
        ActionButton {
            objectName: screen.app.failedButtonId
            anchors.horizontalCenter: parent.horizontalCenter
            label: screen.app.failedButton
            primary: true
            onClicked: screen.app.click(screen.app.failedButtonId, undefined)
        }
    }
}
