pragma Singleton
import QtQml

// Code points of the Material Icons font used by the dashboard. Glyphs are addressed by code point, not
// by ligature name, so that their width is known before shaping.
QtObject {
    readonly property int settings: 0xe8b8
    readonly property int openInBrowser: 0xe89d
    readonly property int openInNew: 0xe89e
    readonly property int refresh: 0xe5d5
    readonly property int close: 0xe5cd
    readonly property int cloudUpload: 0xe2c3
    readonly property int update: 0xe923
    readonly property int folder: 0xe2c7
    readonly property int logout: 0xe9ba
    readonly property int download: 0xf090
    readonly property int science: 0xea4b
    readonly property int screenShare: 0xe0e2
    readonly property int pause: 0xe034
    readonly property int play: 0xe037
    readonly property int stop: 0xe047
    readonly property int recordDot: 0xe061
    readonly property int arrowDropDown: 0xe5c5
    readonly property int mic: 0xe029
    readonly property int check: 0xe5ca
    readonly property int contentCopy: 0xe14d
}
