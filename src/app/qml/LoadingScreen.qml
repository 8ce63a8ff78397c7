import QtQuick
import Quillmarch.Recorder

// Shown while the services are built and the controller starts up.
Rectangle {
    color: QuillmarchTheme.screenBackground

    ThemeBusyIndicator {
        anchors.centerIn: parent
        running: true
    }
}
