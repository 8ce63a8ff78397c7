import QtQuick
import Quillmarch.Recorder

// The input level as a rounded bar: gold to gold, or gold to wine above 0.78. It shows the level it is
// given as it is, clamped to 0..1, with no smoothing of its own.
Item {
    id: meter

    property real level: 0

    readonly property real clampedLevel: Math.max(0, Math.min(1, level))
    readonly property color endColor: clampedLevel > 0.78 ? QuillmarchTheme.wine : QuillmarchTheme.gold

    implicitWidth: 300
    implicitHeight: 6
    Accessible.role: Accessible.ProgressBar
    Accessible.name: "Input level"

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: QuillmarchTheme.hairline
    }

    Rectangle {
        id: fill

        objectName: "levelFill"
        width: meter.clampedLevel * meter.width
        height: meter.height
        radius: height / 2
        visible: width > 0
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: QuillmarchTheme.brightGold }
            GradientStop { position: 1; color: meter.endColor }
        }
    }
}
