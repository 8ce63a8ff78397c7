import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// The theme's buttons: filled (gold), outlined and text, each with an optional icon in front of its text.
// A label never loses words: too narrow, it wraps. Space, Enter and Return press it; assistive tools can
// press it too.
Button {
    id: control

    enum Look { Filled, Outlined, Text }

    property int look: ThemeButton.Filled
    property int iconCode: 0
    // Overrides for buttons that use another colour (a destructive action, a muted text button).
    property color fillColor: QuillmarchTheme.filledButton.background
    property color foregroundColor: look === ThemeButton.Filled ? QuillmarchTheme.filledButton.foreground
                                  : look === ThemeButton.Outlined ? QuillmarchTheme.outlinedButton.foreground
                                  : QuillmarchTheme.textButton.foreground
    property int fontPixelSize: look === ThemeButton.Text ? QuillmarchTheme.textButton.fontPixelSize
                                                          : QuillmarchTheme.filledButton.fontPixelSize
    readonly property int cornerRadius: look === ThemeButton.Text ? QuillmarchTheme.textButton.radius
                                                                   : QuillmarchTheme.filledButton.radius
    readonly property color shownForeground: {
        if (enabled)
            return foregroundColor
        return look === ThemeButton.Filled ? QuillmarchTheme.filledButton.disabledForeground
                                           : QuillmarchTheme.withOpacity(foregroundColor, 0.38)
    }

    horizontalPadding: look === ThemeButton.Text ? QuillmarchTheme.textButton.horizontalPadding
                                                 : QuillmarchTheme.filledButton.horizontalPadding
    verticalPadding: look === ThemeButton.Text ? QuillmarchTheme.textButton.verticalPadding
                                               : QuillmarchTheme.filledButton.verticalPadding
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    font.family: QuillmarchTheme.fontFamily
    font.pixelSize: fontPixelSize
    font.weight: Font.Bold

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Accessible.onPressAction: if (enabled) clicked()

    contentItem: ThemeButtonContent {
        text: control.text
        font: control.font
        color: control.shownForeground
        iconCode: control.iconCode
    }

    background: Rectangle {
        implicitHeight: 40
        radius: control.cornerRadius
        color: {
            if (control.look !== ThemeButton.Filled)
                return "transparent"
            return control.enabled ? control.fillColor : QuillmarchTheme.filledButton.disabledBackground
        }
        border.width: control.look === ThemeButton.Outlined ? 1 : 0
        border.color: QuillmarchTheme.outlinedButton.outline

        // Hover and press wash in the foreground colour, as an ink ripple would leave it.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.shownForeground
            opacity: control.pressed ? 0.12 : control.hovered && control.enabled ? 0.06 : 0
        }

        FocusRing {
            visible: control.visualFocus
            baseRadius: control.cornerRadius
        }
    }
}
