import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// The recordings tray under the centre stage. This holds its place with one line per recording until the
// full tray (states, progress, retry, open, remove) lands.
Rectangle {
    id: tray

    required property RecorderController controller
    implicitHeight: Math.min(list.contentHeight, 200) + 32
    color: QuillmarchTheme.surface
    border.width: 1
    border.color: QuillmarchTheme.divider

    ListView {
        id: list

        anchors.fill: parent
        anchors.margins: 16
        clip: true
        // The active recording is on the centre stage, not here.
        model: tray.controller.recentRecordings
        spacing: 8

        delegate: RoleLabel {
            required property string headline
            required property string statusWord
            required property bool isActive

            visible: !isActive
            height: isActive ? 0 : implicitHeight
            width: ListView.view.width
            role: QuillmarchTheme.bodySmall
            color: QuillmarchTheme.sand
            text: headline + "  ·  " + statusWord
            elide: Text.ElideRight
        }
    }
}
