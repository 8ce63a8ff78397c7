import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// A label drawn in one of the theme's text roles; its colour may be overridden.
Label {
    property TextRole role: QuillmarchTheme.bodyMedium

    font.family: role.family
    font.pixelSize: role.pixelSize
    font.weight: role.weight
    font.letterSpacing: role.letterSpacing
    lineHeightMode: Text.ProportionalHeight
    lineHeight: role.lineHeight
    color: role.color
}
