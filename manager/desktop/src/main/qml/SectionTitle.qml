import QtQuick
import Zyv

Text {
    font.pixelSize: 15
    font.weight: 600
    color: Theme.text
}
