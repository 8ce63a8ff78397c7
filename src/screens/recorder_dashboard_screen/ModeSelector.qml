import QtQuick
import Quillmarch.Recorder

// The two-segment capture mode selector. It reports every tap, also on the current segment, and never
// changes its own mode: the owner decides.
SegmentedSelector {
    property string mode: "MIC_ONLY"

    signal modeRequested(string mode)

    value: mode
    segments: [
        { "value": "MIC_ONLY", "label": "Mic Only", "name": "micOnlySegment" },
        { "value": "MIC_PLUS_APP_AUDIO", "label": "Mic + App Audio", "name": "appAudioSegment" }
    ]
    onTapped: (value) => modeRequested(value)
}
