import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// The theme's spinner: a three-quarter ring in the progress colour that turns while running. Drawn once
// on a canvas and turned as a whole, so each frame only rotates a finished picture.
BusyIndicator {
    id: control

    property color color: QuillmarchTheme.progress.color
    property real lineWidth: Math.max(2, Math.round(Math.min(width, height) / 9))

    implicitWidth: 40
    implicitHeight: 40
    padding: 0

    contentItem: Item {
        implicitWidth: 40
        implicitHeight: 40
        opacity: control.running ? 1 : 0

        Canvas {
            readonly property color strokeColor: control.color
            readonly property real strokeWidth: control.lineWidth

            anchors.centerIn: parent
            width: Math.min(parent.width, parent.height)
            height: width

            onWidthChanged: requestPaint()
            onStrokeColorChanged: requestPaint()
            onStrokeWidthChanged: requestPaint()

            onPaint: {
                const context = getContext("2d")
                context.reset()
                const half = width / 2
                context.lineWidth = strokeWidth
                context.lineCap = "round"
                context.strokeStyle = strokeColor
                context.beginPath()
                context.arc(half, half, half - strokeWidth / 2, 0, Math.PI * 1.5)
                context.stroke()
            }

            RotationAnimator on rotation {
                running: control.running && control.visible
                loops: Animation.Infinite
                from: 0
                to: 360
                duration: 900
            }
        }
    }
}
