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

    // The one map from a body name (AppBridge.screen) to the file that draws it; each is made
    // with the bridge as its `app`. A new screen adds one entry here; a name without an entry
    // shows a placeholder naming itself.
    readonly property var bodies: ({
            "take_over": "TakeOverScreen.qml",
            "take_over_failed": "TakeOverFailedScreen.qml",
            "installing": "InstallingScreen.qml",
            "inspect": "InspectScreen.qml",
            "moving": "MovingScreen.qml",
            "done": "DoneScreen.qml",
            "home": "HomeScreen.qml",
            "pick_disk": "PickDiskScreen.qml",
            "settings": "SettingsPage.qml"
        })
    // The pages of the home screen by AppBridge.page, the same way; a page without an entry
    // (the Settings tab opens the overlay instead) shows the Apps page.
    readonly property var homePages: ({
            "apps": "AppsPage.qml",
            "help": "HelpPage.qml"
        })

    // What a body is made with: the bridge, and for the home screen its page map.
    function bodyProperties(file: string): var {
        if (file === win.bodies["home"])
            return {
                "app": win.app,
                "pages": win.homePages
            };
        return {
            "app": win.app
        };
    }

    Column {
        anchors.fill: parent

        MainHeader {
            id: header
            width: parent.width
            visible: win.app.homeHeader
            app: win.app
        }
        Loader {
            id: body
            readonly property string file: win.bodies[win.app.screen] ?? "PlaceholderScreen.qml"
            objectName: "screen-area"
            width: parent.width
            height: parent.height - (header.visible ? header.height : 0) - (topBar.visible ? topBar.height : 0)
            clip: true
            onFileChanged: body.setSource(body.file, win.bodyProperties(body.file))
            Component.onCompleted: body.setSource(body.file, win.bodyProperties(body.file))
        }
        TopBar {
            id: topBar
            width: parent.width
            visible: win.app.topBarShown
            text: win.app.topBar
        }
    }
}
