pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// The recordings tray under the centre stage: one row per recording with its state, retry, open and
// remove. It draws the controller's recordings model, which changes rows in place, so a change of status
// redraws one row and the list keeps its scroll position.
Rectangle {
    id: tray

    required property RecorderController controller
    property int maximumHeight: 180

    // Asks before removing a recording's local audio; only the confirm button removes it.
    function confirmDelete(recording) {
        const copy = RecordingDeleteTexts.forRecording(recording)
        removeQuestion.recordingId = recording.id
        removeQuestion.title = copy.title
        removeQuestion.body = copy.message
        removeQuestion.confirmText = copy.confirmLabel
        removeQuestion.open()
    }

    implicitHeight: Math.min(list.contentHeight, maximumHeight) + 1
    color: QuillmarchTheme.withOpacity(QuillmarchTheme.surface, 0.92)

    // The hairline along the top edge.
    Rectangle {
        width: parent.width
        height: 1
        color: QuillmarchTheme.hairline
    }

    ListView {
        id: list

        objectName: "trayList"
        anchors.fill: parent
        anchors.topMargin: 1
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: tray.controller.recentRecordings
        ScrollBar.vertical: ScrollBar {
            policy: list.contentHeight > list.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        delegate: Item {
            id: row

            required property int index
            required property string recordingId
            required property string headline
            required property string chapterId
            required property bool isActive
            required property var bytesSent
            required property var bytesTotal
            // The status as the row shows it, and what it offers: the recordings model's word on it.
            required property string statusLabel
            required property int tone
            required property bool canRetry
            required property bool canOpen
            readonly property bool sending: bytesTotal > 0
            // What the row's dialog texts read of its recording.
            readonly property var recording: ({ id: recordingId, chapterId: chapterId.length > 0 ? chapterId : null })

            // The active recording is on the centre stage, not here.
            visible: !isActive
            height: isActive ? 0 : implicitHeight

            objectName: "trayRow_" + recording.id
            width: ListView.view.width
            implicitHeight: 56

            // One-pixel separator between rows. The first row shown may not be the model's first (the
            // active recording's row above it is hidden with no height), so it is the row's place that
            // counts: the tray's own hairline already runs along the top.
            Rectangle {
                objectName: "rowSeparator"
                visible: row.y > 0
                width: parent.width
                height: 1
                color: QuillmarchTheme.hairline
            }

            StatusDot {
                objectName: "statusDot"
                x: 24
                anchors.verticalCenter: parent.verticalCenter
                tone: row.tone
            }

            Column {
                anchors.left: parent.left
                anchors.leftMargin: 44
                anchors.right: actions.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2

                RoleLabel {
                    objectName: "headline"
                    width: parent.width
                    role: QuillmarchTheme.bodySmall
                    color: QuillmarchTheme.parchment
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    text: row.headline
                }

                RoleLabel {
                    objectName: "statusLabel"
                    role: QuillmarchTheme.labelSmall
                    color: Tones.colors(row.tone).foreground
                    text: row.statusLabel
                }

                // How much of the audio has gone out while it is being sent.
                ThemeProgressBar {
                    objectName: "uploadProgressBar"
                    visible: row.sending
                    width: Math.min(parent.width, 220)
                    implicitHeight: 3
                    from: 0
                    to: row.sending ? row.bytesTotal : 1
                    value: row.sending ? row.bytesSent : 0
                }
            }

            Row {
                id: actions

                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 0

                IconButton {
                    objectName: "retryButton"
                    visible: row.canRetry
                    implicitWidth: 32
                    implicitHeight: 32
                    iconCode: Icons.refresh
                    iconSize: 18
                    text: "Retry"
                    onClicked: tray.controller.retryUpload(row.recording.id)
                }

                IconButton {
                    objectName: "openButton"
                    visible: row.canOpen
                    implicitWidth: 32
                    implicitHeight: 32
                    iconCode: Icons.openInNew
                    iconSize: 18
                    text: "Open"
                    onClicked: tray.controller.openChapter(row.recording.id)
                }

                IconButton {
                    objectName: "removeButton"
                    implicitWidth: 32
                    implicitHeight: 32
                    iconCode: Icons.close
                    iconSize: 16
                    iconColor: QuillmarchTheme.stone
                    text: RecordingDeleteTexts.forRecording(row.recording).actionLabel
                    onClicked: tray.confirmDelete(row.recording)
                }
            }
        }
    }

    ConfirmDialog {
        id: removeQuestion

        property string recordingId

        objectName: "removeQuestion"
        confirmColor: QuillmarchTheme.wine
        confirmTextColor: QuillmarchTheme.parchment
        onConfirmed: tray.controller.deleteRecording(recordingId)
    }
}
