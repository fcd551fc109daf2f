import QtQuick
import Zyv

Text {
    font.pixelSize: 13
    font.weight: 600
    color: Theme.text
}
