import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// One choice of the gear menu, 48 px high: an icon and a label.
MenuItem {
    id: entry

    property int iconCode: 0
    // Keeps the icon's room without an icon, so that the labels of a list with one marked entry line up.
    property bool keepIconSpace: false

    implicitHeight: 48
    leftPadding: 14
    rightPadding: 14
    font.family: QuillmarchTheme.fontFamily
    // In Qt 6.4 the item's text alone does not reach assistive tools: the menu read as nameless items.
    Accessible.name: text

    contentItem: Row {
        spacing: 12

        MaterialIcon {
            visible: entry.iconCode > 0 || entry.keepIconSpace
            opacity: entry.iconCode > 0 ? 1 : 0
            width: 20
            anchors.verticalCenter: parent.verticalCenter
            code: entry.iconCode
            size: 20
        }

        // A long device name ends in an ellipsis rather than running past the menu's edge.
        RoleLabel {
            // The icon's 20 px and the row's spacing, when the icon has its room.
            width: entry.availableWidth - (entry.iconCode > 0 || entry.keepIconSpace ? 32 : 0)
            elide: Text.ElideRight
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
