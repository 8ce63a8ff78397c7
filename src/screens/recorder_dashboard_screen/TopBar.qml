import QtQuick
import QtQuick.Layouts
import Quillmarch.Recorder

// The row across the top: our logo, then either "Sign In" or the campaign selector, the signed-in e-mail
// and the gear menu.
Item {
    id: bar

    required property RecorderController controller

    implicitHeight: row.implicitHeight + 32

    RowLayout {
        id: row

        anchors.fill: parent
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        anchors.topMargin: 16
        anchors.bottomMargin: 16
        spacing: 16

        Image {
            objectName: "brandLogo"
            source: "qrc:/assets/branding/quillmarch-logo.png"
            Layout.preferredHeight: 22
            Layout.preferredWidth: sourceSize.height > 0 ? 22 * sourceSize.width / sourceSize.height : 0
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
            Accessible.role: Accessible.Graphic
            Accessible.name: "Quillmarch"
        }

        Item {
            Layout.fillWidth: true
        }

        ThemeButton {
            objectName: "signInButton"
            visible: !bar.controller.isSignedIn
            enabled: !bar.controller.isBusy
            text: "Sign In"
            iconCode: Icons.openInBrowser
            onClicked: bar.controller.beginBrowserSignIn()
        }

        CampaignSelector {
            objectName: "campaignSelector"
            visible: bar.controller.isSignedIn
            controller: bar.controller
            Layout.preferredWidth: 200
        }

        RoleLabel {
            objectName: "accountEmail"
            visible: bar.controller.isSignedIn
            role: QuillmarchTheme.bodySmall
            text: bar.controller.signedInEmail
            elide: Text.ElideRight
            Layout.maximumWidth: 260
        }

        GearMenu {
            objectName: "gearMenu"
            visible: bar.controller.isSignedIn
            controller: bar.controller
        }
    }
}
