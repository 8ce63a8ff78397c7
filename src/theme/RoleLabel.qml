import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// A label drawn in one of the theme's text roles; its colour may be overridden.
Label {
    id: label

    property TextRole role: QuillmarchTheme.bodyMedium
    // A taller line puts all its extra space under the glyphs; half of it moves above them, so a
    // one-line label stays centred in its box and a multi-line one has even gaps around it.
    readonly property real halfLeading: metrics.height * (lineHeight - 1) / 2

    font.family: role.family
    font.pixelSize: role.pixelSize
    font.weight: role.weight
    font.letterSpacing: role.letterSpacing
    lineHeightMode: Text.ProportionalHeight
    lineHeight: role.lineHeight
    topPadding: halfLeading
    bottomPadding: -halfLeading
    color: role.color

    FontMetrics {
        id: metrics

        font: label.font
    }
}
