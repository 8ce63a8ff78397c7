import QtQuick

// One text role of the theme: what a Label needs to draw it. QFont carries neither colour nor line height,
// so a role is its own object; RoleLabel applies one.
QtObject {
    property string family: "Signika"
    property int pixelSize: 14
    property int weight: Font.Normal
    // Line height as a multiple of the font size; 1 is the font's own.
    property real lineHeight: 1
    property real letterSpacing: 0
    property color color: "#F5F0E6"
}
