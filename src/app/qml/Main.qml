import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// The application shell: one dark window whose home view follows start-up.
ApplicationWindow {
    id: window

    required property QuillmarchRecorderApp app

    title: "Quillmarch Recorder"
    width: 1100
    height: 760
    // Below this the top bar's parts would overlap; the centre stage scrolls instead of shrinking.
    minimumWidth: 760
    minimumHeight: 480
    visible: true
    color: QuillmarchTheme.screenBackground
    font.family: QuillmarchTheme.fontFamily
    palette.window: QuillmarchTheme.screenBackground
    palette.windowText: QuillmarchTheme.parchment
    palette.text: QuillmarchTheme.parchment
    palette.base: QuillmarchTheme.surface
    palette.button: QuillmarchTheme.gold
    palette.buttonText: QuillmarchTheme.inkOnGold
    palette.highlight: QuillmarchTheme.gold
    palette.highlightedText: QuillmarchTheme.inkOnGold
    palette.placeholderText: QuillmarchTheme.stone
    palette.toolTipBase: QuillmarchTheme.dialogBackground
    palette.toolTipText: QuillmarchTheme.parchment
    palette.light: QuillmarchTheme.dialogBackground
    palette.mid: QuillmarchTheme.transportFill
    palette.dark: QuillmarchTheme.stone

    // Closing while a recording runs asks first; the dashboard quits once the user has chosen.
    onClosing: (close) => {
        const screen = home.item
        if (screen && screen.interceptClose && screen.interceptClose())
            close.accepted = false
    }

    Loader {
        id: home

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
            onQuitRequested: Qt.quit()
        }
    }
}
