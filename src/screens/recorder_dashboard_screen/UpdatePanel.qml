import QtQuick
import QtQuick.Layouts
import Quillmarch.Recorder

// The shared box of the updates dialog's panels and cards: a faint fill and outline, rounded; its
// children stack top to bottom.
Rectangle {
    id: panel

    default property alias content: column.data
    property alias spacing: column.spacing

    implicitWidth: column.implicitWidth + 32
    implicitHeight: column.implicitHeight + 28
    radius: 16
    color: QuillmarchTheme.withOpacity(QuillmarchTheme.transportFill, 0.72)
    border.width: 1
    border.color: QuillmarchTheme.divider

    ColumnLayout {
        id: column

        x: 16
        y: 14
        width: panel.width - 32
        spacing: 10
    }
}
