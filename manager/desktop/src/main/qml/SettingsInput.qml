import QtQuick
import QtQuick.Controls.Basic
import Zyv

// A single-line input whose text ManagerApp owns, read and written by its element id, with an
// optional hint after it. A secret input never shows what was typed, and follows ManagerApp
// when that clears the field (after a successful save).
Rectangle {
    id: box
    required property AppBridge app
    required property string inputId
    property string hint
    property bool secret: false
    property color fill: Theme.cardAlt
    property color edge: Theme.line

    implicitHeight: 38
    radius: 0.375 * Theme.rem
    border.width: 1
    border.color: box.edge
    color: box.fill

    TextField {
        id: field
        objectName: box.inputId
        x: 0.5 * Theme.rem
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, box.width - Theme.rem - (hintText.visible ? hintText.implicitWidth + 0.5 * Theme.rem : 0))
        echoMode: box.secret ? TextInput.Password : TextInput.Normal
        // The password echo mode also tells input methods the text is sensitive and hidden.
        font.pixelSize: 12
        color: Theme.text
        background: null
        text: box.app.inputText(box.inputId)
        onTextEdited: box.app.setInputText(box.inputId, field.text)
    }
    // ManagerApp may change the text itself (a saved key is cleared): follow it.
    function follow() {
        const held = box.app.inputText(box.inputId);
        if (field.text !== held)
            field.text = held;
    }
    Component.onCompleted: box.app.inputsChanged.connect(box.follow)
    Component.onDestruction: box.app.inputsChanged.disconnect(box.follow)

    Text {
        id: hintText
        anchors.right: parent.right
        anchors.rightMargin: 0.5 * Theme.rem
        anchors.verticalCenter: parent.verticalCenter
        visible: box.hint !== ""
        text: box.hint
        font.pixelSize: 11
        color: Theme.muted
    }
}
