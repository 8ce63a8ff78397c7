import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// One line of the gear menu, 48 px high: an icon and a label to choose, or an information line that
// cannot be chosen.
MenuItem {
    id: entry

    property int iconCode: 0
    property bool information: false

    enabled: !information
    implicitHeight: 48
    leftPadding: 14
    rightPadding: 14
    font.family: QuillmarchTheme.fontFamily

    contentItem: Row {
        spacing: 12

        MaterialIcon {
            visible: entry.iconCode > 0
            anchors.verticalCenter: parent.verticalCenter
            code: entry.iconCode
            size: 20
        }

        RoleLabel {
            anchors.verticalCenter: parent.verticalCenter
            role: entry.information ? QuillmarchTheme.bodySmall : QuillmarchTheme.labelLarge
            lineHeight: 1
            text: entry.text
        }
    }

    background: Rectangle {
        radius: 10
        color: entry.down ? QuillmarchTheme.splash
             : entry.highlighted ? QuillmarchTheme.highlight : "transparent"
    }
}
