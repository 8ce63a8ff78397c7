import QtQuick

// The look of the theme's input and drop-down fields; the outline's colour depends on the field's state
// and comes from QuillmarchTheme.inputBorderColor.
QtObject {
    property color fill: "transparent"
    property int padding: 18
    property int radius: 20
    property real borderWidth: 1
    property color hintColor: "#8F8A7E"
}
