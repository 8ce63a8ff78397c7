import QtQuick
import QtQuick.Controls
import Quillmarch.Recorder

// The application shell: one dark window whose home view follows start-up.
ApplicationWindow {
    id: window

    required property QuillmarchRecorderApp app

    title: "Quillmarch Recorder"
    width: 1100
    height: 760
    minimumWidth: 720
    minimumHeight: 520
    visible: true
    color: "#050505"
    font.family: "Signika"
    palette.window: "#050505"
    palette.windowText: "#F5F0E6"
    palette.text: "#F5F0E6"
    palette.base: "#0F101C"
    palette.button: "#D0B06A"
    palette.buttonText: "#1F1A12"
    palette.highlight: "#D0B06A"
    palette.highlightedText: "#1F1A12"
    palette.placeholderText: "#8F8A7E"

    Loader {
        anchors.fill: parent
        sourceComponent: {
            switch (window.app.home) {
            case QuillmarchRecorderApp.Dashboard:
                return dashboardView
            case QuillmarchRecorderApp.StartupFailure:
                return failureView
            default:
                return loadingView
            }
        }
    }

    Component {
        id: loadingView
        LoadingScreen {}
    }

    Component {
        id: failureView
        StartupFailureScreen {
            errorText: window.app.bootstrapError
        }
    }

    Component {
        id: dashboardView
        RecorderDashboardScreen {
            controller: window.app.controller
        }
    }
}
