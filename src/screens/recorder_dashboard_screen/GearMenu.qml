import QtQuick
import QtQuick.Controls.Basic
import Quillmarch.Recorder

// The top bar's settings menu: updates, diagnostics, sign-out, the microphone (which opens the list of input
// devices to choose from), and the free space and version lines. The texts are taken when a menu opens; an
// open menu does not follow the controller.
Item {
    id: gear

    required property RecorderController controller
    // What the open menu shows, read from the controller as it opened.
    property var shown: snapshot()
    // A chosen entry acts once the menu has closed, so a dialog it opens is not closed with it.
    property string chosen: ""
    // The input devices the microphone list shows, read from the controller as it opened.
    property var devices: []

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight

    function updatesLabel(state) {
        if (state.hasDeferredInstall)
            return "Updates Ready"
        return state.updateAvailable ? "Updates Available" : "Updates"
    }

    function snapshot() {
        const state = controller.updateState
        return {
            updates: updatesLabel(state),
            microphone: controller.microphoneLabel,
            disk: !controller.hasFreeBytes ? "Disk: Checking..."
                                           : "Disk: " + DashboardFormat.formatGigabytes(controller.freeBytes) + " free",
            version: "v" + controller.appVersion + " · " + state.currentChannelLabel
        }
    }

    function openMenu() {
        shown = snapshot()
        // Its right edge under the gear's, so the menu ends where the top bar does.
        menu.popup(button, button.width - menu.width, 40)
        // Read afresh for the list the microphone line opens.
        controller.refreshInputDevices()
    }

    function openMicrophones() {
        devices = controller.inputDevices
        // Where the gear menu opens: 40 px below the gear, its right edge under the gear's.
        microphoneMenu.x = gear.width - microphoneMenu.width
        microphoneMenu.y = 40
        microphoneMenu.open()
    }

    function chooseMicrophone(deviceId) {
        microphoneMenu.close()
        controller.chooseMicrophone(deviceId)
    }

    // The microphone line reads the remembered device from the first showing on.
    Component.onCompleted: controller.refreshInputDevices()

    IconButton {
        id: button

        objectName: "gearButton"
        iconCode: Icons.settings
        iconSize: 20
        iconColor: QuillmarchTheme.stone
        text: "Settings"
        // The tip would peek out from under the open menu.
        ToolTip.visible: hovered && !menu.visible
        onClicked: gear.openMenu()
    }

    Menu {
        id: menu

        objectName: "gearPopup"
        padding: 8
        width: 260

        // Named through its popup item: in Qt 6.4 a name attached to the Menu itself stays unseen.
        Component.onCompleted: contentItem.parent.Accessible.name = "Settings"

        onClosed: {
            const value = gear.chosen
            gear.chosen = ""
            if (value === "updates")
                updatesDialog.open()
            else if (value === "diagnostics")
                gear.controller.openDiagnosticsFolder()
            else if (value === "signout")
                gear.controller.signOut()
            else if (value === "microphone")
                gear.openMicrophones()
        }

        background: Rectangle {
            implicitWidth: 260
            color: QuillmarchTheme.dialogBackground
            radius: 16
            border.width: 1
            border.color: QuillmarchTheme.divider
        }

        GearMenuEntry {
            objectName: "gearUpdatesItem"
            iconCode: Icons.update
            text: gear.shown.updates
            onTriggered: gear.chosen = "updates"
        }
        GearMenuEntry {
            objectName: "gearDiagnosticsItem"
            iconCode: Icons.folder
            text: "Diagnostics"
            onTriggered: gear.chosen = "diagnostics"
        }
        GearMenuEntry {
            objectName: "signOutItem"
            iconCode: Icons.logout
            text: "Sign Out"
            onTriggered: gear.chosen = "signout"
        }

        MenuSeparator {
            contentItem: Rectangle {
                implicitHeight: 1
                color: QuillmarchTheme.divider
            }
        }

        GearMenuEntry {
            objectName: "gearMicrophoneItem"
            iconCode: Icons.mic
            text: gear.shown.microphone
            onTriggered: gear.chosen = "microphone"
        }

        // Information, not choices: plain lines to assistive tools and the keyboard, never menu items.
        RoleLabel {
            objectName: "gearDiskItem"
            enabled: false
            height: 48
            leftPadding: 14
            rightPadding: 14
            verticalAlignment: Text.AlignVCenter
            role: QuillmarchTheme.bodySmall
            text: gear.shown.disk
        }
        RoleLabel {
            objectName: "gearVersionItem"
            enabled: false
            height: 48
            leftPadding: 14
            rightPadding: 14
            verticalAlignment: Text.AlignVCenter
            role: QuillmarchTheme.bodySmall
            text: gear.shown.version
        }
    }

    // The input devices, the system default first; the chosen one carries a check mark. Choosing one closes
    // the list and remembers it for the next recordings.
    Popup {
        id: microphoneMenu

        objectName: "microphonePopup"
        padding: 8
        width: 360

        background: Rectangle {
            implicitWidth: 360
            color: QuillmarchTheme.dialogBackground
            radius: 16
            border.width: 1
            border.color: QuillmarchTheme.divider
        }

        contentItem: Column {
            Repeater {
                model: gear.devices

                delegate: deviceEntry
            }
        }
    }

    // Outside the pop-up, so that the entry reaches this file's chooseMicrophone().
    Component {
        id: deviceEntry

        GearMenuEntry {
            required property var modelData
            required property int index

            objectName: "microphoneChoice" + index
            width: 344
            iconCode: modelData.chosen ? Icons.check : 0
            keepIconSpace: true
            text: modelData.label
            onClicked: chooseMicrophone(modelData.id)
        }
    }

    UpdatesDialog {
        id: updatesDialog

        objectName: "updatesDialog"
        controller: gear.controller
    }
}
