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

    SectionTitle {
        objectName: "onboarding-title"
        anchors.centerIn: parent
        text: "选择数据存放位置"
    }
}
