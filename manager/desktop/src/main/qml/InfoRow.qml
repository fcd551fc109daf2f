import QtQuick
import Zyv

// A label on the left and its value on the right, both 12 px.
Item {
    id: row
    property string label
    property string value
    property color labelColor: Theme.muted
    property color valueColor: Theme.text
    implicitHeight: Math.max(labelText.implicitHeight, valueText.implicitHeight)

    Text {
        id: labelText
        anchors.verticalCenter: parent.verticalCenter
        text: row.label
        font.pixelSize: 12
        color: row.labelColor
    }
    Text {
        id: valueText
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, Math.max(0, row.width - labelText.width - Theme.rem))
        horizontalAlignment: Text.AlignRight
        elide: Text.ElideMiddle
        text: row.value
        font.pixelSize: 12
        color: row.valueColor
    }
}
