import QtQuick
import QtQuick.Controls
import Quillmarch.Recorder

// The working screen, bound to the controller: the signed-in state, the selected campaign and the active
// recording. The full dashboard replaces this view.
Rectangle {
    id: screen

    required property RecorderController controller

    color: "#050505"

    Column {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 18

        Row {
            id: topBar

            width: parent.width
            height: 48
            spacing: 16

            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: "Quillmarch"
                color: "#E7C46A"
                font.pixelSize: 22
                font.bold: true
            }

            Item {
                width: topBar.width - 200 - signInButton.width - accountLabel.width
                height: 1
            }

            Button {
                id: signInButton

                anchors.verticalCenter: parent.verticalCenter
                visible: !screen.controller.isSignedIn
                width: visible ? implicitWidth : 0
                enabled: !screen.controller.isBusy
                text: "Sign In"
                onClicked: screen.controller.beginBrowserSignIn()
            }

            Label {
                id: accountLabel

                anchors.verticalCenter: parent.verticalCenter
                visible: screen.controller.isSignedIn
                width: visible ? implicitWidth : 0
                text: screen.controller.signedInEmail
                color: "#8F8A7E"
                font.pixelSize: 13
            }
        }

        ProgressBar {
            width: parent.width
            height: 2
            indeterminate: true
            visible: screen.controller.isBusy
        }

        Label {
            objectName: "campaignText"
            text: {
                const campaign = screen.controller.selectedCampaign
                return campaign ? "Campaign: " + campaign.name : "No campaign selected"
            }
            color: "#F5F0E6"
            font.pixelSize: 16
        }

        Label {
            objectName: "recordingText"
            text: {
                const recording = screen.controller.activeRecording
                if (!recording)
                    return "No active recording"
                const seconds = Math.floor(screen.controller.activeRecordingDurationMs / 1000)
                return "Recording " + recording.status + " · " + seconds + " s"
            }
            color: "#D1C7B6"
            font.pixelSize: 15
        }

        Label {
            width: parent.width
            visible: text.length > 0
            text: screen.controller.noticeMessage
            color: "#F5F0E6"
            wrapMode: Text.Wrap
        }

        Label {
            width: parent.width
            visible: text.length > 0
            text: screen.controller.errorMessage
            color: "#F4D5D9"
            wrapMode: Text.Wrap
        }
    }
}
