import QtQuick

// The look of the theme's progress indicators: the bar (or spinner) and the track it runs on.
QtObject {
    property color color: "#E7C46A"
    property color track: "transparent"
}
