import QtQuick
import Quillmarch.Recorder

// The floating message bar near the bottom edge. Requests made in one pass of the event loop collapse to
// the last; it replaces the bar on display and restarts its time (6 s for errors, 4 s otherwise).
Rectangle {
    id: toast

    property string message
    property int tone: Tones.Neutral
    readonly property toneColors colors: Tones.colors(tone)
    property var pending: null
    readonly property int duration: hideTimer.interval

    // A toast has come on screen.
    signal presented(string message, int tone)

    // Deferred: the message shows after the frame that asked for it.
    function show(text, toneOfText) {
        pending = { "message": text, "tone": toneOfText }
        // Qt.callLater is the documented call; the linter of Qt 6.4 takes it for a plain value.
        Qt.callLater(present) // qmllint disable type
    }

    function present() {
        if (!pending)
            return
        const request = pending
        pending = null
        if (!toast.parent || !toast.parent.visible)
            return
        message = request.message
        tone = request.tone
        shown = true
        hideTimer.interval = tone === Tones.Error ? QuillmarchTheme.errorToastDuration
                                                  : QuillmarchTheme.toastDuration
        hideTimer.restart()
        presented(message, tone)
    }

    function dismiss() {
        pending = null
        hideTimer.stop()
        shown = false
    }

    property bool shown: false

    visible: opacity > 0
    opacity: shown ? 1 : 0
    implicitHeight: text.implicitHeight + 28
    radius: 14
    color: colors.background
    border.width: 1
    border.color: colors.border
    Accessible.role: Accessible.AlertMessage
    Accessible.name: message

    Behavior on opacity {
        NumberAnimation { duration: 150 }
    }

    Timer {
        id: hideTimer

        onTriggered: toast.shown = false
    }

    Text {
        id: text

        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        verticalAlignment: Text.AlignVCenter
        text: toast.message
        color: toast.colors.foreground
        font.family: QuillmarchTheme.fontFamily
        font.pixelSize: 14
        wrapMode: Text.WordWrap
        Accessible.ignored: true
    }
}
