import QtQuick
import QtQuick.Controls.Basic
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
    contentItem: Item {
        implicitHeight: bodyText.implicitHeight

        RoleLabel {
            id: bodyText

            width: parent.width
            role: QuillmarchTheme.bodyMedium
            text: dialog.body
            wrapMode: Text.WordWrap
        }
    }

    footer: Item {
        implicitHeight: buttons.implicitHeight + 24

        Row {
            id: buttons

            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.top: parent.top
            spacing: 8

            ThemeButton {
                id: cancelButton

                objectName: "dialogCancelButton"
                look: ThemeButton.Text
                text: dialog.cancelText
                onClicked: dialog.close()
            }

            ThemeButton {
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
