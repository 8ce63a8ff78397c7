import QtQuick
import QtQuick.Controls

// Shown while the services are built and the controller starts up.
Rectangle {
    color: "#050505"

    BusyIndicator {
        anchors.centerIn: parent
        running: true
    }
}
