import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quillmarch.Recorder

// The middle of the dashboard: caption, clock, transport or upload confirmation, "Paused", the capture
// controls before a recording and the level meter during one. It scrolls when the window is too short.
Flickable {
    id: stage

    required property RecorderController controller

    readonly property bool hasActive: controller.hasActiveRecording
    // The active recording's status, or Ready without one.
    readonly property int status: hasActive ? controller.activeRecording.status : RecordingStatus.Ready
    readonly property bool capturing: status === RecordingStatus.Recording
    readonly property bool paused: status === RecordingStatus.Paused || status === RecordingStatus.Interrupted
    readonly property bool finished: status === RecordingStatus.Stopped
    readonly property bool hasCampaign: controller.hasSelectedCampaign
    readonly property string campaignName: hasCampaign ? controller.selectedCampaign.name : ""

    contentWidth: width
    contentHeight: Math.max(height, column.implicitHeight + 48)
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {
        policy: stage.contentHeight > stage.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
    }

    ColumnLayout {
        id: column

        width: Math.min(stage.width - 48, 560)
        x: (stage.width - width) / 2
        y: Math.max(24, (stage.height - implicitHeight) / 2)
        spacing: 18

        SignInLinkPanel {
            objectName: "signInLinkPanel"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: column.width
            visible: link.length > 0
            link: stage.controller.isSignedIn ? "" : stage.controller.signInLink
        }

        RoleLabel {
            objectName: "stageCaption"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: column.width
            visible: stage.hasCampaign
            role: QuillmarchTheme.labelMedium
            font.letterSpacing: 1.2
            elide: Text.ElideRight
            text: {
                if (!stage.hasCampaign)
                    return ""
                if (stage.finished)
                    return "Session complete"
                if (stage.capturing || stage.paused)
                    return "Recording to " + stage.campaignName
                return stage.campaignName
            }
            color: stage.finished ? QuillmarchTheme.mint
                 : stage.capturing || stage.paused ? QuillmarchTheme.brightGold : QuillmarchTheme.stone
        }

        TabularClock {
            objectName: "stageClock"
            Layout.alignment: Qt.AlignHCenter
            text: stage.hasActive ? DashboardFormat.formatDuration(stage.controller.activeRecordingDurationMs)
                                  : "00:00:00"
            pixelSize: stage.hasActive ? 56 : 44
            color: stage.finished ? QuillmarchTheme.mint
                 : stage.capturing ? QuillmarchTheme.parchment
                 : stage.paused ? QuillmarchTheme.brightGold : QuillmarchTheme.stone
            Accessible.name: "Recording time " + text
        }

        UploadConfirmation {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            visible: stage.finished
            controller: stage.controller
        }

        TransportControls {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            visible: !stage.finished
            controller: stage.controller
        }

        RoleLabel {
            objectName: "pausedLabel"
            Layout.alignment: Qt.AlignHCenter
            visible: stage.paused
            role: QuillmarchTheme.labelLarge
            color: QuillmarchTheme.brightGold
            text: "Paused"
        }

        ModeSelector {
            objectName: "modeSelector"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            visible: !stage.hasActive
            mode: stage.controller.captureMode
            onModeRequested: (mode) => stage.controller.selectCaptureMode(mode)
        }

        // The drop-down once applications are listed, the prompt before. Each is made from its file with
        // its controller set as it is created (a component bound to this file cannot be made by a Loader in
        // Qt 6.4).
        Loader {
            id: appAudioPlace

            readonly property bool listed: stage.controller.appAudioSources.length > 0

            function load() {
                setSource(listed ? "AppAudioDropdown.qml" : "PermissionPrompt.qml",
                          { "objectName": listed ? "appAudioDropdown" : "permissionPrompt",
                            "controller": stage.controller })
            }

            Layout.alignment: Qt.AlignHCenter
            active: !stage.hasActive && stage.controller.captureMode === CaptureMode.MicPlusAppAudio
            visible: active
            onListedChanged: load()
            Component.onCompleted: load()
        }

        LevelMeter {
            objectName: "levelMeter"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            Layout.preferredWidth: 300
            visible: stage.capturing || stage.paused
            level: stage.controller.inputLevel
        }
    }
}
