import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// The theme's linear progress indicator; indeterminate, a segment runs across the track.
ProgressBar {
    id: control

    property color barColor: QuillmarchTheme.progress.color
    property color trackColor: QuillmarchTheme.progress.track

    implicitHeight: 4
    implicitWidth: 200

    background: Rectangle {
        color: control.trackColor
    }

    contentItem: Item {
        clip: true

        Rectangle {
            visible: !control.indeterminate
            width: control.visualPosition * parent.width
            height: parent.height
            color: control.barColor
        }

        Rectangle {
            visible: control.indeterminate
            width: control.availableWidth * 0.35
            height: parent.height
            color: control.barColor

            NumberAnimation on x {
                running: control.indeterminate && control.visible
                loops: Animation.Infinite
                from: -control.availableWidth * 0.35
                to: control.availableWidth
                duration: 1400
                easing.type: Easing.InOutQuad
            }
        }
    }
}
