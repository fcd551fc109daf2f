import QtQuick
import Zyv

// One readiness step: its dot, title and description, and the step's button when it has one.
Item {
    id: step
    required property AppBridge app
    // {done, dotSlot, title, titleSlot, description, button}
    required property var row
    implicitHeight: Math.max(texts.implicitHeight, stepButton.visible ? stepButton.height : 0) + Theme.rem

    Rectangle {
        objectName: "step-dot"
        anchors.verticalCenter: parent.verticalCenter
        width: 10
        height: 10
        radius: 5
        color: Theme.slot(step.row.dotSlot)
    }
    Column {
        id: texts
        x: 10 + 0.75 * Theme.rem
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, step.width - x - (stepButton.visible ? stepButton.width + 0.75 * Theme.rem : 0))
        spacing: 0.25 * Theme.rem
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: step.row.title
            font.pixelSize: 13
            color: Theme.slot(step.row.titleSlot)
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            visible: step.row.description !== ""
            text: step.row.description
            font.pixelSize: 12
            color: Theme.muted
        }
    }
    ActionButton {
        id: stepButton
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        visible: step.row.button !== null
        objectName: step.row.button ? step.row.button.id : "step-button-hidden"
        label: step.row.button ? step.row.button.label : ""
        primary: step.row.button ? step.row.button.primary : false
        onClicked: step.app.click(objectName, undefined)
    }
}
