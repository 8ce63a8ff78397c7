import QtQuick
import Quillmarch.Recorder

// A modal question with one confirming action. Only the confirm button answers yes; Cancel, Escape and a
// click outside all answer no.
ThemeDialog {
    id: dialog

    property string body
    property string cancelText: "Cancel"
    property string confirmText
    property color confirmColor: QuillmarchTheme.gold
    property color confirmTextColor: QuillmarchTheme.inkOnGold
    property bool answeredYes: false

    signal confirmed()
    signal declined()

    width: Math.min(420, parent.width - 48)

    onAboutToShow: answeredYes = false
    onOpened: cancelButton.forceActiveFocus(Qt.OtherFocusReason)
    onClosed: answeredYes ? confirmed() : declined()

    header: Item {
        implicitHeight: titleText.implicitHeight + 32

        RoleLabel {
            id: titleText

            x: 24
            y: 24
            width: parent.width - 48
            role: QuillmarchTheme.headlineSmall
            text: dialog.title
            elide: Text.ElideRight
        }
    }

    // The body wraps within the dialog's width; its own width never feeds back into the dialog's size.
    RoleLabel {
        width: dialog.availableWidth
        role: QuillmarchTheme.bodyMedium
        text: dialog.body
        wrapMode: Text.WordWrap
    }

    footer: Item {
        implicitHeight: buttons.implicitHeight + 24

        Row {
            id: buttons

            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.top: parent.top
            spacing: 8

            // Both labels on one baseline, though the text button is smaller than the filled one.
            ThemeButton {
                id: cancelButton

                objectName: "dialogCancelButton"
                anchors.baseline: confirmButton.baseline
                look: ThemeButton.Text
                text: dialog.cancelText
                onClicked: dialog.close()
            }

            ThemeButton {
                id: confirmButton

                objectName: "dialogConfirmButton"
                text: dialog.confirmText
                fillColor: dialog.confirmColor
                foregroundColor: dialog.confirmTextColor
                onClicked: {
                    dialog.answeredYes = true
                    dialog.close()
                }
            }
        }
    }
}
