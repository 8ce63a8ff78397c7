import QtQuick
import Quillmarch.Recorder

// A fully rounded label in a tone's colours.
Rectangle {
    id: pill

    property int tone: Tones.Neutral
    property string label
    readonly property toneColors colors: Tones.colors(tone)

    implicitWidth: text.implicitWidth + 20
    implicitHeight: text.implicitHeight + 12
    radius: height / 2
    color: colors.background
    border.width: 1
    border.color: colors.border

    RoleLabel {
        id: text

        anchors.centerIn: parent
        role: QuillmarchTheme.labelSmall
        color: pill.colors.foreground
        text: pill.label
    }
}
