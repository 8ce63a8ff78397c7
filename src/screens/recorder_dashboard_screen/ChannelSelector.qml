import QtQuick
import Quillmarch.Recorder

// The two-segment release channel selector. It reports every tap, also on the current segment, and never
// changes its own channel: the owner decides.
SegmentedSelector {
    property string current: "stable"

    signal chosen(string channel)

    value: current
    segments: [
        { "value": "stable", "label": "Stable", "name": "stableSegment" },
        { "value": "beta", "label": "Beta", "name": "betaSegment" }
    ]
    onTapped: (value) => chosen(value)
}
