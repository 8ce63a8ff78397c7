import QtQuick
import Quillmarch.Recorder

// One numbered instruction of the permission prompt.
Row {
    id: step

    property string number
    property string instruction

    spacing: 12

    Rectangle {
        width: 22
        height: 22
        radius: 11
        color: QuillmarchTheme.withOpacity(QuillmarchTheme.gold, 0.15)

        RoleLabel {
            anchors.centerIn: parent
            role: QuillmarchTheme.labelSmall
            text: step.number
            color: QuillmarchTheme.brightGold
            font.weight: Font.Bold
            Accessible.ignored: true
        }
    }

    RoleLabel {
        width: step.width - 22 - step.spacing
        anchors.verticalCenter: parent.verticalCenter
        role: QuillmarchTheme.bodySmall
        color: QuillmarchTheme.sand
        text: step.instruction
        wrapMode: Text.WordWrap
    }
}
