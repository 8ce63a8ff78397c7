import QtQuick
import Quillmarch.Recorder

// A large soft radial glow, centred on (centerX, centerY) of its parent. Painted once per size change on
// a canvas, which every scene graph renderer draws (shader effects draw nothing on the software one).
Canvas {
    id: orb

    property color glowColor: QuillmarchTheme.gold
    property real strength: 0.2
    property real radius: 300
    property real centerX: 0
    property real centerY: 0

    x: centerX - radius
    y: centerY - radius
    width: radius * 2
    height: radius * 2
    enabled: false

    onGlowColorChanged: requestPaint()
    onStrengthChanged: requestPaint()
    onRadiusChanged: requestPaint()

    onPaint: {
        const context = getContext("2d")
        context.reset()
        const gradient = context.createRadialGradient(radius, radius, 0, radius, radius, radius)
        const c = Qt.color(glowColor)
        gradient.addColorStop(0, Qt.rgba(c.r, c.g, c.b, strength))
        gradient.addColorStop(0.45, Qt.rgba(c.r, c.g, c.b, strength * 0.45))
        gradient.addColorStop(1, Qt.rgba(c.r, c.g, c.b, 0))
        context.fillStyle = gradient
        context.fillRect(0, 0, width, height)
    }
}
