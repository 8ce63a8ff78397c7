import QtQuick
import Quillmarch.Recorder

// The keyboard focus mark: a gold outline just outside the control it fills.
Rectangle {
    property real inset: -3
    property real baseRadius: 0

    anchors.fill: parent
    anchors.margins: inset
    radius: baseRadius - inset
    color: "transparent"
    border.color: QuillmarchTheme.focusColor
    border.width: 2
}
