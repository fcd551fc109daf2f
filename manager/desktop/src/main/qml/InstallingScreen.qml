import QtQuick
import Zyv

// The background installation: percentage, time left and what is downloaded, or the failed
// attempt with its automatic retry; then the files in flight or what still waits.
Item {
    id: screen
    required property AppBridge app
    readonly property var view: screen.app.installing

    Column {
        id: box
        x: 1.5 * Theme.rem
        y: 1.25 * Theme.rem
        width: parent.width - 3 * Theme.rem
        spacing: 0.75 * Theme.rem

        Text {
            objectName: "installing-title"
            text: screen.view.title
            font.pixelSize: 19
            font.weight: 600
            color: Theme.slot(screen.view.titleSlot)
        }
        Row {
            visible: !screen.view.failed
            spacing: 0.75 * Theme.rem
            Text {
                id: percent
                objectName: "installing-percent"
                text: screen.view.percent
                font.pixelSize: 28
                font.weight: 600
                color: Theme.text
            }
            Text {
                objectName: "installing-status"
                anchors.baseline: percent.baseline
                text: screen.view.status
                font.pixelSize: 12
                color: Theme.muted
            }
        }
        Rectangle {
            objectName: "installing-bar"
            visible: !screen.view.failed
            width: box.width
            height: 8
            radius: 4
            color: Theme.cardAlt
            Rectangle {
                objectName: "installing-fill"
                width: parent.width * screen.view.fraction
                height: parent.height
                radius: 4
                color: Theme.accent
            }
        }
        Text {
            objectName: "installing-detail"
            width: screen.view.failed ? Math.min(box.width, 620) : box.width
            wrapMode: Text.Wrap
            text: screen.view.detail
            font.pixelSize: screen.view.failed ? 13 : 12
            color: Theme.muted
        }
        Rectangle {
            objectName: "installing-list"
            width: Math.min(box.width, 680)
            height: list.implicitHeight + 1.5 * Theme.rem + 2
            radius: 0.5 * Theme.rem
            border.width: 1
            border.color: Theme.line
            color: Theme.card

            Column {
                id: list
                x: 0.75 * Theme.rem + 1
                y: 0.75 * Theme.rem + 1
                width: parent.width - 1.5 * Theme.rem - 2
                spacing: 0.5 * Theme.rem

                Text {
                    objectName: "installing-empty"
                    visible: screen.view.rows.length === 0
                    text: screen.view.emptyText
                    font.pixelSize: 12
                    color: Theme.muted
                }
                Text {
                    objectName: "installing-complete"
                    visible: screen.view.rows.length > 0 && screen.view.completeFiles > 0
                    text: "已完成 " + screen.view.completeFiles + " 个文件"
                    font.pixelSize: 11
                    color: Theme.ok
                }
                Repeater {
                    model: screen.view.rows
                    delegate: Row {
                        id: row
                        required property var modelData
                        required property int index
                        objectName: "installing-row-" + row.index
                        width: parent ? parent.width : 0
                        spacing: 0.75 * Theme.rem
                        Text {
                            objectName: "installing-row-name-" + row.index
                            width: Math.max(0, row.width - status.width - (size.visible ? size.width + row.spacing : 0) - row.spacing)
                            elide: Text.ElideRight
                            text: row.modelData.name
                            font.pixelSize: 12
                            color: Theme.text
                        }
                        Text {
                            id: size
                            visible: row.modelData.size !== null
                            width: 78
                            text: row.modelData.size ?? ""
                            font.pixelSize: 12
                            color: Theme.muted
                        }
                        Text {
                            id: status
                            objectName: "installing-row-status-" + row.index
                            width: 150
                            elide: Text.ElideRight
                            text: row.modelData.status
                            font.pixelSize: 12
                            color: Theme.slot(row.modelData.statusSlot)
                        }
                    }
                }
            }
        }
        ActionButton {
            visible: screen.view.retry !== null
            objectName: screen.view.retry ? screen.view.retry.id : "install-retry-hidden"
            label: screen.view.retry ? screen.view.retry.label : ""
            primary: true
            onClicked: screen.app.click(objectName, undefined)
        }
        Text {
            text: screen.view.footnote
            font.pixelSize: 11
            color: Theme.muted
        }
    }
}
