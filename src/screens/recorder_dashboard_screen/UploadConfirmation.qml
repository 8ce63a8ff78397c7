import QtQuick
import Quillmarch.Recorder

// After "Done": upload the recording as a chapter, or discard it once the user confirms.
Column {
    id: confirmation

    required property RecorderController controller

    spacing: 10

    ThemeButton {
        objectName: "uploadButton"
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Upload Chapter"
        iconCode: Icons.cloudUpload
        fontPixelSize: 16
        enabled: confirmation.controller.canUpload
        onClicked: confirmation.controller.uploadStoppedRecording()
    }

    ThemeButton {
        objectName: "discardButton"
        anchors.horizontalCenter: parent.horizontalCenter
        look: ThemeButton.Text
        text: "Discard"
        foregroundColor: QuillmarchTheme.stone
        enabled: confirmation.controller.canDiscard
        onClicked: discardDialog.open()
    }

    ConfirmDialog {
        id: discardDialog

        objectName: "discardDialog"
        title: "Discard recording?"
        body: "This will permanently delete the recording from this device."
        confirmText: "Discard"
        confirmColor: QuillmarchTheme.wine
        confirmTextColor: QuillmarchTheme.parchment
        onConfirmed: confirmation.controller.discardStoppedRecording()
    }
}
