import QtQuick
import Zyv

// What is on this machine as the service reports it: the data folder, its drive's free space,
// the service version and the catalogue check, with resume or open and the way to another drive.
// A core that failed to start has reported nothing: its error stands in place of the card.
Item {
    id: screen
    required property AppBridge app
    readonly property var view: screen.app.inspect

    Column {
        x: 1.5 * Theme.rem
        y: 1.5 * Theme.rem
        width: parent.width - 3 * Theme.rem
        spacing: 0.75 * Theme.rem

        Text {
            objectName: "inspect-title"
            text: screen.view.title
            font.pixelSize: 19
            font.weight: 600
            color: Theme.text
        }
        Text {
            objectName: "inspect-subtitle"
            width: parent.width
            wrapMode: Text.Wrap
            text: screen.view.subtitle
            font.pixelSize: 13
            color: Theme.muted
        }
        Text {
            objectName: "inspect-core-failed"
            visible: screen.view.coreFailed !== null
            width: Math.min(parent.width, 620)
            wrapMode: Text.Wrap
            text: screen.view.coreFailed ? screen.view.coreFailed.text : ""
            font.pixelSize: 13
            color: Theme.slot(screen.view.coreFailed ? screen.view.coreFailed.slot : "danger")
        }
        Rectangle {
            objectName: "inspect-card"
            visible: screen.view.coreFailed === null
            width: Math.min(parent.width, 620)
            height: rows.implicitHeight + 2 * Theme.rem + 2
            radius: 0.5 * Theme.rem
            border.width: 1
            border.color: Theme.line
            color: Theme.card

            Column {
                id: rows
                x: Theme.rem + 1
                y: Theme.rem + 1
                width: parent.width - 2 * Theme.rem - 2
                spacing: 0.5 * Theme.rem
                Repeater {
                    model: screen.view.rows
                    delegate: InfoRow {
                        id: info
                        required property var modelData
                        required property int index
                        objectName: "inspect-row-" + info.index
                        width: parent ? parent.width : 0
                        label: info.modelData.label
                        value: info.modelData.value
                        labelColor: Theme.slot(info.modelData.labelSlot)
                        valueColor: Theme.slot(info.modelData.valueSlot)
                    }
                }
            }
        }
        Text {
            objectName: "inspect-reuse"
            visible: screen.view.reuseNote !== null
            text: screen.view.reuseNote ?? ""
            font.pixelSize: 12
            color: Theme.accent
        }
        Row {
            spacing: 0.5 * Theme.rem
            ActionButton {
                anchors.verticalCenter: parent.verticalCenter
                visible: screen.view.mainButton !== null
                objectName: screen.view.mainButton ? screen.view.mainButton.id : "inspect-main-hidden"
                label: screen.view.mainButton ? screen.view.mainButton.label : ""
                primary: true
                onClicked: screen.app.click(objectName, undefined)
            }
            HoverSurface {
                anchors.verticalCenter: parent.verticalCenter
                objectName: screen.view.changeDisk.id
                treatment: "pill"
                height: 30
                width: pillText.implicitWidth + 1.5 * Theme.rem
                radius: 0.375 * Theme.rem
                onClicked: screen.app.click(objectName, undefined)
                Text {
                    id: pillText
                    anchors.centerIn: parent
                    text: screen.view.changeDisk.label
                    font.pixelSize: 12
                    color: Theme.accent
                }
            }
        }
        Text {
            text: screen.view.footnote
            font.pixelSize: 11
            color: Theme.muted
        }
    }
}
