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

    // Each home view is made from its file with what it needs set as it is created (a component bound to
    // this file cannot be made by a Loader in Qt 6.4).
    Loader {
        id: home

        readonly property int shown: window.app.home

        function load() {
            switch (shown) {
            case QuillmarchRecorderApp.Dashboard:
                setSource("../../screens/recorder_dashboard_screen/RecorderDashboardScreen.qml",
                          { "controller": window.app.controller })
                break
            case QuillmarchRecorderApp.StartupFailure:
                setSource("StartupFailureScreen.qml", { "errorText": window.app.bootstrapError })
                break
            default:
                setSource("LoadingScreen.qml")
            }
        }

        anchors.fill: parent
        onShownChanged: load()
        Component.onCompleted: load()
    }

    Connections {
        target: home.item as RecorderDashboardScreen

        function onQuitRequested() {
            Qt.quit()
        }
    }
}
