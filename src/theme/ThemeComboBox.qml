pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// The theme's drop-down field: a filled, outlined field that shows the chosen entry or its hint, and a
// popup list of entries. The owner binds currentIndex to its own notion of the selection.
ComboBox {
    id: control

    property string hint
    property int entryPixelSize: 14
    property bool error: false
    // What assistive tools call the open list: by default the field's hint, better what the list holds.
    property string popupName: hint

    readonly property string shownText: currentIndex >= 0 ? displayText : ""

    implicitHeight: entryPixelSize * 1.2 + 2 * QuillmarchTheme.inputField.padding
    focusPolicy: Qt.StrongFocus
    font.family: QuillmarchTheme.fontFamily
    font.pixelSize: entryPixelSize
    leftPadding: QuillmarchTheme.inputField.padding
    rightPadding: QuillmarchTheme.inputField.padding + 24
    Accessible.name: shownText.length > 0 ? hint + ": " + shownText : hint

    Keys.onReturnPressed: if (!popup.visible) popup.open()
    Keys.onEnterPressed: if (!popup.visible) popup.open()

    contentItem: Label {
        text: control.shownText.length > 0 ? control.shownText : control.hint
        color: control.shownText.length > 0 ? QuillmarchTheme.parchment : QuillmarchTheme.inputField.hintColor
        font: control.font
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }

    indicator: MaterialIcon {
        x: control.width - width - 12
        y: (control.height - height) / 2
        code: Icons.arrowDropDown
        size: 22
    }

    background: Rectangle {
        radius: QuillmarchTheme.inputField.radius
        color: QuillmarchTheme.inputField.fill
        border.width: QuillmarchTheme.inputField.borderWidth
        border.color: QuillmarchTheme.inputBorderColor(control.activeFocus || control.down, control.error)

        FocusRing {
            visible: control.visualFocus
            baseRadius: QuillmarchTheme.inputField.radius
        }
    }

    delegate: ItemDelegate {
        id: entry

        required property int index
        required property var modelData

        width: ListView.view ? ListView.view.width : implicitWidth
        highlighted: control.highlightedIndex === index
        text: modelData[control.textRole] !== undefined ? modelData[control.textRole] : ""
        // In Qt 6.4 the entry's text alone does not reach assistive tools: the list read as nameless rows.
        Accessible.name: text
        font.family: QuillmarchTheme.fontFamily
        font.pixelSize: control.entryPixelSize
        leftPadding: 16
        rightPadding: 16
        topPadding: 12
        bottomPadding: 12

        contentItem: Label {
            text: entry.text
            font: entry.font
            color: control.currentIndex === entry.index ? QuillmarchTheme.brightGold : QuillmarchTheme.parchment
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }

        background: Rectangle {
            color: entry.highlighted || entry.hovered ? QuillmarchTheme.withOpacity(QuillmarchTheme.gold, 0.12)
                                                      : "transparent"
        }
    }

    // The whole popup is replaced: overriding parts of the stock one left it unclickable.
    popup: Popup {
        y: control.height + 4
        width: control.width
        implicitHeight: Math.min(contentItem.implicitHeight + 12, 320)
        padding: 6

        // In Qt 6.4 the name attached to a Popup never reaches its popup item, which is what assistive
        // tools see; the popup item (the contentItem's parent) is named instead, when it is about to show.
        onAboutToShow: contentItem.parent.Accessible.name = control.popupName

        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.delegateModel
            currentIndex: control.highlightedIndex
            boundsBehavior: Flickable.StopAtBounds
        }

        background: Rectangle {
            color: QuillmarchTheme.dialogBackground
            radius: 14
            border.width: 1
            border.color: QuillmarchTheme.divider
        }
    }
}
