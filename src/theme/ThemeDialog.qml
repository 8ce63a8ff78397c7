import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quillmarch.Recorder

// The theme's modal dialog: centred on the window, which it dims, on a rounded, outlined card. Escape and
// a click outside close it.
Dialog {
    parent: T.Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: Math.round((parent.height - height) / 2)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 24
    topPadding: 8

    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.55)
    }

    background: Rectangle {
        color: QuillmarchTheme.dialogBackground
        radius: 20
        border.width: 1
        border.color: QuillmarchTheme.divider
    }
}
