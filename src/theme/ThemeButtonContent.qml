import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// What a theme button shows: an optional icon in front of its text, centred. Where the button is
// narrower than both, the text wraps onto more lines instead of losing words; the button grows taller.
// Its baseline is the first line's, so buttons of different sizes can stand on one baseline.
Item {
    id: box

    property string text
    property font font
    property color color
    property int iconCode: 0

    readonly property real iconSpace: iconCode > 0 ? icon.implicitWidth + 8 : 0
    readonly property real textWidth: Math.max(0, Math.min(label.implicitWidth, width - iconSpace))

    implicitWidth: iconSpace + label.implicitWidth
    implicitHeight: Math.max(label.implicitHeight, icon.implicitHeight)
    baselineOffset: label.y + label.baselineOffset

    MaterialIcon {
        id: icon

        visible: box.iconCode > 0
        x: (box.width - box.iconSpace - box.textWidth) / 2
        anchors.verticalCenter: parent.verticalCenter
        code: box.iconCode
        size: box.font.pixelSize + 3
        color: box.color
    }

    Label {
        id: label

        x: (box.width - box.iconSpace - box.textWidth) / 2 + box.iconSpace
        width: box.textWidth
        anchors.verticalCenter: parent.verticalCenter
        text: box.text
        font: box.font
        color: box.color
        wrapMode: Text.WordWrap
        horizontalAlignment: lineCount > 1 ? Text.AlignHCenter : Text.AlignLeft
    }
}
