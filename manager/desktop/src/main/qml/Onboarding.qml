import QtQuick
import QtQuick.Controls.Basic
import Zyv

// The first-run window. Its view (drives, folders, confirm) is laid out by the first-run code.
ApplicationWindow {
    id: win
    required property AppBridge app
    title: "ZYV 管理器"
    color: Theme.bg
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontPx
    // The Basic style's roles, from the theme table.
    palette.window: Theme.background
    palette.windowText: Theme.foreground
    palette.base: Theme.card
    palette.alternateBase: Theme.tableEvenRowBackground
    palette.text: Theme.foreground
    palette.button: Theme.buttonBackground
    palette.buttonText: Theme.buttonForeground
    palette.highlight: Theme.selectionBackground
    palette.highlightedText: Theme.foreground
    palette.placeholderText: Theme.mutedForeground
    palette.mid: Theme.border

    // Null only in the window tests that open the bare window.
    property OnboardingBridge onboarding: null
    readonly property var view: win.onboarding ? win.onboarding.view : ({
            "title": "先选个地方放数据",
            "intro": "",
            "rows": [],
            "error": "",
            "footer": "",
            "stayEnabled": false,
            "restartingNote": "",
            "estimate": ""
        })

    Column {
        x: 2 * Theme.rem
        y: 2 * Theme.rem
        width: parent.width - 4 * Theme.rem
        height: parent.height - 4 * Theme.rem
        spacing: Theme.rem

        Column {
            id: header
            width: parent.width
            spacing: 0.5 * Theme.rem
            Text {
                objectName: "onboarding-title"
                text: win.view.title
                font.pixelSize: 19
                font.weight: 700
                color: Theme.text
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: win.view.intro
                font.pixelSize: 13
                color: Theme.muted
            }
        }
        ListView {
            id: drives
            objectName: "onboard-drives"
            width: parent.width
            height: parent.height - header.height - footer.height - estimate.height - (errorLine.visible ? errorLine.height + Theme.rem : 0) - 3 * Theme.rem
            clip: true
            spacing: 0.5 * Theme.rem
            model: win.view.rows
            delegate: Rectangle {
                id: row
                required property var modelData
                width: ListView.view.width
                height: Math.max(38, middle.implicitHeight) + 1.5 * Theme.rem
                radius: 0.5 * Theme.rem
                color: row.modelData.suitable ? Theme.card : Theme.cardAlt
                border.width: 1
                border.color: row.modelData.recommended ? Theme.accent : Theme.line
                Rectangle {
                    id: circle
                    x: 0.75 * Theme.rem
                    anchors.verticalCenter: parent.verticalCenter
                    width: 38
                    height: 38
                    radius: 19
                    color: row.modelData.suitable ? Theme.alpha(Theme.accent, 0.18) : Theme.alpha(Theme.muted, 0.12)
                    Text {
                        anchors.centerIn: parent
                        text: row.modelData.circle
                        font.pixelSize: 15
                        font.weight: 600
                        color: row.modelData.suitable ? Theme.accent : Theme.muted
                    }
                }
                Column {
                    id: middle
                    anchors.left: circle.right
                    anchors.leftMargin: 0.75 * Theme.rem
                    anchors.right: pick.left
                    anchors.rightMargin: 0.75 * Theme.rem
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 0.25 * Theme.rem
                    Row {
                        spacing: 0.5 * Theme.rem
                        Text {
                            text: row.modelData.name
                            font.pixelSize: 13
                            font.weight: 600
                            color: row.modelData.suitable ? Theme.text : Theme.muted
                        }
                        StatusPill {
                            visible: row.modelData.recommended
                            label: "推荐"
                            tone: Theme.accent
                        }
                        StatusPill {
                            visible: !row.modelData.suitable
                            label: "不可选"
                            tone: Theme.danger
                        }
                    }
                    Text {
                        text: row.modelData.capacity
                        font.pixelSize: 12
                        color: Theme.muted
                    }
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: row.modelData.advice
                        font.pixelSize: 12
                        color: row.modelData.adviceSlot === "danger" ? Theme.danger : Theme.muted
                    }
                    Text {
                        visible: row.modelData.existing !== null
                        text: row.modelData.existing ?? ""
                        font.pixelSize: 12
                        color: Theme.accent
                    }
                }
                Button {
                    id: pick
                    objectName: row.modelData.id
                    anchors.right: parent.right
                    anchors.rightMargin: 0.75 * Theme.rem
                    anchors.verticalCenter: parent.verticalCenter
                    text: "选这里"
                    enabled: row.modelData.suitable
                    opacity: enabled ? 1 : Theme.disabledOpacity
                    // The recommended drive's button is the large step.
                    font.pixelSize: row.modelData.recommended ? 15 : 13
                    onClicked: win.onboarding.click(row.modelData.id) // qmllint disable unqualified
                }
            }
        }
        Text {
            id: errorLine
            objectName: "onboard-error"
            visible: win.view.error !== ""
            width: parent.width
            wrapMode: Text.Wrap
            text: win.view.error
            font.pixelSize: 12
            color: Theme.danger
        }
        Item {
            id: footer
            width: parent.width
            height: Math.max(stay.implicitHeight, folder.implicitHeight)
            Text {
                id: folder
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - stayRow.width - Theme.rem
                elide: Text.ElideMiddle
                text: win.view.footer
                font.pixelSize: 12
                color: Theme.muted
            }
            Row {
                id: stayRow
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 0.5 * Theme.rem
                Button {
                    id: stay
                    objectName: "onboard-stay"
                    text: "就用默认位置"
                    enabled: win.view.stayEnabled
                    opacity: enabled ? 1 : Theme.disabledOpacity
                    onClicked: win.onboarding.click("onboard-stay")
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: win.view.restartingNote !== ""
                    text: win.view.restartingNote
                    font.pixelSize: 12
                    color: Theme.muted
                }
            }
        }
        Text {
            id: estimate
            text: win.view.estimate
            font.pixelSize: 11
            color: Theme.muted
        }
    }
}
