import QtQuick
import Zyv

// The drive picker: a move proposal when the data root already holds data, one card per
// drive, the message line and the footer. While a switch is being checked no click counts
// (the C++ side ignores them too): the buttons are drawn faded and "装到这里" says so.
Item {
    id: screen
    required property AppBridge app
    readonly property var view: screen.app.pickDisk

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 3 * Theme.rem
        clip: true

        Column {
            id: column
            x: 1.5 * Theme.rem
            y: 1.5 * Theme.rem
            width: parent.width - 3 * Theme.rem
            spacing: 0.75 * Theme.rem

            Text {
                text: screen.view.title
                font.pixelSize: 19
                font.weight: 600
                color: Theme.text
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: screen.view.hint
                font.pixelSize: 13
                color: Theme.muted
            }
            Rectangle {
                objectName: "move-proposal"
                visible: screen.view.proposal !== null
                width: Math.min(parent.width, 620)
                height: proposalColumn.implicitHeight + 2 * Theme.rem
                radius: 0.5 * Theme.rem
                color: Theme.card
                border.width: 1
                border.color: Theme.line
                Column {
                    id: proposalColumn
                    x: Theme.rem
                    y: Theme.rem
                    width: parent.width - 2 * Theme.rem
                    spacing: 0.5 * Theme.rem
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: screen.view.proposal ? screen.view.proposal.text : ""
                        font.pixelSize: 13
                        color: Theme.text
                    }
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: screen.view.proposal ? screen.view.proposal.room : ""
                        font.pixelSize: 12
                        color: screen.view.proposal && screen.view.proposal.roomSlot === "warn" ? Theme.warn : Theme.muted
                    }
                    Row {
                        spacing: 0.5 * Theme.rem
                        ActionButton {
                            objectName: "move-start"
                            usable: !screen.view.checking
                            visible: screen.view.proposal !== null && screen.view.proposal.fits
                            label: "开始搬"
                            primary: true
                            onClicked: screen.app.click("move-start", undefined)
                        }
                        ActionButton {
                            objectName: "move-cancel"
                            usable: !screen.view.checking
                            label: "算了"
                            onClicked: screen.app.click("move-cancel", undefined)
                        }
                    }
                }
            }
            Text {
                visible: screen.app.driveCards.count === 0
                text: screen.view.emptyText
                font.pixelSize: 13
                color: Theme.text
            }
            Flow {
                objectName: "disk-list"
                width: parent.width
                spacing: 0.75 * Theme.rem
                Repeater {
                    model: screen.app.driveCards
                    delegate: HoverSurface {
                        id: card
                        required property var entry
                        objectName: card.entry.id
                        treatment: "badge"
                        width: 260
                        height: cardColumn.implicitHeight + 2 * Theme.rem
                        radius: 0.5 * Theme.rem
                        baseColor: Theme.card
                        baseBorder: card.entry.selected ? Theme.accent : Theme.line
                        active: !screen.view.checking // qmllint disable unqualified
                        onClicked: screen.app.click(card.entry.id, card.entry.root) // qmllint disable unqualified
                        Column {
                            id: cardColumn
                            x: Theme.rem
                            y: Theme.rem
                            width: parent.width - 2 * Theme.rem
                            spacing: 0.25 * Theme.rem
                            Text {
                                width: parent.width
                                elide: Text.ElideMiddle
                                text: card.entry.title
                                font.pixelSize: 13
                                color: Theme.text
                            }
                            Text {
                                text: card.entry.freeLine
                                font.pixelSize: 12
                                color: Theme.muted
                            }
                            Text {
                                visible: card.entry.existingLine !== null
                                width: parent.width
                                wrapMode: Text.Wrap
                                text: card.entry.existingLine ?? ""
                                font.pixelSize: 12
                                color: Theme.accent
                            }
                        }
                    }
                }
            }
            Text {
                objectName: "pick-message"
                visible: screen.view.message !== ""
                width: parent.width
                wrapMode: Text.Wrap
                text: screen.view.message
                font.pixelSize: 12
                color: Theme.warn
            }
            Text {
                visible: screen.view.footerText !== ""
                text: screen.view.footerText
                font.pixelSize: 13
                color: Theme.text
            }
            Row {
                spacing: 0.5 * Theme.rem
                ActionButton {
                    objectName: "pick-confirm"
                    usable: !screen.view.checking
                    visible: screen.view.confirm !== null
                    label: screen.view.confirm ? screen.view.confirm.label : ""
                    primary: screen.view.confirm ? screen.view.confirm.primary : false
                    onClicked: screen.app.click("pick-confirm", screen.view.selection)
                }
                ActionButton {
                    objectName: "pick-cancel"
                    usable: !screen.view.checking
                    visible: screen.view.back
                    label: "先不换，返回"
                    onClicked: screen.app.click("pick-cancel", undefined)
                }
            }
        }
    }
}
