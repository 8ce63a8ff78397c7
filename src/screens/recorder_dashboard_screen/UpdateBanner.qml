import QtQuick
import Quillmarch.Recorder

// A message of the updates dialog in a tone's colours, across the full width.
Rectangle {
    id: banner

    property int tone: Tones.Info
    property string message
    readonly property toneColors colors: Tones.colors(tone)

    implicitHeight: text.implicitHeight + 24
    radius: 14
    color: colors.background
    border.width: 1
    border.color: colors.border

    RoleLabel {
        id: text

        objectName: "bannerText"
        x: 14
        y: 12
        width: banner.width - 28
        role: QuillmarchTheme.bodySmall
        color: banner.colors.foreground
        wrapMode: Text.WordWrap
        text: banner.message
    }
}
