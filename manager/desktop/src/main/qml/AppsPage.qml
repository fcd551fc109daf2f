import QtQuick
import Zyv

// The Apps tab: the ready line or the steps still to do (service, preparation with its
// progress and stall line), then one card per catalogue application.
Flickable {
    id: page
    required property AppBridge app
    readonly property var view: page.app.apps
    contentWidth: width
    contentHeight: column.implicitHeight
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Column {
        id: column
        width: page.width
        spacing: Theme.rem

        Row {
            objectName: "apps-ready"
            visible: page.view.stepsLeft === 0
            spacing: 0.5 * Theme.rem
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 8
                height: 8
                radius: 4
                color: Theme.ok
            }
            Text {
                objectName: "apps-ready-line"
                text: page.view.readyLine
                font.pixelSize: 13
                color: Theme.ok
            }
        }
        Rectangle {
            objectName: "apps-warning"
            visible: page.view.stepsLeft > 0
            width: column.width
            height: warnLines.implicitHeight + 2 * Theme.rem
            radius: 0.5 * Theme.rem
            color: Theme.alpha(Theme.warn, 0.12)
            Column {
                id: warnLines
                x: Theme.rem
                y: Theme.rem
                width: parent.width - 2 * Theme.rem
                spacing: 0.25 * Theme.rem
                Text {
                    objectName: "apps-warn-title"
                    text: page.view.warnTitle
                    font.pixelSize: 19
                    font.weight: 600
                    color: Theme.warn
                }
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: page.view.warnBody
                    font.pixelSize: 13
                    color: Theme.text
                }
            }
        }
        SectionCard {
            objectName: "apps-steps"
            visible: page.view.stepsLeft > 0
            width: column.width
            FieldLabel {
                text: "还要做的事"
            }
            Repeater {
                model: page.view.steps
                delegate: StepRow {
                    required property var modelData
                    required property int index
                    objectName: "step-row-" + index
                    width: parent ? parent.width : 0
                    // The 6.4 linter cannot see this file's ids from a delegate.
                    app: page.app // qmllint disable unqualified
                    row: modelData
                }
            }
            Column {
                objectName: "apps-prepare-block"
                visible: !page.view.appsReady
                x: 22
                width: parent ? parent.width - 22 : 0
                Text {
                    objectName: "apps-progress-line"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: page.view.progressLine
                    font.pixelSize: 13
                    color: Theme.text
                    bottomPadding: 0.25 * Theme.rem
                }
                Item {
                    visible: page.view.progressFraction !== null
                    width: 420
                    height: 8 + 0.5 * Theme.rem
                    Rectangle {
                        objectName: "apps-progress-bar"
                        width: 420
                        height: 8
                        radius: 4
                        color: Theme.cardAlt
                        Rectangle {
                            objectName: "apps-progress-fill"
                            width: parent.width * (page.view.progressFraction ?? 0)
                            height: parent.height
                            radius: 4
                            color: Theme.ok
                        }
                    }
                }
                Text {
                    objectName: "apps-stall"
                    visible: page.view.stall !== null
                    text: page.view.stall ? page.view.stall.text : ""
                    font.pixelSize: 12
                    color: Theme.slot(page.view.stall ? page.view.stall.slot : "muted")
                    bottomPadding: 0.5 * Theme.rem
                }
                Row {
                    spacing: 0.5 * Theme.rem
                    bottomPadding: 0.5 * Theme.rem
                    ActionButton {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: page.view.prepare !== null
                        objectName: page.view.prepare ? page.view.prepare.id : "step-prepare-hidden"
                        label: page.view.prepare ? page.view.prepare.label : ""
                        primary: true
                        onClicked: page.app.click(objectName, undefined)
                    }
                    Rectangle {
                        objectName: "apps-waiting"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: page.view.waitingBox !== ""
                        height: 34
                        width: Math.max(88, waiting.implicitWidth + 2 * Theme.rem)
                        radius: 6
                        border.width: 1
                        border.color: Theme.line
                        color: Theme.cardAlt
                        Text {
                            id: waiting
                            anchors.centerIn: parent
                            text: page.view.waitingBox
                            font.pixelSize: 12
                            color: Theme.muted
                        }
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.view.actionHint
                        font.pixelSize: 12
                        color: Theme.muted
                    }
                }
            }
        }
        Flow {
            objectName: "apps-cards"
            width: column.width
            spacing: 0.75 * Theme.rem
            Repeater {
                model: page.app.appCards
                delegate: HoverSurface {
                    id: card
                    required property var entry
                    objectName: card.entry.id
                    width: 300
                    height: 132
                    radius: 0.5 * Theme.rem
                    treatment: "outline"
                    active: card.entry.clickable
                    baseColor: Theme.card
                    baseBorder: Theme.line
                    // The handler holds whether the card was clickable when drawn.
                    onClicked: page.app.click(objectName, card.entry.clickable) // qmllint disable unqualified
                    Column {
                        x: Theme.rem
                        y: Theme.rem
                        width: parent.width - 2 * Theme.rem
                        spacing: 0.25 * Theme.rem
                        Text {
                            width: parent.width
                            elide: Text.ElideRight
                            text: card.entry.title
                            font.pixelSize: 15
                            color: Theme.text
                        }
                        Text {
                            width: parent.width
                            visible: card.entry.tagline !== ""
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            text: card.entry.tagline
                            font.pixelSize: 12
                            color: Theme.muted
                        }
                    }
                    Item {
                        x: Theme.rem
                        width: parent.width - 2 * Theme.rem
                        height: Math.max(cardStatus.implicitHeight, corner.implicitHeight)
                        anchors.bottom: parent.bottom
                        anchors.bottomMargin: Theme.rem
                        Text {
                            id: cardStatus
                            objectName: card.entry.id + "-status"
                            anchors.verticalCenter: parent.verticalCenter
                            text: card.entry.status
                            font.pixelSize: 12
                            color: Theme.slot(card.entry.statusSlot)
                        }
                        Text {
                            id: corner
                            objectName: card.entry.id + "-corner"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: card.entry.corner
                            font.pixelSize: card.entry.running ? 11 : 15
                            color: Theme.slot(card.entry.cornerSlot)
                        }
                    }
                }
            }
        }
    }
}
