import QtQuick
import Quillmarch.Recorder

// The round buttons under the clock: "Record" without an active recording, "Pause" and "Done" while
// recording, "Resume" and "Done" otherwise.
Row {
    id: transport

    required property RecorderController controller

    readonly property bool hasActive: controller.hasActiveRecording
    readonly property bool capturing: hasActive && controller.activeRecording.status === RecordingStatus.Recording

    spacing: 36

    RecordButton {
        objectName: "recordButton"
        visible: !transport.hasActive
        label: "Record"
        iconCode: Icons.recordDot
        fillColor: QuillmarchTheme.recordRed
        diameter: 88
        enabled: transport.controller.canRecord
        onClicked: transport.controller.startRecording(transport.controller.captureMode)
    }

    RecordButton {
        objectName: "pauseButton"
        visible: transport.capturing
        label: "Pause"
        iconCode: Icons.pause
        fillColor: QuillmarchTheme.transportFill
        borderColor: QuillmarchTheme.outline
        iconColor: QuillmarchTheme.parchment
        diameter: 68
        enabled: transport.controller.canPause
        onClicked: transport.controller.pauseRecording()
    }

    RecordButton {
        objectName: "resumeButton"
        visible: transport.hasActive && !transport.capturing
        label: "Resume"
        iconCode: Icons.play
        fillColor: QuillmarchTheme.gold
        iconColor: QuillmarchTheme.inkOnGold
        diameter: 68
        enabled: transport.controller.canResume
        onClicked: transport.controller.resumeRecording()
    }

    RecordButton {
        objectName: "doneButton"
        visible: transport.hasActive
        label: "Done"
        iconCode: Icons.stop
        fillColor: QuillmarchTheme.transportFill
        borderColor: QuillmarchTheme.outline
        iconColor: QuillmarchTheme.parchment
        diameter: 68
        enabled: transport.controller.canStop
        onClicked: transport.controller.stopRecording()
    }
}
