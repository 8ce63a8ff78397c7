import QtQuick
import Quillmarch.Recorder

// One figure of the updates dialog: a small label over its value.
UpdatePanel {
    id: card

    property string label
    property string value

    width: Math.max(146, implicitWidth)
    spacing: 4

    RoleLabel {
        objectName: "statLabel"
        role: QuillmarchTheme.labelSmall
        text: card.label
    }
    RoleLabel {
        objectName: "statValue"
        role: QuillmarchTheme.titleSmall
        text: card.value
    }
}
