import QtQuick
import Zyv

Text {
    font.pixelSize: 11
    color: Theme.muted
}
