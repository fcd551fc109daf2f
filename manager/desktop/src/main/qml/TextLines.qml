import QtQuick
import Zyv

// A text cut into lines by the bridge (an empty line is a single space), 13 px, in its slot's
// colour.
Column {
    id: block
    property var view: ({
            "lines": [],
            "slot": "text"
        })
    spacing: 0.25 * Theme.rem

    Repeater {
        model: block.view.lines
        delegate: Text {
            required property string modelData
            width: block.width // qmllint disable unqualified
            wrapMode: Text.Wrap
            text: modelData
            font.pixelSize: 13
            color: Theme.slot(block.view.slot) // qmllint disable unqualified
        }
    }
}
