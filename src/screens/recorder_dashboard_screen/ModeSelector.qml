import QtQuick
import Quillmarch.Recorder

// The two-segment capture mode selector. It reports every tap, also on the current segment, and never
// changes its own mode: the owner decides.
SegmentedSelector {
    // A CaptureMode value.
    property int mode: CaptureMode.MicOnly

    signal modeRequested(int mode)

    // The segments' own keys; the selector speaks CaptureMode outside.
    value: mode === CaptureMode.MicPlusAppAudio ? "micPlusAppAudio" : "micOnly"
    segments: [
        { "value": "micOnly", "label": "Mic Only", "name": "micOnlySegment" },
        { "value": "micPlusAppAudio", "label": "Mic + App Audio", "name": "appAudioSegment" }
    ]
    onTapped: (value) => modeRequested(value === "micPlusAppAudio" ? CaptureMode.MicPlusAppAudio : CaptureMode.MicOnly)
}
