import QtQuick
import Zyv

// The ready machine: the page tabs (Settings opens the overlay) and the page they select.
Item {
    id: screen
    required property AppBridge app
    // Page name to file, from the main window's map.
    required property var pages
    readonly property var view: screen.app.home

    Row {
        id: tabs
        x: 1.25 * Theme.rem
        width: parent.width - 2.5 * Theme.rem
        height: 34
        spacing: 0.25 * Theme.rem
        Repeater {
            model: screen.view.tabs
            delegate: HoverSurface {
                id: tab
                required property var modelData
                objectName: tab.modelData.id
                treatment: tab.modelData.selected ? "" : "tab"
                width: caption.implicitWidth + 2 * Theme.rem
                height: 34
                radius: 0.375 * Theme.rem
                border.width: 0
                baseColor: tab.modelData.selected ? Theme.cardAlt : "transparent"
                baseText: tab.modelData.selected ? Theme.text : Theme.muted
                // The 6.4 linter cannot see this file's ids from a delegate.
                onClicked: screen.app.click(objectName, undefined) // qmllint disable unqualified
                Text {
                    id: caption
                    anchors.centerIn: parent
                    text: tab.modelData.label
                    font.pixelSize: 13
                    color: tab.textColor
                }
            }
        }
    }
    Loader {
        id: pageArea
        readonly property string file: screen.pages[screen.app.page] ?? screen.pages["apps"]
        objectName: "home-page"
        x: 1.25 * Theme.rem
        y: tabs.height + 0.25 * Theme.rem + 0.75 * Theme.rem
        width: parent.width - 2.5 * Theme.rem
        height: Math.max(0, parent.height - y - Theme.rem)
        clip: true
        onFileChanged: pageArea.setSource(pageArea.file, {
                "app": screen.app
            })
        Component.onCompleted: pageArea.setSource(pageArea.file, {
                "app": screen.app
            })
    }
}
