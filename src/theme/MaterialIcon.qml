import QtQuick
import Quillmarch.Recorder

// One glyph of the Material Icons font, by code point. Decoration only: the control that shows it names
// itself for assistive tools.
Text {
    property int code: 0
    property int size: 20

    text: code > 0 ? String.fromCodePoint(code) : ""
    font.family: QuillmarchTheme.iconFontFamily
    font.pixelSize: size
    color: QuillmarchTheme.iconColor
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
