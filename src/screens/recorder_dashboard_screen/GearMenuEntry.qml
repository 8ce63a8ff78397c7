import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// One choice of the gear menu, 48 px high: an icon and a label.
MenuItem {
    id: entry

    property int iconCode: 0

    implicitHeight: 48
    leftPadding: 14
    rightPadding: 14
    font.family: QuillmarchTheme.fontFamily
    // In Qt 6.4 the item's text alone does not reach assistive tools: the menu read as nameless items.
    Accessible.name: text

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
            role: QuillmarchTheme.labelLarge
            text: entry.text
        }
    }

    background: Rectangle {
        radius: 10
        color: entry.down ? QuillmarchTheme.splash
             : entry.highlighted ? QuillmarchTheme.highlight : "transparent"
    }
}
