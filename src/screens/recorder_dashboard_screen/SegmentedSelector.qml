pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Quillmarch.Recorder

// A pill of segments, one of them current. It reports every tap, also on the current segment, and never
// changes its own value: the owner decides.
Rectangle {
    id: selector

    // The current segment's value.
    property string value
    // One entry per segment: { "value", "label", "name" (the segment's objectName) }.
    property var segments: []

    signal tapped(string value)

    implicitWidth: row.implicitWidth + 8
    implicitHeight: row.implicitHeight + 8
    radius: height / 2
    color: QuillmarchTheme.faintFill
    border.width: 1
    border.color: QuillmarchTheme.divider

    Row {
        id: row

        anchors.centerIn: parent
        spacing: 4

        Repeater {
            model: selector.segments

            delegate: T.AbstractButton {
                id: segment

                required property var modelData
                readonly property bool current: selector.value === modelData.value

                objectName: modelData.name
                text: modelData.label
                focusPolicy: Qt.StrongFocus
                hoverEnabled: true
                implicitWidth: implicitContentWidth + 36
                implicitHeight: implicitContentHeight + 20
                // Checked follows the owner's value only. Assistive tools read the button's own checked
                // state (set when they connect), so it is bound here rather than on Accessible alone; a
                // tap's own toggle is undone at once, the owner decides.
                checkable: true
                checked: current
                autoExclusive: false
                Accessible.role: Accessible.RadioButton
                Accessible.name: text
                Accessible.onPressAction: clicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onToggled: checked = Qt.binding(() => segment.current)
                onClicked: selector.tapped(modelData.value)

                background: Rectangle {
                    radius: height / 2
                    color: segment.current ? QuillmarchTheme.withOpacity(QuillmarchTheme.gold, 0.16)
                                           : segment.hovered ? QuillmarchTheme.highlight : "transparent"

                    Behavior on color {
                        ColorAnimation { duration: QuillmarchTheme.segmentAnimation }
                    }

                    FocusRing {
                        visible: segment.visualFocus
                        baseRadius: height / 2
                    }
                }

                contentItem: RoleLabel {
                    role: QuillmarchTheme.labelMedium
                    text: segment.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.weight: segment.current ? Font.Bold : Font.Medium
                    color: segment.current ? QuillmarchTheme.parchment : QuillmarchTheme.stone

                    Behavior on color {
                        ColorAnimation { duration: QuillmarchTheme.segmentAnimation }
                    }
                }
            }
        }
    }
}
