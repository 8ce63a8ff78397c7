import QtQuick
import Quillmarch.Recorder

// Shown instead of the dashboard when start-up threw; it offers no controls.
Rectangle {
    id: screen

    required property string errorText

    color: QuillmarchTheme.screenBackground

    Rectangle {
        id: card

        anchors.centerIn: parent
        width: Math.min(440, screen.width - 48)
        height: content.implicitHeight + 64
        radius: QuillmarchTheme.cardRadius
        color: QuillmarchTheme.surface
        border.color: QuillmarchTheme.divider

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
                border.color: QuillmarchTheme.wine
                border.width: 3

                RoleLabel {
                    anchors.centerIn: parent
                    role: QuillmarchTheme.headlineMedium
                    text: "!"
                    color: QuillmarchTheme.wine
                    Accessible.ignored: true
                }
            }

            RoleLabel {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                role: QuillmarchTheme.headlineSmall
                text: "Recorder failed to start"
                wrapMode: Text.WordWrap
            }

            RoleLabel {
                objectName: "startupErrorText"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                role: QuillmarchTheme.bodyMedium
                text: screen.errorText
                wrapMode: Text.Wrap
            }
        }
    }
}
