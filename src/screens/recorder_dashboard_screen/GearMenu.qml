import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// The top bar's settings menu. This holds its place and offers signing out until the full menu (updates,
// diagnostics, free space, version) lands.
Item {
    id: gear

    required property RecorderController controller

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight

    IconButton {
        id: button

        objectName: "gearButton"
        iconCode: Icons.settings
        text: "Settings"
        onClicked: menu.popup(button, 0, 40)
    }

    Menu {
        id: menu

        MenuItem {
            objectName: "signOutItem"
            text: "Sign Out"
            onTriggered: gear.controller.signOut()
        }
    }
}
