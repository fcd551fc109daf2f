import QtQuick
import Zyv

// A body whose screen has no file yet names itself.
Item {
    id: screen
    required property AppBridge app

    MutedText {
        objectName: "screen-" + screen.app.screen
        anchors.centerIn: parent
        text: screen.app.screen
    }
}
