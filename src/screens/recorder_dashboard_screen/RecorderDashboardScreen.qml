import QtQuick
import QtQuick.Layouts
import Quillmarch.Recorder

// The one working screen. It draws the controller's state, calls its commands and turns its notice and
// error messages into toasts. What the user may do, and the capture mode of the next recording, are the
// controller's.
Item {
    id: screen

    required property RecorderController controller
    // The application's state; follows the window system (set apart so the screen can be driven by hand).
    property int applicationState: Application.state
    property string lastNotice: ""
    property string lastError: ""
    property string lastWarning: ""

    // Asked for when the window is to close while a recording runs; see interceptClose().
    signal quitRequested()

    // How many recordings the tray lists: the recent ones without the active one.
    readonly property int trayCount: controller.recentRecordings.count - (controller.hasActiveRecording ? 1 : 0)

    function showToast(message, tone) {
        if (!visible)
            return
        toast.show(message, tone)
    }

    // Each new notice, error or warning text becomes a toast once; the same text again only after it was
    // cleared.
    function followMessages() {
        const notice = controller.noticeMessage
        if (notice.length === 0) {
            lastNotice = ""
        } else if (notice !== lastNotice) {
            lastNotice = notice
            showToast(notice, Tones.Info)
        }
        const error = controller.errorMessage
        if (error.length === 0) {
            lastError = ""
        } else if (error !== lastError) {
            lastError = error
            showToast(error, Tones.Error)
        }
        const warning = controller.warningMessage
        if (warning.length === 0) {
            lastWarning = ""
        } else if (warning !== lastWarning) {
            lastWarning = warning
            showToast(warning, Tones.Warning)
        }
    }

    // True when closing must wait for the user: a recording is capturing, paused or interrupted. The
    // question is then on screen; "Stop and Quit" stops the recording and asks for quitRequested().
    function interceptClose() {
        if (!controller.hasActiveRecording)
            return false
        const status = controller.activeRecording.status
        if (status !== RecordingStatus.Recording && status !== RecordingStatus.Paused
                && status !== RecordingStatus.Interrupted)
            return false
        if (!closeQuestion.visible)
            closeQuestion.open()
        return true
    }

    onApplicationStateChanged: {
        if (applicationState === Qt.ApplicationActive && controller.captureMode === CaptureMode.MicPlusAppAudio)
            controller.refreshAppAudioSources()
    }

    // Messages set before the screen was shown (a failed start-up) are shown at once.
    Component.onCompleted: followMessages()

    // Only a change of the messages is looked at: level readings and the clock's tick come ten times a
    // second and say nothing new.
    Connections {
        target: screen.controller

        function onMessagesChanged() {
            screen.followMessages()
        }
    }

    AtmosphereBackground {
        anchors.fill: parent
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TopBar {
            objectName: "topBar"
            Layout.fillWidth: true
            controller: screen.controller
        }

        // The busy bar keeps its 2 px when hidden, so the page does not jump.
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 2

            ThemeProgressBar {
                objectName: "busyBar"
                anchors.fill: parent
                visible: screen.controller.isBusy
                indeterminate: true
                barColor: QuillmarchTheme.withOpacity(QuillmarchTheme.gold, 0.5)
                trackColor: "transparent"
            }
        }

        CenterStage {
            objectName: "centerStage"
            Layout.fillWidth: true
            Layout.fillHeight: true
            controller: screen.controller
        }

        Loader {
            id: trayLoader

            objectName: "trayLoader"
            Layout.fillWidth: true
            active: screen.trayCount > 0
            visible: active
            // Made from its file with its controller set as it is created (a component bound to this file
            // cannot be made by a Loader in Qt 6.4).
            Component.onCompleted: setSource("BottomTray.qml",
                                             { "objectName": "bottomTray", "controller": screen.controller })
        }
    }

    // Above the tray, so a toast never hides a row or its buttons.
    Toast {
        id: toast

        objectName: "toast"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        anchors.bottomMargin: 24 + (trayLoader.visible ? trayLoader.height : 0)
    }

    ConfirmDialog {
        id: closeQuestion

        objectName: "closeQuestion"
        title: "Stop recording and quit?"
        body: "The recording is stopped and kept on this computer."
        cancelText: "Keep Recording"
        confirmText: "Stop and Quit"
        onConfirmed: {
            quitWhenIdle.armed = true
            quitWhenIdle.check()
        }
    }

    // Stops the recording as soon as the controller lets it (another command may hold it busy), then quits
    // once the stop has run its course. The stop is asked for once: a stop that fails still quits, and the
    // recording is then kept as after a crash.
    QtObject {
        id: quitWhenIdle

        property bool armed: false
        property bool stopAsked: false

        function check() {
            if (!armed || screen.controller.isBusy)
                return
            if (!stopAsked && screen.controller.canStop) {
                stopAsked = true
                screen.controller.stopRecording()
                return
            }
            armed = false
            screen.quitRequested()
        }
    }

    Connections {
        target: screen.controller
        enabled: quitWhenIdle.armed

        function onBusyChanged() {
            quitWhenIdle.check()
        }
    }
}
