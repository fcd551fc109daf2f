import QtQuick
import Zyv

Text {
    font.pixelSize: 12
    color: Theme.muted
}
