import QtQuick
import Quillmarch.Recorder

// The round buttons under the clock: "Record" without an active recording, "Pause" and "Done" while
// recording, "Resume" and "Done" otherwise.
Row {
    id: transport

    required property RecorderController controller
    required property var stage

    spacing: 36

    RecordButton {
        objectName: "recordButton"
        visible: !transport.stage.hasActive
        label: "Record"
        iconCode: Icons.recordDot
        fillColor: QuillmarchTheme.recordRed
        diameter: 88
        enabled: transport.stage.canRecord
        onClicked: transport.stage.startRecording()
    }

    RecordButton {
        objectName: "pauseButton"
        visible: transport.stage.capturing
        label: "Pause"
        iconCode: Icons.pause
        fillColor: QuillmarchTheme.transportFill
        borderColor: QuillmarchTheme.outline
        iconColor: QuillmarchTheme.parchment
        diameter: 68
        enabled: !transport.controller.isBusy
        onClicked: transport.controller.pauseRecording()
    }

    RecordButton {
        objectName: "resumeButton"
        visible: transport.stage.hasActive && !transport.stage.capturing
        label: "Resume"
        iconCode: Icons.play
        fillColor: QuillmarchTheme.gold
        iconColor: QuillmarchTheme.inkOnGold
        diameter: 68
        enabled: transport.stage.paused && !transport.controller.isBusy
        onClicked: transport.controller.resumeRecording()
    }

    RecordButton {
        objectName: "doneButton"
        visible: transport.stage.hasActive
        label: "Done"
        iconCode: Icons.stop
        fillColor: QuillmarchTheme.transportFill
        borderColor: QuillmarchTheme.outline
        iconColor: QuillmarchTheme.parchment
        diameter: 68
        enabled: !transport.controller.isBusy && transport.stage.status !== "UPLOAD_QUEUED"
        onClicked: transport.controller.stopRecording()
    }
}
