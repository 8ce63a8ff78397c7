import QtQuick
import QtQuick.Templates as T
import Quillmarch.Recorder

// A round transport button with its caption under it. Enabled, it is filled with its colour and casts a
// soft glow of it; disabled, its fill, icon and caption fade and taps do nothing.
T.AbstractButton {
    id: control

    property int iconCode: 0
    property color fillColor: QuillmarchTheme.recordRed
    property real diameter: 68
    property color borderColor: "transparent"
    property color iconColor: QuillmarchTheme.white
    property string label: text

    readonly property real glowBlur: 20
    readonly property real glowSpread: 2

    implicitWidth: Math.max(diameter, caption.implicitWidth)
    implicitHeight: diameter + 10 + caption.implicitHeight
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    // Only the circle takes taps; the caption under it does not.
    containmentMask: QtObject {
        function contains(point: point): bool {
            const dx = point.x - control.width / 2
            const dy = point.y - control.diameter / 2
            return dx * dx + dy * dy <= control.diameter * control.diameter / 4
        }
    }

    Behavior on diameter {
        NumberAnimation { duration: QuillmarchTheme.transportAnimation }
    }

    Canvas {
        id: glow

        readonly property real reach: control.diameter / 2 + control.glowSpread + control.glowBlur * 1.5

        x: control.width / 2 - reach
        y: control.diameter / 2 - reach
        width: reach * 2
        height: reach * 2
        opacity: control.enabled ? 1 : 0
        visible: opacity > 0

        onReachChanged: requestPaint()
        Connections {
            target: control
            function onFillColorChanged() { glow.requestPaint() }
        }

        Behavior on opacity {
            NumberAnimation { duration: QuillmarchTheme.transportAnimation }
        }

        // A blurred circle of the fill colour at 0.3, grown by the spread: full strength under the
        // button, half at its edge, fading out over the blur.
        onPaint: {
            const context = getContext("2d")
            context.reset()
            const edge = control.diameter / 2 + control.glowSpread
            const sigma = control.glowBlur * 0.57735 + 0.5
            const gradient = context.createRadialGradient(reach, reach, 0, reach, reach, reach)
            const c = Qt.color(control.fillColor)
            const stops = [[-2, 0.3], [-1, 0.25], [0, 0.15], [1, 0.05], [2, 0.008]]
            for (const [step, alpha] of stops)
                gradient.addColorStop(Math.max(0, Math.min(1, (edge + step * sigma) / reach)), Qt.rgba(c.r, c.g, c.b, alpha))
            gradient.addColorStop(1, Qt.rgba(c.r, c.g, c.b, 0))
            context.fillStyle = gradient
            context.fillRect(0, 0, width, height)
        }
    }

    Rectangle {
        id: circle

        objectName: "circle"
        anchors.horizontalCenter: parent.horizontalCenter
        width: control.diameter
        height: control.diameter
        radius: control.diameter / 2
        color: control.enabled ? control.fillColor : QuillmarchTheme.withOpacity(control.fillColor, 0.3)
        border.width: control.borderColor.a > 0 ? 1 : 0
        border.color: control.borderColor

        Behavior on color {
            ColorAnimation { duration: QuillmarchTheme.transportAnimation }
        }

        // The theme's ink on press and its highlight on hover, clipped to the circle by its own radius.
        Rectangle {
            objectName: "inkWash"
            anchors.fill: parent
            radius: parent.radius
            color: control.pressed ? QuillmarchTheme.splash
                 : control.hovered && control.enabled ? QuillmarchTheme.highlight : "transparent"
        }

        MaterialIcon {
            anchors.centerIn: parent
            code: control.iconCode
            size: Math.round(control.diameter * 0.4)
            color: control.enabled ? control.iconColor : QuillmarchTheme.withOpacity(control.iconColor, 0.4)
        }

        FocusRing {
            visible: control.visualFocus
            inset: -4
            baseRadius: control.diameter / 2
        }
    }

    RoleLabel {
        id: caption

        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: circle.bottom
        anchors.topMargin: 10
        role: QuillmarchTheme.labelSmall
        text: control.label
        color: control.enabled ? QuillmarchTheme.stone : QuillmarchTheme.withOpacity(QuillmarchTheme.stone, 0.5)
        Accessible.ignored: true
    }
}
