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

    SectionTitle {
        objectName: "onboarding-title"
        anchors.centerIn: parent
        text: "选择数据存放位置"
    }
}
