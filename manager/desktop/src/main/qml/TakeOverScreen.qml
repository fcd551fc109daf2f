import QtQuick
import Zyv

// The take-over in progress: four step rows, nothing to click.
Item {
    id: screen
    required property AppBridge app

    Column {
        anchors.centerIn: parent
        spacing: 0.75 * Theme.rem

        Text {
            objectName: "takeover-title"
            anchors.horizontalCenter: parent.horizontalCenter
            text: screen.app.takeOverTitle
            font.pixelSize: 19
            font.weight: 600
            color: Theme.text
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 520)
            wrapMode: Text.Wrap
            text: screen.app.takeOverSubtitle
            font.pixelSize: 13
            color: Theme.muted
        }
        Rectangle {
            objectName: "takeover-card"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 520
            height: steps.implicitHeight + 2 * Theme.rem + 2
            radius: 0.5 * Theme.rem
            border.width: 1
            border.color: Theme.line
            color: Theme.card

            Column {
                id: steps
                x: Theme.rem + 1
                y: Theme.rem + 1
                width: parent.width - 2 * Theme.rem - 2
                spacing: 0.5 * Theme.rem

                Repeater {
                    model: screen.app.takeOverSteps
                    delegate: Row {
                        id: row
                        required property var modelData
                        required property int index
                        objectName: "takeover-step-" + row.index
                        width: parent ? parent.width : 0
                        spacing: 0.75 * Theme.rem
                        Text {
                            width: 96
                            text: row.modelData.label
                            font.pixelSize: 12
                            color: Theme.muted
                        }
                        Text {
                            objectName: "takeover-value-" + row.index
                            width: Math.max(0, row.width - 96 - mark.width - 1.5 * Theme.rem)
                            elide: Text.ElideRight
                            text: row.modelData.value
                            font.pixelSize: 12
                            color: Theme.text
                        }
                        Text {
                            id: mark
                            objectName: "takeover-mark-" + row.index
                            text: row.modelData.mark
                            font.pixelSize: 12
                            color: row.modelData.done ? Theme.ok : Theme.muted
                        }
                    }
                }
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: screen.app.takeOverNote
            font.pixelSize: 11
            color: Theme.muted
        }
    }
}
