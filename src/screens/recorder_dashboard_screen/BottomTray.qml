import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// The recordings tray under the centre stage. This holds its place with one line per recording until the
// full tray (states, progress, retry, open, remove) lands.
Rectangle {
    id: tray

    required property RecorderController controller
    // The recordings to list: the recent recordings without the active one.
    required property var recordings

    implicitHeight: Math.min(list.contentHeight, 200) + 32
    color: QuillmarchTheme.surface
    border.width: 1
    border.color: QuillmarchTheme.divider

    ListView {
        id: list

        anchors.fill: parent
        anchors.margins: 16
        clip: true
        model: tray.recordings
        spacing: 8

        delegate: RoleLabel {
            required property var modelData

            width: ListView.view.width
            role: QuillmarchTheme.bodySmall
            color: QuillmarchTheme.sand
            text: (modelData.startedAt ? "Session " + DashboardFormat.formatDateTime(modelData.startedAt) : modelData.id)
                  + "  ·  " + modelData.status
            elide: Text.ElideRight
        }
    }
}
