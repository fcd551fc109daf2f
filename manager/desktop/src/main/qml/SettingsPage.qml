import QtQuick
import QtQuick.Controls.Basic
import Zyv

// The Settings overlay: versions, data folder, model precision, keys and the draft folder,
// the background service, space and the website. One long page whose offset ManagerApp keeps.
Flickable {
    id: page
    required property AppBridge app
    readonly property var view: page.app.settings
    objectName: "settings-scroll"
    contentWidth: width
    contentHeight: column.implicitHeight + 2 * Theme.rem
    boundsBehavior: Flickable.StopAtBounds
    clip: true
    // Restored once when the page is made; from then on the page reports its own offset.
    Component.onCompleted: page.contentY = page.app.settingsScroll
    onContentYChanged: page.app.settingsScroll = page.contentY
    ScrollBar.vertical: ScrollBar {
        objectName: "settings-scrollbar"
    }

    Column {
        id: column
        x: 1.25 * Theme.rem
        width: page.width - 2.5 * Theme.rem
        topPadding: Theme.rem
        spacing: Theme.rem

        HintText {
            objectName: "set-versions"
            text: page.view.versionsLine
        }

        SectionCard {
            width: column.width
            FieldLabel {
                text: "数据放在哪"
            }
            MutedText {
                text: "换盘会把已经下好的内容复制过去，不重下；搬完自动重开。"
            }
            MutedText {
                objectName: "set-folder"
                text: page.view.folderLine
            }
            ActionButton {
                objectName: "set-change-disk"
                label: "换个盘"
                primary: true
                onClicked: page.app.click(objectName, undefined)
            }
        }

        SectionCard {
            width: column.width
            FieldLabel {
                text: "模型精度"
            }
            MutedText {
                text: "不知道选哪个就用「自动」，它会按你的显卡自己决定。"
            }
            Row {
                id: options
                width: parent ? parent.width : 0
                spacing: 0.75 * Theme.rem
                Repeater {
                    model: page.view.precision
                    delegate: HoverSurface {
                        id: option
                        required property var modelData
                        objectName: option.modelData.id
                        treatment: "badge"
                        width: parent ? (parent.width - 2 * 0.75 * Theme.rem) / 3 : 0
                        height: optionText.implicitHeight + 2 * Theme.rem
                        radius: 0.5 * Theme.rem
                        baseColor: option.modelData.selected ? Theme.alpha(Theme.accent, 0.12) : Theme.cardAlt
                        baseBorder: option.modelData.selected ? Theme.accent : Theme.line
                        // The 6.4 linter cannot see this file's ids from a delegate.
                        onClicked: page.app.click(objectName, undefined) // qmllint disable unqualified
                        Column {
                            id: optionText
                            x: Theme.rem
                            y: Theme.rem
                            width: parent.width - 2 * Theme.rem
                            spacing: 0.5 * Theme.rem
                            Text {
                                text: option.modelData.label
                                font.pixelSize: 13
                                font.weight: 600
                                color: Theme.text
                            }
                            Text {
                                width: parent.width
                                wrapMode: Text.Wrap
                                text: option.modelData.description
                                font.pixelSize: 11
                                color: Theme.muted
                            }
                        }
                    }
                }
            }
            HintText {
                objectName: "set-precision-note"
                visible: page.view.precisionNote !== ""
                width: parent ? parent.width : 0
                wrapMode: Text.Wrap
                text: page.view.precisionNote
            }
            HintText {
                width: parent ? parent.width : 0
                wrapMode: Text.Wrap
                text: "不是所有模型都支持 fp16；不支持的模型即使在「快速」下也用原精度，这是正常的。"
            }
        }

        SectionCard {
            width: column.width
            FieldLabel {
                text: "要填的"
            }
            MutedText {
                text: "填一次就够，之后不用管。留空表示不改，不会清掉已经保存的。"
            }
            Repeater {
                model: page.view.keys
                delegate: Column {
                    id: key
                    required property var modelData
                    width: parent ? parent.width : 0
                    spacing: 0.25 * Theme.rem
                    Row {
                        spacing: 0.5 * Theme.rem
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: key.modelData.label
                            font.pixelSize: 13
                            color: Theme.text
                        }
                        StatusPill {
                            objectName: key.modelData.inputId + "-pill"
                            anchors.verticalCenter: parent.verticalCenter
                            label: key.modelData.pill
                            tone: Theme.slot(key.modelData.pillSlot)
                        }
                        HintText {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: key.modelData.set
                            text: key.modelData.mask
                        }
                    }
                    HintText {
                        text: key.modelData.hintLine
                    }
                    SettingsInput {
                        width: key.width
                        app: page.app // qmllint disable unqualified
                        inputId: key.modelData.inputId
                        hint: key.modelData.inputHint
                        secret: true
                    }
                }
            }
            Column {
                width: parent ? parent.width : 0
                spacing: 0.25 * Theme.rem
                Text {
                    text: "剪映草稿目录"
                    font.pixelSize: 13
                    color: Theme.text
                }
                HintText {
                    text: "成品要导入剪映继续剪，选草稿文件夹就行，不用手打路径。"
                }
                Row {
                    width: parent.width
                    spacing: 0.5 * Theme.rem
                    SettingsInput {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - pick.width - parent.spacing
                        app: page.app
                        inputId: "set-jy"
                    }
                    ActionButton {
                        id: pick
                        anchors.verticalCenter: parent.verticalCenter
                        objectName: "set-jy-pick"
                        label: "选择文件夹"
                        onClicked: page.app.click(objectName, undefined)
                    }
                }
            }
            ActionButton {
                objectName: "set-save"
                label: "保存"
                primary: true
                onClicked: page.app.click(objectName, undefined)
            }
        }

        SectionCard {
            width: column.width
            Row {
                spacing: 0.5 * Theme.rem
                FieldLabel {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "后台服务"
                }
                StatusPill {
                    objectName: "set-svc-pill"
                    anchors.verticalCenter: parent.verticalCenter
                    label: page.view.servicePill
                    tone: Theme.slot(page.view.servicePillSlot)
                }
            }
            MutedText {
                text: page.view.serviceDescription
            }
            Row {
                spacing: 0.5 * Theme.rem
                ActionButton {
                    objectName: page.view.serviceInstall.id
                    label: page.view.serviceInstall.label
                    primary: page.view.serviceInstall.primary
                    onClicked: page.app.click(objectName, undefined)
                }
                ActionButton {
                    visible: page.view.serviceUninstall !== null
                    objectName: page.view.serviceUninstall ? page.view.serviceUninstall.id : "set-svc-uninstall-hidden"
                    label: page.view.serviceUninstall ? page.view.serviceUninstall.label : ""
                    onClicked: page.app.click(objectName, undefined)
                }
            }
            HintText {
                text: "开启或卸载都会弹一次管理员确认；卸载后不再自动更新，直到你重新开启。"
            }
        }

        SectionCard {
            width: column.width
            FieldLabel {
                text: "空间"
            }
            MutedText {
                objectName: "set-space"
                width: parent ? parent.width : 0
                wrapMode: Text.Wrap
                text: page.view.spaceLine
            }
            HintText {
                text: "清理只删下载缓存和临时文件，装好的应用和设置都不动。"
            }
            ActionButton {
                objectName: "set-clean"
                label: "清理空间"
                onClicked: page.app.click(objectName, undefined)
            }
        }

        SectionCard {
            width: column.width
            FieldLabel {
                text: "官网"
            }
            MutedText {
                text: "下载最新版、看教程、看公告。"
            }
            ActionButton {
                objectName: "set-site"
                label: "打开官网"
                primary: true
                // The address as the page was drawn.
                onClicked: page.app.click(objectName, page.view.website)
            }
        }

        HintText {
            objectName: "set-footer"
            text: page.view.footer
            bottomPadding: 2 * Theme.rem
        }
    }
}
