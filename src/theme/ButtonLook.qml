import QtQuick

// The look of one kind of theme button. A typed object, so that every reader of the theme is checked
// against these names; the theme holds one for each of the filled, outlined and text buttons.
QtObject {
    property color background: "transparent"
    property color foreground: "#F5F0E6"
    property color disabledBackground: "transparent"
    property color disabledForeground: "#F5F0E6"
    property color outline: "transparent"
    property int horizontalPadding: 20
    property int verticalPadding: 16
    property int fontPixelSize: 15
    property int radius: 18
}
