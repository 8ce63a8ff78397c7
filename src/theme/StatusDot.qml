import QtQuick
import Quillmarch.Recorder

// A filled circle in a tone's foreground colour.
Rectangle {
    property int tone: Tones.Neutral

    implicitWidth: 8
    implicitHeight: 8
    radius: 4
    color: Tones.colors(tone).foreground
}
