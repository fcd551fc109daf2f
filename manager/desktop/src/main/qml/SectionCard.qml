import QtQuick
import Zyv

// A full-width card; children go into its column.
Rectangle {
    id: card
    default property alias content: column.data
    implicitWidth: column.implicitWidth + 2.5 * Theme.rem + 2
    implicitHeight: column.implicitHeight + 2.5 * Theme.rem + 2
    radius: 0.5 * Theme.rem
    border.width: 1
    border.color: Theme.line
    color: Theme.card

    Column {
        id: column
        x: 1.25 * Theme.rem + 1
        y: 1.25 * Theme.rem + 1
        width: card.width - 2.5 * Theme.rem - 2
        spacing: 0.75 * Theme.rem
    }
}
