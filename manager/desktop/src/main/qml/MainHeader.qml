import QtQuick
import Zyv

// The main frame's header row (title, own version, service state with its repair button, the
// settings or back button), below it the banner of a downloaded new version, then the status
// line: the latest text of the actions and the poll, failures in the danger colour.
Column {
    id: frame
    required property AppBridge app
    readonly property var view: frame.app.frame

    Rectangle {
        objectName: "main-header"
        width: frame.width
        height: 46
        color: "transparent"

        Row {
            id: left
            x: 1.25 * Theme.rem
            height: parent.height
            spacing: 0.5 * Theme.rem
            Text {
                objectName: "header-title"
                anchors.verticalCenter: parent.verticalCenter
                text: frame.view.title
                font.pixelSize: 15
                font.weight: 600
                color: Theme.text
            }
            Text {
                objectName: "header-version"
                anchors.verticalCenter: parent.verticalCenter
                text: frame.view.versionLabel
                font.pixelSize: 11
                color: Theme.muted
            }
        }
        // The service state sits centred between the version label and the right-hand button.
        Row {
            id: service
            readonly property real room: right.x - (left.x + left.width)
            x: left.x + left.width + Math.max(0, (service.room - service.width) / 2)
            height: parent.height
            spacing: 0.5 * Theme.rem
            visible: frame.view.service !== null
            Text {
                objectName: "header-service"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, 430)
                elide: Text.ElideRight
                text: frame.view.service ? frame.view.service.text : ""
                font.pixelSize: 11
                color: Theme.slot(frame.view.service ? frame.view.service.slot : "muted")
            }
            ActionButton {
                anchors.verticalCenter: parent.verticalCenter
                visible: frame.view.serviceButton !== null
                objectName: frame.view.serviceButton ? frame.view.serviceButton.id : "header-service-button"
                label: frame.view.serviceButton ? frame.view.serviceButton.label : ""
                primary: false
                onClicked: frame.app.click(objectName, undefined)
            }
        }
        ActionButton {
            id: right
            anchors.right: parent.right
            anchors.rightMargin: 1.25 * Theme.rem
            anchors.verticalCenter: parent.verticalCenter
            objectName: frame.view.right.id
            label: frame.view.right.label
            primary: frame.view.right.primary
            onClicked: frame.app.click(objectName, undefined)
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.line
        }
    }
    Rectangle {
        objectName: "new-version-banner"
        visible: frame.view.banner !== null
        width: frame.width
        height: visible ? Math.max(bannerText.implicitHeight, bannerButton.height) + Theme.rem + 1 : 0
        color: Theme.alpha(Theme.accent, 0.12)

        Text {
            id: bannerText
            objectName: "banner-text"
            x: 1.25 * Theme.rem
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, bannerButton.x - x - 0.75 * Theme.rem)
            elide: Text.ElideRight
            text: frame.view.banner ?? ""
            font.pixelSize: 11
            color: Theme.text
        }
        ActionButton {
            id: bannerButton
            anchors.right: parent.right
            anchors.rightMargin: 1.25 * Theme.rem
            anchors.verticalCenter: parent.verticalCenter
            objectName: frame.view.bannerButton ? frame.view.bannerButton.id : "banner-button"
            label: frame.view.bannerButton ? frame.view.bannerButton.label : ""
            primary: true
            onClicked: frame.app.click(objectName, undefined)
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.line
        }
    }
    Rectangle {
        objectName: "status-strip"
        visible: frame.view.status !== null
        width: frame.width
        height: visible ? statusText.implicitHeight + 0.75 * Theme.rem + 1 : 0
        color: "transparent"

        Text {
            id: statusText
            objectName: "status-line"
            x: 1.25 * Theme.rem
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, parent.width - 2.5 * Theme.rem)
            elide: Text.ElideRight
            text: frame.view.status ? frame.view.status.text : ""
            font.pixelSize: 12
            color: Theme.slot(frame.view.status ? frame.view.status.slot : "muted")
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.line
        }
    }
}
