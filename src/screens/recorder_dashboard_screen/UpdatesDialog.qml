import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quillmarch.Recorder

// The desktop update state and its commands. It keeps nothing of its own: every line follows the
// controller's update state and install guard while the dialog is open.
ThemeDialog {
    id: dialog

    required property RecorderController controller
    readonly property var shownState: controller.updateState
    readonly property bool canInstall: controller.canInstallUpdateNow

    y: Math.max(12, Math.round((parent.height - height) / 2))
    width: Math.min(520 + leftPadding + rightPadding, parent.width - 24)
    height: Math.min(implicitHeight, parent.height - 24)

    header: Item {
        implicitHeight: titleRow.implicitHeight + 32

        RowLayout {
            id: titleRow

            x: 24
            y: 24
            width: parent.width - 48
            spacing: 10

            MaterialIcon {
                code: Icons.update
                size: 22
            }

            RoleLabel {
                objectName: "updatesTitle"
                Layout.fillWidth: true
                role: QuillmarchTheme.headlineSmall
                text: "Updates"
            }

            TonePill {
                objectName: "updatesPill"
                tone: dialog.shownState.hasDeferredInstall ? Tones.Warning
                    : dialog.shownState.updateAvailable ? Tones.Info : Tones.Neutral
                label: dialog.shownState.hasDeferredInstall ? "Ready To Install"
                     : dialog.shownState.updateAvailable ? "Update Found" : dialog.shownState.currentChannelLabel
            }
        }
    }

    Flickable {
        id: scroller

        objectName: "updatesContent"
        anchors.fill: parent
        implicitHeight: content.implicitHeight
        contentHeight: content.implicitHeight
        contentWidth: width
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: content

            width: scroller.width
            spacing: 16

            Flow {
                objectName: "updateStatCards"
                Layout.fillWidth: true
                spacing: 10

                UpdateStatCard {
                    objectName: "versionCard"
                    label: "Version"
                    value: dialog.controller.appVersion
                }
                UpdateStatCard {
                    objectName: "channelCard"
                    label: "Channel"
                    value: dialog.shownState.currentChannelLabel
                }
                UpdateStatCard {
                    objectName: "lastCheckCard"
                    label: "Last check"
                    // Read with the zone's revision, so a change of zone draws it again.
                    value: DashboardFormat.zoneRevision >= 0 && dialog.shownState.lastSuccessfulCheckAt
                           ? DashboardFormat.formatUpdateTimestamp(dialog.shownState.lastSuccessfulCheckAt) : "Not yet"
                }
            }

            ColumnLayout {
                objectName: "channelSection"
                visible: dialog.shownState.supportsInAppChannelSwitch
                Layout.fillWidth: true
                spacing: 8

                RoleLabel {
                    role: QuillmarchTheme.titleSmall
                    text: "Release channel"
                }

                ChannelSelector {
                    objectName: "channelSelector"
                    current: dialog.shownState.currentChannel
                    onChosen: (channel) => {
                        if (channel !== dialog.shownState.currentChannel)
                            dialog.controller.setUpdateChannel(channel === "beta" ? UpdateChannel.Beta
                                                                                  : UpdateChannel.Stable)
                    }
                }

                RoleLabel {
                    Layout.fillWidth: true
                    role: QuillmarchTheme.bodySmall
                    color: QuillmarchTheme.sand
                    wrapMode: Text.WordWrap
                    text: "Stable is the default release track. Beta receives recorder changes earlier."
                }
            }

            ColumnLayout {
                objectName: "windowsTrackSection"
                visible: dialog.shownState.supportsGuidedTrackSwitch
                Layout.fillWidth: true
                spacing: 8

                RoleLabel {
                    role: QuillmarchTheme.titleSmall
                    text: "Windows track"
                }

                UpdatePanel {
                    Layout.fillWidth: true

                    RoleLabel {
                        Layout.fillWidth: true
                        role: QuillmarchTheme.bodySmall
                        color: QuillmarchTheme.sand
                        wrapMode: Text.WordWrap
                        text: "Windows uses separate App Installer tracks for stable and beta."
                    }

                    Flow {
                        Layout.fillWidth: true
                        spacing: 10

                        ThemeButton {
                            objectName: "openStableTrackButton"
                            look: ThemeButton.Outlined
                            iconCode: Icons.download
                            text: "Open Stable Installer"
                            onClicked: dialog.controller.openWindowsUpdateTrack(UpdateChannel.Stable)
                        }
                        ThemeButton {
                            objectName: "openBetaTrackButton"
                            iconCode: Icons.science
                            text: "Open Beta Installer"
                            onClicked: dialog.controller.openWindowsUpdateTrack(UpdateChannel.Beta)
                        }
                    }
                }
            }

            UpdatePanel {
                objectName: "updatePanel"
                visible: dialog.shownState.updateAvailable || dialog.shownState.hasDeferredInstall
                Layout.fillWidth: true

                RoleLabel {
                    objectName: "updatePanelLine"
                    Layout.fillWidth: true
                    role: QuillmarchTheme.titleSmall
                    wrapMode: Text.WordWrap
                    text: dialog.shownState.hasDeferredInstall ? "A downloaded update is waiting for a safe install window."
                                                          : "A newer recorder build is available."
                }
                RoleLabel {
                    objectName: "availableVersionLine"
                    visible: dialog.shownState.availableVersion !== null && dialog.shownState.availableVersion !== undefined
                    role: QuillmarchTheme.bodySmall
                    color: QuillmarchTheme.sand
                    text: "Available version: " + dialog.shownState.availableVersion
                }
                RoleLabel {
                    objectName: "deferredVersionLine"
                    visible: dialog.shownState.deferredUpdateVersion !== null
                             && dialog.shownState.deferredUpdateVersion !== undefined
                    role: QuillmarchTheme.bodySmall
                    color: QuillmarchTheme.brightGold
                    text: "Deferred install: " + dialog.shownState.deferredUpdateVersion
                }
                ThemeButton {
                    objectName: "installUpdateButton"
                    visible: dialog.shownState.hasDeferredInstall
                    enabled: dialog.canInstall
                    iconCode: Icons.update
                    text: dialog.canInstall ? "Install Downloaded Update" : "Install After Current Session"
                    onClicked: dialog.controller.installDeferredUpdate()
                }
            }

            UpdateBanner {
                objectName: "updateMessageBanner"
                visible: dialog.shownState.message !== null && dialog.shownState.message !== undefined
                Layout.fillWidth: true
                tone: Tones.Info
                message: visible ? dialog.shownState.message : ""
            }

            UpdateBanner {
                objectName: "updateErrorBanner"
                visible: dialog.shownState.errorMessage !== null && dialog.shownState.errorMessage !== undefined
                Layout.fillWidth: true
                tone: Tones.Error
                message: visible ? dialog.shownState.errorMessage : ""
            }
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
                id: checkButton

                objectName: "checkForUpdatesButton"
                visible: dialog.shownState.supportsManualCheck
                enabled: !dialog.shownState.checking
                iconCode: dialog.shownState.checking ? 0 : Icons.refresh
                text: dialog.shownState.checking ? "Checking..." : "Check for Updates"
                leftPadding: dialog.shownState.checking ? horizontalPadding + spinner.width + 8 : horizontalPadding
                onClicked: dialog.controller.checkForUpdates()

                ThemeBusyIndicator {
                    id: spinner

                    objectName: "checkingSpinner"
                    visible: dialog.shownState.checking
                    running: visible
                    width: 18
                    height: 18
                    x: checkButton.horizontalPadding
                    anchors.verticalCenter: parent.verticalCenter
                }
            }

            // On the filled button's baseline, though smaller (or on its own when there is no check).
            ThemeButton {
                objectName: "closeUpdatesButton"
                anchors.baseline: checkButton.visible ? checkButton.baseline : undefined
                look: ThemeButton.Text
                text: "Close"
                onClicked: dialog.close()
            }
        }
    }
}
