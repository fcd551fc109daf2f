import QtQuick
import Zyv

// Everything is on the disk and the service runs this version: one button on to the home screen.
Item {
    id: screen
    required property AppBridge app
    readonly property var view: screen.app.done

    Column {
        anchors.centerIn: parent
        spacing: 0.75 * Theme.rem

        Text {
            objectName: "done-title"
            anchors.horizontalCenter: parent.horizontalCenter
            text: screen.view.title
            font.pixelSize: 19
            font.weight: 600
            color: Theme.slot(screen.view.titleSlot)
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 520)
            wrapMode: Text.Wrap
            text: screen.view.subtitle
            font.pixelSize: 13
            color: Theme.muted
        }
        ActionButton {
            anchors.horizontalCenter: parent.horizontalCenter
            objectName: screen.view.open.id
            label: screen.view.open.label
            primary: screen.view.open.primary
            onClicked: screen.app.click(objectName, undefined)
        }
        Text {
            objectName: "done-footer"
            anchors.horizontalCenter: parent.horizontalCenter
            text: screen.view.footer
            font.pixelSize: 11
            color: Theme.muted
        }
    }
}
