import QtQuick
import QtQuick.Layouts
import Quillmarch.Recorder

// Shown in place of the app drop-down while no application can be listed. On macOS and Windows that means
// the Screen Recording permission has not taken effect; on Linux, which has no such permission, it means
// that no application is playing audio right now, unless the host says that nothing can be recorded at all
// (no sound server): then its reason stands in the title and the steps, which would not help, give way.
Rectangle {
    id: prompt

    required property RecorderController controller
    property string platform: controller.platform
    readonly property bool linux: platform === "linux"
    readonly property string unavailableReason: linux ? controller.appAudioUnavailableReason : ""

    implicitWidth: 340
    implicitHeight: content.implicitHeight + 40
    radius: 20
    color: QuillmarchTheme.withOpacity(QuillmarchTheme.dialogBackground, 0.8)
    border.width: 1
    border.color: QuillmarchTheme.divider

    ColumnLayout {
        id: content

        anchors.fill: parent
        anchors.margins: 20
        spacing: 14

        MaterialIcon {
            Layout.alignment: Qt.AlignHCenter
            code: Icons.screenShare
            size: 28
            color: QuillmarchTheme.brightGold
        }

        RoleLabel {
            objectName: "permissionTitle"
            Layout.fillWidth: true
            role: QuillmarchTheme.titleSmall
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: prompt.unavailableReason !== "" ? prompt.unavailableReason
                  : prompt.linux ? "No application is playing audio" : "Screen Recording access needed"
        }

        PermissionStep {
            Layout.fillWidth: true
            objectName: "permissionStep1"
            visible: prompt.unavailableReason === ""
            number: "1"
            instruction: prompt.linux ? "Start the app whose audio you want to record"
                                      : "Open System Settings and enable Quillmarch Recorder"
        }

        PermissionStep {
            Layout.fillWidth: true
            objectName: "permissionStep2"
            visible: prompt.unavailableReason === ""
            number: "2"
            instruction: prompt.linux ? "Then refresh the list here"
                                      : "Restart the app for the permission to take effect"
        }

        // Equal halves; a label too long for its half wraps (never cut short) and both grow to its height.
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 10
            visible: !prompt.linux

            ThemeButton {
                objectName: "systemSettingsButton"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                look: ThemeButton.Outlined
                iconCode: Icons.settings
                text: "System Settings"
                onClicked: prompt.controller.openScreenRecordingSettings()
            }

            ThemeButton {
                objectName: "restartAppButton"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                iconCode: Icons.refresh
                text: "Restart App"
                onClicked: prompt.controller.restartApp()
            }
        }

        ThemeButton {
            objectName: "refreshSourcesButton"
            Layout.fillWidth: true
            Layout.topMargin: 4
            visible: prompt.linux
            iconCode: Icons.refresh
            text: "Refresh"
            onClicked: prompt.controller.refreshAppAudioSources()
        }
    }
}
