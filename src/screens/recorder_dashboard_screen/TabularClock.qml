pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// A time such as "01:23:45" that keeps still while it counts. Signika's digits are proportional, and
// Qt 6.4 cannot ask a font for its tabular figures, so each character stands in a cell of its own:
// every digit cell as wide as the widest digit, the glyph centred in it, as tabular figures are drawn.
// Each glyph is the face's own; only the spacing between them is fixed.
Item {
    id: clock

    property string text
    property color color: QuillmarchTheme.parchment
    property int pixelSize: 44
    // The clock's one face: Signika Bold, 3 px apart.
    readonly property font font: Qt.font({ family: QuillmarchTheme.fontFamily, weight: Font.Bold,
                                           pixelSize: pixelSize, letterSpacing: 3 })

    // The widest digit's advance; read again whenever the font changes.
    readonly property real digitWidth: {
        const font = metrics.font // ties this to the font: advanceWidth() alone does not
        let widest = 0
        for (let digit = 0; digit <= 9; ++digit)
            widest = Math.max(widest, metrics.advanceWidth(String(digit)))
        return font.pixelSize > 0 ? Math.ceil(widest) : 0
    }

    function cellWidth(character) {
        const advance = character >= "0" && character <= "9" ? digitWidth : metrics.advanceWidth(character)
        return advance + font.letterSpacing
    }

    implicitWidth: row.implicitWidth
    implicitHeight: metrics.height
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    FontMetrics {
        id: metrics

        // The spacing is added per cell; the advances are the bare glyphs'.
        font: Qt.font({ family: clock.font.family, weight: clock.font.weight, pixelSize: clock.font.pixelSize })
    }

    Row {
        id: row

        objectName: "clockCells"

        Repeater {
            model: clock.text.length

            Label {
                required property int index
                readonly property string character: clock.text.charAt(index)

                width: clock.cellWidth(character)
                height: clock.implicitHeight
                text: character
                font: metrics.font
                color: clock.color
                // The cell's spacing sits after the glyph, as letter spacing would put it.
                rightPadding: clock.font.letterSpacing
                horizontalAlignment: Text.AlignHCenter
                Accessible.ignored: true
            }
        }
    }
}
