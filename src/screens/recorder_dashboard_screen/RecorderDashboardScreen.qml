import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillmarch.Recorder

// The working screen, bound to the controller: the signed-in state, the selected campaign and the active
// recording. The full dashboard replaces this view.
Rectangle {
    id: screen

    required property RecorderController controller

    color: "#050505"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 18

        RowLayout {
            Layout.fillWidth: true
            spacing: 16

            Label {
                text: "Quillmarch"
                color: "#E7C46A"
                font.pixelSize: 22
                font.bold: true
            }

            Item {
                Layout.fillWidth: true
            }

            Button {
                objectName: "signInButton"
                visible: !screen.controller.isSignedIn
                enabled: !screen.controller.isBusy
                text: "Sign In"
                onClicked: screen.controller.beginBrowserSignIn()
            }

            Label {
                objectName: "accountText"
                visible: screen.controller.isSignedIn
                text: screen.controller.signedInEmail
                color: "#8F8A7E"
                font.pixelSize: 13
            }
        }

        ProgressBar {
            Layout.fillWidth: true
            Layout.preferredHeight: 2
            indeterminate: true
            visible: screen.controller.isBusy
        }

        Label {
            objectName: "campaignText"
            text: screen.controller.hasSelectedCampaign ? "Campaign: " + screen.controller.selectedCampaign.name
                                                        : "No campaign selected"
            color: "#F5F0E6"
            font.pixelSize: 16
        }

        Label {
            objectName: "recordingText"
            text: {
                if (!screen.controller.hasActiveRecording)
                    return "No active recording"
                const seconds = Math.floor(screen.controller.activeRecordingDurationMs / 1000)
                return "Recording " + screen.controller.activeRecording.statusWord + " · " + seconds + " s"
            }
            color: "#D1C7B6"
            font.pixelSize: 15
        }

        Label {
            Layout.fillWidth: true
            visible: text.length > 0
            text: screen.controller.noticeMessage
            color: "#F5F0E6"
            wrapMode: Text.Wrap
        }

        Label {
            Layout.fillWidth: true
            visible: text.length > 0
            text: screen.controller.errorMessage
            color: "#F4D5D9"
            wrapMode: Text.Wrap
        }

        Item {
            Layout.fillHeight: true
        }
    }
}
