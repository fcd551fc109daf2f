import QtQuick
import QtQuick.Controls.Basic
import Zyv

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

    Column {
        anchors.fill: parent

        Item {
            objectName: "screen-area"
            width: parent.width
            height: parent.height - (win.app.topBarShown ? topBar.height : 0)
            clip: true

            TakeOverScreen {
                anchors.fill: parent
                visible: win.app.screen === "take_over"
                app: win.app
            }
            TakeOverFailedScreen {
                anchors.fill: parent
                visible: win.app.screen === "take_over_failed"
                app: win.app
            }
            // The other screens are laid out elsewhere; until then the body names itself.
            MutedText {
                objectName: "screen-" + win.app.screen
                anchors.centerIn: parent
                visible: win.app.screen !== "take_over" && win.app.screen !== "take_over_failed"
                text: win.app.screen
            }
        }
        TopBar {
            id: topBar
            width: parent.width
            visible: win.app.topBarShown
            text: win.app.topBar
        }
    }
}
