import QtQuick
import Zyv

// The Help tab: the sub-tabs "AI 快问" and "问题区", then the quick ask, the new-topic form, the
// open topic's panel or the topic list. The list and the panel scroll.
Item {
    id: page
    required property AppBridge app
    readonly property var view: page.app.help

    function press(id: string) {
        page.app.click(id, undefined);
    }

    Row {
        id: subTabs
        height: 34
        spacing: 0.75 * Theme.rem
        QaButton {
            view: page.view.askTab
            onClicked: id => page.press(id)
        }
        QaButton {
            view: page.view.issuesTab
            onClicked: id => page.press(id)
        }
    }

    Item {
        id: content
        y: subTabs.height + 0.75 * Theme.rem
        width: page.width
        height: Math.max(0, page.height - y)

        // --- AI quick ask ---------------------------------------------------------------------
        Flickable {
            objectName: "qa-ask"
            visible: page.view.content === "ask"
            anchors.fill: parent
            contentWidth: width
            contentHeight: askColumn.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Column {
                id: askColumn
                width: content.width
                spacing: 0.75 * Theme.rem
                Row {
                    width: parent.width
                    spacing: 0.75 * Theme.rem
                    SettingsInput {
                        width: parent.width - send.width - parent.spacing
                        app: page.app
                        inputId: "qa-ask-input"
                    }
                    QaButton {
                        id: send
                        view: page.view.ask.send
                        onClicked: id => page.press(id)
                    }
                }
                MutedText {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: page.view.ask.note
                }
                MutedText {
                    objectName: "qa-ask-notice"
                    visible: text !== ""
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: page.view.ask.notice
                }
                Column {
                    visible: page.view.ask.empty
                    width: parent.width
                    topPadding: 2 * Theme.rem
                    spacing: 0.5 * Theme.rem
                    FieldLabel {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: page.view.ask.emptyLabel
                    }
                    MutedText {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: page.view.ask.emptyHint
                    }
                }
                Row {
                    visible: !page.view.ask.empty
                    spacing: 0.5 * Theme.rem
                    StatusPill {
                        objectName: "qa-answer-pill"
                        label: page.view.ask.pill
                    }
                    MutedText {
                        objectName: "qa-answer-refs"
                        visible: text !== ""
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.view.ask.refsLine
                    }
                }
                Rectangle {
                    visible: !page.view.ask.empty
                    width: parent.width
                    height: answer.implicitHeight + 2 * Theme.rem + 2
                    radius: 0.375 * Theme.rem
                    border.width: 1
                    border.color: Theme.line
                    color: Theme.card
                    TextLines {
                        id: answer
                        objectName: "qa-answer"
                        x: Theme.rem + 1
                        y: Theme.rem + 1
                        width: parent.width - 2 * Theme.rem - 2
                        view: page.view.ask.answer
                    }
                }
                MutedText {
                    visible: !page.view.ask.empty && text !== ""
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: page.view.ask.disclaimer
                }
            }
        }

        // --- topic list -----------------------------------------------------------------------
        Flickable {
            objectName: "qa-list"
            visible: page.view.content === "list"
            anchors.fill: parent
            contentWidth: width
            contentHeight: listColumn.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Column {
                id: listColumn
                width: content.width
                spacing: 0.5 * Theme.rem
                Item {
                    width: parent.width
                    height: 34
                    QaButton {
                        view: page.view.list.filter
                        onClicked: id => page.press(id)
                    }
                    QaButton {
                        anchors.right: parent.right
                        view: page.view.list.newTopic
                        onClicked: id => page.press(id)
                    }
                }
                MutedText {
                    objectName: "qa-list-state"
                    visible: text !== ""
                    text: page.view.list.stateLine
                }
                MutedText {
                    objectName: "qa-list-notice"
                    visible: text !== ""
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: page.view.list.notice
                }
                Repeater {
                    model: page.app.helpTopics
                    delegate: HoverSurface {
                        id: row
                        required property var entry
                        objectName: row.entry.id
                        treatment: "pill"
                        width: listColumn.width // qmllint disable unqualified
                        height: Math.max(60, rowText.implicitHeight + 1.5 * Theme.rem)
                        radius: 0.375 * Theme.rem
                        border.width: 1
                        baseBorder: row.entry.selected ? Theme.accent : Theme.line
                        baseColor: row.entry.selected ? Theme.accentSoft : Theme.card
                        onClicked: page.app.click(row.entry.id, row.entry.topicId) // qmllint disable unqualified
                        Column {
                            id: rowText
                            x: Theme.rem
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - 2 * Theme.rem
                            spacing: 0.25 * Theme.rem
                            Text {
                                width: parent.width
                                elide: Text.ElideRight
                                text: row.entry.title
                                font.pixelSize: 13
                                color: Theme.text
                            }
                            Text {
                                text: row.entry.meta
                                font.pixelSize: 11
                                color: Theme.muted
                            }
                        }
                    }
                }
            }
        }

        // --- new-topic form -------------------------------------------------------------------
        Column {
            objectName: "qa-new-form"
            visible: page.view.content === "form"
            width: content.width
            spacing: 0.75 * Theme.rem
            SectionTitle {
                text: page.view.form.title
            }
            Column {
                width: parent.width
                spacing: 0.25 * Theme.rem
                HintText {
                    text: page.view.form.titleHint
                }
                SettingsInput {
                    width: parent.width
                    app: page.app
                    inputId: "qa-title"
                }
            }
            Column {
                width: parent.width
                spacing: 0.25 * Theme.rem
                HintText {
                    text: page.view.form.bodyHint
                }
                SettingsInput {
                    width: parent.width
                    app: page.app
                    inputId: "qa-body"
                }
            }
            Item {
                width: parent.width
                height: 34
                Row {
                    spacing: 0.5 * Theme.rem
                    QaButton {
                        view: page.view.form.pick
                        onClicked: id => page.press(id)
                    }
                    MutedText {
                        objectName: "qa-form-attached"
                        visible: text !== ""
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.view.form.attached
                    }
                }
                Row {
                    anchors.right: parent.right
                    spacing: 0.5 * Theme.rem
                    QaButton {
                        view: page.view.form.cancel
                        onClicked: id => page.press(id)
                    }
                    QaButton {
                        view: page.view.form.submit
                        onClicked: id => page.press(id)
                    }
                }
            }
            MutedText {
                objectName: "qa-form-notice"
                visible: text !== ""
                width: parent.width
                wrapMode: Text.Wrap
                text: page.view.form.notice
            }
            MutedText {
                width: parent.width
                wrapMode: Text.Wrap
                text: page.view.form.footnote
            }
        }

        // --- topic panel ----------------------------------------------------------------------
        Flickable {
            objectName: "qa-detail"
            visible: page.view.content === "panel"
            anchors.fill: parent
            contentWidth: width
            contentHeight: panelColumn.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Column {
                id: panelColumn
                width: content.width
                spacing: 0.75 * Theme.rem
                QaButton {
                    view: page.view.panel.back
                    onClicked: id => page.press(id)
                }
                Row {
                    spacing: 0.5 * Theme.rem
                    Text {
                        objectName: "qa-detail-title"
                        text: page.view.panel.title
                        font.pixelSize: 15
                        font.weight: 600
                        color: Theme.text
                    }
                    StatusPill {
                        anchors.verticalCenter: parent.verticalCenter
                        label: page.view.panel.statusLabel
                        tone: Theme.slot(page.view.panel.statusSlot)
                    }
                }
                Text {
                    objectName: "qa-detail-meta"
                    text: page.view.panel.meta
                    font.pixelSize: 11
                    color: Theme.muted
                }
                SectionCard {
                    width: parent.width
                    TextLines {
                        objectName: "qa-detail-body"
                        width: parent.width
                        view: page.view.panel.body
                    }
                }
                Row {
                    visible: page.view.panel.images !== null
                    spacing: 0.5 * Theme.rem
                    HintText {
                        objectName: "qa-images-hint"
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.view.panel.images ? page.view.panel.images.hint : ""
                    }
                    Repeater {
                        model: page.view.panel.images ? page.view.panel.images.buttons : []
                        delegate: QaButton {
                            id: picture
                            required property var modelData
                            view: ({
                                    "id": picture.modelData.id,
                                    "label": picture.modelData.label,
                                    "highlighted": false
                                })
                            onClicked: id => page.app.click(id, picture.modelData.url) // qmllint disable unqualified
                        }
                    }
                }
                SectionTitle {
                    text: page.view.panel.repliesTitle
                }
                Repeater {
                    model: page.view.panel.replies
                    delegate: SectionCard {
                        id: reply
                        required property var modelData
                        width: panelColumn.width // qmllint disable unqualified
                        Row {
                            spacing: 0.5 * Theme.rem
                            Text {
                                text: reply.modelData.author
                                font.pixelSize: 12
                                font.weight: 600
                                color: Theme.slot(reply.modelData.authorSlot)
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: reply.modelData.time
                                font.pixelSize: 11
                                color: Theme.muted
                            }
                            StatusPill {
                                visible: reply.modelData.byAdmin
                                label: "官方回复"
                            }
                        }
                        TextLines {
                            width: parent.width
                            view: reply.modelData.body
                        }
                    }
                }
                SettingsInput {
                    width: parent.width
                    app: page.app
                    inputId: "qa-reply"
                }
                Item {
                    width: parent.width
                    height: 34
                    Row {
                        spacing: 0.5 * Theme.rem
                        QaButton {
                            view: page.view.panel.pick
                            onClicked: id => page.press(id)
                        }
                        MutedText {
                            visible: text !== ""
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.view.panel.attached
                        }
                    }
                    MutedText {
                        visible: text !== ""
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.view.panel.closedNote
                    }
                    QaButton {
                        visible: page.view.panel.send !== null
                        anchors.right: parent.right
                        view: page.view.panel.send ?? ({})
                        onClicked: id => page.press(id)
                    }
                }
                MutedText {
                    objectName: "qa-detail-notice"
                    visible: text !== ""
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: page.view.panel.notice
                }
            }
        }
    }
}
