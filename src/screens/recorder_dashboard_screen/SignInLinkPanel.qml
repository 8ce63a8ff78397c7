import QtQuick
import QtQuick.Layouts
import Quillmarch.Recorder

// Shown while signed out when no browser could be opened for the sign-in (none installed, no desktop to
// start one): the sign-in page's address, to be opened in any browser, and a button that copies it.
Rectangle {
    id: panel

    required property string link

    implicitWidth: 420
    implicitHeight: content.implicitHeight + 40
    radius: 20
    color: QuillmarchTheme.withOpacity(QuillmarchTheme.dialogBackground, 0.8)
    border.width: 1
    border.color: QuillmarchTheme.divider

    // The address on the clipboard, through a text field of its own so that the shown one keeps no selection.
    function copyLink() {
        clipboardCarrier.text = panel.link
        clipboardCarrier.selectAll()
        clipboardCarrier.copy()
        clipboardCarrier.text = ""
    }

    TextEdit {
        id: clipboardCarrier

        visible: false
    }

    ColumnLayout {
        id: content

        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        RoleLabel {
            objectName: "signInLinkTitle"
            Layout.fillWidth: true
            role: QuillmarchTheme.titleSmall
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "No browser could be opened"
        }

        RoleLabel {
            Layout.fillWidth: true
            role: QuillmarchTheme.bodySmall
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "Open this address in a browser on this computer to finish signing in."
        }

        TextEdit {
            objectName: "signInLinkText"
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            horizontalAlignment: TextEdit.AlignHCenter
            color: QuillmarchTheme.parchment
            selectionColor: QuillmarchTheme.withOpacity(QuillmarchTheme.gold, 0.4)
            font.family: QuillmarchTheme.bodySmall.family
            font.pixelSize: QuillmarchTheme.bodySmall.pixelSize
            text: panel.link
            Accessible.role: Accessible.StaticText
            Accessible.name: "Sign-in address " + panel.link
        }

        ThemeButton {
            objectName: "copySignInLinkButton"
            Layout.alignment: Qt.AlignHCenter
            iconCode: Icons.contentCopy
            text: "Copy Link"
            onClicked: panel.copyLink()
        }
    }
}
