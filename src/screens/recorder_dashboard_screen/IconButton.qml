import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// A round icon-only button; its text is its accessible name and tooltip.
ToolButton {
    id: control

    property int iconCode: 0
    property int iconSize: 22
    property color iconColor: QuillmarchTheme.iconColor

    display: AbstractButton.IconOnly
    implicitWidth: 40
    implicitHeight: 40
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.name: text
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    ToolTip.visible: hovered && text.length > 0
    ToolTip.text: text
    ToolTip.delay: 600

    contentItem: MaterialIcon {
        code: control.iconCode
        size: control.iconSize
        color: control.enabled ? control.iconColor : QuillmarchTheme.withOpacity(control.iconColor, 0.4)
    }

    background: Rectangle {
        radius: width / 2
        color: control.pressed ? QuillmarchTheme.splash : control.hovered ? QuillmarchTheme.highlight : "transparent"

        FocusRing {
            visible: control.visualFocus
            baseRadius: width / 2
        }
    }
}
