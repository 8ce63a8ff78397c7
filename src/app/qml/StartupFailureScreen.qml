import QtQuick
import QtQuick.Controls

// Shown instead of the dashboard when start-up threw; it offers no controls.
Rectangle {
    id: screen

    required property string errorText

    color: "#050505"

    Rectangle {
        id: card

        anchors.centerIn: parent
        width: Math.min(440, screen.width - 48)
        height: content.implicitHeight + 64
        radius: 30
        color: "#0F101C"
        border.color: Qt.rgba(1, 1, 1, 0.08)

        Column {
            id: content

            anchors.centerIn: parent
            width: card.width - 64
            spacing: 14

            // The error-outline mark: a ring with an exclamation mark.
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 40
                height: 40
                radius: 20
                color: "transparent"
                border.color: "#8B4A52"
                border.width: 3

                Label {
                    anchors.centerIn: parent
                    text: "!"
                    color: "#8B4A52"
                    font.pixelSize: 24
                    font.bold: true
                }
            }

            Label {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Recorder failed to start"
                color: "#F5F0E6"
                font.pointSize: 20
                font.bold: true
                wrapMode: Text.WordWrap
            }

            Label {
                objectName: "startupErrorText"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: screen.errorText
                color: "#D1C7B6"
                font.pixelSize: 15
                wrapMode: Text.Wrap
            }
        }
    }
}
