import QtQuick
import QtTest
import Quillmarch.Recorder

// The recordings tray, the gear menu and the updates dialog over a real controller on the fake host,
// driven by real presses.
TestCase {
    id: testCase

    name: "TrayAndMenu"
    when: windowShown
    visible: true
    width: 1100
    height: 760

    Component {
        id: screenComponent

        RecorderDashboardScreen {
            width: testCase.width
            height: testCase.height
        }
    }

    property var screen: null
    // Every notice the controller held at a notification, while the listener below is attached.
    property var notices: []

    Component {
        id: noticeRecorder

        Connections {
            function onChanged() {
                testCase.notices.push(target.noticeMessage)
            }
        }
    }

    function open(controller) {
        screen = createTemporaryObject(screenComponent, testCase, { "controller": controller })
        verify(screen)
        waitForRendering(screen)
        return screen
    }

    function part(name, within) {
        const found = findChild(within || screen, name)
        verify(found, "no part named " + name)
        return found
    }

    // A signed-out start with stored recordings: nothing resumes them, so they keep their status.
    function openWithRecordings(recordings) {
        const controller = fixture.prepare(false)
        for (const recording of recordings)
            fixture.seed(recording.id, recording.status, recording.minutesAgo || 5, recording.options || {})
        open(controller)
        fixture.beginBootstrap()
        tryVerify(() => fixture.bootstrapped(), 5000)
        tryVerify(() => part("trayLoader").active, 5000)
        return controller
    }

    // A signed-in start in which the stand-in refused the upload of the one queued recording once, so it
    // waits in the tray as "Needs Retry".
    function openWithFailedUpload(recordings, failedId) {
        const controller = fixture.prepare(true)
        for (const recording of recordings)
            fixture.seed(recording.id, recording.status, recording.minutesAgo || 5, recording.options || {})
        fixture.addServiceFault({ "path": "/api/chapters/upload-url", "status": 500, "times": 1 })
        open(controller)
        fixture.beginBootstrap()
        tryVerify(() => fixture.bootstrapped(), 10000)
        tryVerify(() => part("trayLoader").active, 5000)
        tryVerify(() => fixture.storedStatus(failedId) === "FAILED_RECOVERABLE", 20000)
        return controller
    }

    function row(id) {
        let found = null
        tryVerify(() => (found = findChild(part("bottomTray"), "trayRow_" + id)) !== null, 5000, "no row " + id)
        waitForRendering(screen)
        return found
    }

    function test_statusRow_data() {
        return [
            { tag: "queued", status: "UPLOAD_QUEUED", label: "Queued For Upload", tone: Tones.Neutral, retry: true },
            { tag: "waiting", status: "WAITING_FOR_NETWORK", label: "Waiting For Network", tone: Tones.Warning, retry: true },
            { tag: "needs retry", status: "FAILED_RECOVERABLE", label: "Needs Retry", tone: Tones.Warning, retry: true },
            { tag: "failed", status: "FAILED_FATAL", label: "Failed", tone: Tones.Error, retry: false },
            { tag: "complete", status: "COMPLETE", label: "Complete", tone: Tones.Success, retry: false,
              chapterId: "chapter-7" },
            { tag: "processing", status: "PROCESSING", label: "Processing", tone: Tones.Info, retry: false,
              chapterId: "chapter-7" }
        ]
    }

    function test_statusRow(data) {
        const options = data.chapterId ? { "chapterId": data.chapterId } : {}
        openWithRecordings([{ id: "rec-1", status: data.status, options: options }])
        const shown = row("rec-1")
        compare(part("statusLabel", shown).text, data.label)
        verify(Qt.colorEqual(part("statusLabel", shown).color, Tones.colors(data.tone).foreground))
        compare(part("statusDot", shown).tone, data.tone)
        compare(part("retryButton", shown).visible, data.retry)
        compare(part("openButton", shown).visible, !!data.chapterId)
        verify(part("removeButton", shown).visible)
        verify(part("removeButton", shown).enabled)
        compare(part("removeButton", shown).text, "Remove Local Backup")
        verify(part("headline", shown).text.startsWith("Session "))
        verify(!part("uploadProgressBar", shown).visible)
    }

    function test_removeQuestion_data() {
        return [
            { tag: "cancel", confirm: false },
            { tag: "escape", confirm: false, escape: true },
            { tag: "confirm", confirm: true }
        ]
    }

    function test_removeQuestion(data) {
        openWithRecordings([{ id: "rec-1", status: "FAILED_FATAL" }, { id: "rec-2", status: "FAILED_FATAL", minutesAgo: 9 }])
        mouseClick(part("removeButton", row("rec-1")))
        const question = part("removeQuestion")
        tryVerify(() => question.opened)
        compare(question.title, "Remove Local Backup?")
        verify(question.body.startsWith("This removes the only local copy"))
        if (data.escape)
            keyClick(Qt.Key_Escape)
        else
            mouseClick(findChild(question.footer, data.confirm ? "dialogConfirmButton" : "dialogCancelButton"))
        tryVerify(() => !question.visible)
        tryVerify(() => fixture.storedStatus("rec-1") === (data.confirm ? "" : "FAILED_FATAL"), 5000)
        compare(fixture.storedStatus("rec-2"), "FAILED_FATAL")
    }

    function test_tenRowsScrollInside180() {
        const recordings = []
        for (let i = 0; i < 10; ++i)
            recordings.push({ id: "rec-" + i, status: "FAILED_FATAL", minutesAgo: 5 + i })
        openWithRecordings(recordings)
        const tray = part("bottomTray")
        tryVerify(() => part("trayList").count === 10, 5000)
        verify(tray.height <= 181)
        verify(part("trayList").contentHeight > tray.height)
    }

    function test_neverStartedRowIsHeadedByItsId() {
        openWithRecordings([{ id: "rec-unstarted", status: "FAILED_FATAL", options: { "neverStarted": true } }])
        compare(part("headline", row("rec-unstarted")).text, "rec-unstarted")
    }

    function test_openHandsTheChapterPageToTheBrowser() {
        openWithRecordings([{ id: "rec-1", status: "COMPLETE", options: { "chapterId": "chapter-7" } },
                            { id: "rec-2", status: "COMPLETE", minutesAgo: 9, options: { "chapterId": "chapter-9" } }])
        mouseClick(part("openButton", row("rec-2")))
        tryVerify(() => fixture.calls("openExternalUrl") === 1, 5000)
        compare(fixture.callArguments("openExternalUrl")[0].url,
                screen.controller.webAppBaseUrl + "/campaigns/campaign-1/chapters/chapter-9")
    }

    // Retry uploads the pressed row's recording. A tray scrolled down meanwhile stays where it is while that
    // row changes, and while a new recording's level moves the meter.
    function test_retryWhileScrolledKeepsThePlace() {
        const recordings = []
        for (let i = 0; i < 9; ++i)
            recordings.push({ id: "rec-" + i, status: "FAILED_FATAL", minutesAgo: 5 + i })
        recordings.push({ id: "rec-failed", status: "FAILED_RECOVERABLE", minutesAgo: 30 })
        const controller = openWithFailedUpload(recordings, "rec-failed")
        const list = part("trayList")
        tryCompare(list, "count", 10, 5000)
        // The failed upload was stored last, so it heads the list. Start-up's upload ended in the background
        // while the tray was shown, and the tray holds its place when a row moves above it.
        tryVerify(() => {
            list.positionViewAtBeginning()
            return findChild(part("bottomTray"), "trayRow_rec-failed") !== null
        }, 5000)
        const failed = row("rec-failed")
        compare(part("statusLabel", failed).text, "Needs Retry")
        fixture.addServiceFault({ "method": "PUT", "path": "/storage/", "action": "hold" })
        mouseClick(part("retryButton", failed))
        tryCompare(part("statusLabel", failed), "text", "Uploading", 10000)

        mouseWheel(list, list.width / 2, list.height / 2, 0, -1200)
        tryVerify(() => list.atYEnd && !list.moving, 5000)
        const place = list.contentY
        verify(place > 0)
        fixture.clearServiceFaults()
        tryVerify(() => fixture.storedStatus("rec-failed") === "PROCESSING", 10000)
        // The upload's end has reached the list (its row changed, out of view) and the place held.
        tryCompare(controller, "noticeMessage",
                   "Upload finished. Quillmarch is processing your chapter in the background.", 5000)
        compare(list.contentY, place)
        compare(fixture.storedStatus("rec-8"), "FAILED_FATAL")

        mouseClick(part("recordButton"))
        tryVerify(() => controller.activeRecording.status === RecordingStatus.Recording, 5000)
        for (const level of [0.2, 0.7, 0.4])
            fixture.emitLevel(level)
        tryCompare(controller, "inputLevel", 0.4, 5000)
        waitForRendering(screen)
        compare(list.contentY, place)

        // Scrolled back up, the row that went out of view reads what its upload ended in.
        list.positionViewAtBeginning()
        tryCompare(part("statusLabel", row("rec-failed")), "text", "Processing", 5000)
    }

    // While the stand-in holds the audio, the upload stalls part-way: the bar shows how far it got.
    function test_progressBarFollowsTheBytesSent() {
        const segmentBytes = 16 * 1024 * 1024
        openWithFailedUpload([{ id: "rec-big", status: "FAILED_RECOVERABLE", options: { "segmentBytes": segmentBytes } }],
                             "rec-big")
        fixture.addServiceFault({ "method": "PUT", "path": "/storage/", "action": "hold" })
        const shown = row("rec-big")
        const bar = part("uploadProgressBar", shown)
        verify(!bar.visible)
        mouseClick(part("retryButton", shown))

        tryVerify(() => bar.visible && bar.value > 0, 10000)
        compare(part("statusLabel", shown).text, "Uploading")
        // The segment's bytes after the id, "/0:" and the id itself.
        compare(bar.to, segmentBytes + "rec-big/0:".length)
        verify(bar.value < bar.to)

        fixture.clearServiceFaults()
        tryVerify(() => fixture.storedStatus("rec-big") === "PROCESSING", 10000)
        tryCompare(part("statusLabel", row("rec-big")), "text", "Processing", 5000)
        verify(!part("uploadProgressBar", row("rec-big")).visible)
    }

    function openGear() {
        mouseClick(part("gearButton"))
        const menu = part("gearPopup")
        tryVerify(() => menu.opened)
        return menu
    }

    function openUpdatesDialog() {
        openGear()
        mouseClick(part("gearUpdatesItem"))
        const dialog = part("updatesDialog")
        tryVerify(() => dialog.opened)
        // Its layouts settle with the first frame.
        waitForRendering(screen)
        return dialog
    }

    function test_gearMenuLines_data() {
        return [
            { tag: "free space not known", disk: "Disk: Checking..." },
            { tag: "50 GiB free", freeBytes: 50 * 1024 * 1024 * 1024, disk: "Disk: 50.0 GB free" }
        ]
    }

    function test_gearMenuLines(data) {
        const controller = fixture.prepare(true)
        if (data.freeBytes !== undefined)
            fixture.reportFreeBytes(data.freeBytes)
        open(controller)
        fixture.beginBootstrap()
        tryVerify(() => fixture.bootstrapped(), 5000)
        openGear()
        compare(part("gearUpdatesItem").text, "Updates")
        compare(part("gearDiskItem").text, data.disk)
        compare(part("gearVersionItem").text, "v1.4.0+7 · Stable")
        verify(!part("gearDiskItem").enabled)
        verify(!part("gearVersionItem").enabled)
    }

    // The microphone line sits above the disk line, names the device the next recording takes, and opens
    // the list of input devices, the system default first; a choice made there is what the line shows next.
    function test_gearMicrophoneLineOpensTheDeviceList() {
        const controller = fixture.start(true)
        fixture.offerInputDevices([{ "id": "builtin", "description": "Built-in Audio Analog Stereo" },
                                   { "id": "yeti", "description": "Yeti Stereo Microphone" }])
        open(controller)
        tryCompare(controller, "microphoneLabel", "Microphone: Built-in Audio Analog Stereo", 5000)
        const menu = openGear()
        const line = part("gearMicrophoneItem")
        compare(line.text, "Microphone: Built-in Audio Analog Stereo")
        compare(line.height, 48)
        verify(line.enabled)
        verify(line.mapToItem(null, 0, 0).y < part("gearDiskItem").mapToItem(null, 0, 0).y)
        mouseClick(line)
        tryVerify(() => !menu.visible)
        const list = part("microphonePopup")
        tryVerify(() => list.opened)
        // The entries are laid out a frame after the list opens with them.
        tryVerify(() => list.height >= 3 * 48)
        compare(part("microphoneChoice0", list.contentItem).text, "System default (Built-in Audio Analog Stereo)")
        compare(part("microphoneChoice1", list.contentItem).text, "Built-in Audio Analog Stereo")
        compare(part("microphoneChoice2", list.contentItem).text, "Yeti Stereo Microphone")
        compare(part("microphoneChoice0", list.contentItem).iconCode, Icons.check)
        compare(part("microphoneChoice2", list.contentItem).iconCode, 0)
        compare(part("microphoneChoice2", list.contentItem).height, 48)
        mouseClick(part("microphoneChoice2", list.contentItem))
        tryVerify(() => !list.visible)
        tryCompare(controller, "chosenMicrophoneId", "yeti", 5000)
        openGear()
        compare(part("gearMicrophoneItem").text, "Microphone: Yeti Stereo Microphone")
    }

    // The first entry names what the updater reported, but only once the menu opens again.
    function test_gearUpdatesEntry_data() {
        return [
            { tag: "available", status: { "availableVersion": "1.5.0" }, text: "Updates Available" },
            { tag: "deferred", status: { "deferredUpdateVersion": "1.5.0" }, text: "Updates Ready" },
            { tag: "available and deferred", status: { "availableVersion": "1.6.0", "deferredUpdateVersion": "1.5.0" },
              text: "Updates Ready" }
        ]
    }

    function test_gearUpdatesEntry(data) {
        const controller = fixture.startWithUpdates("macos")
        open(controller)
        const menu = openGear()
        compare(part("gearUpdatesItem").text, "Updates")
        fixture.emitUpdaterStatus(data.status)
        tryVerify(() => controller.updateState.updateAvailable || controller.updateState.hasDeferredInstall, 5000)
        waitForRendering(screen)
        compare(part("gearUpdatesItem").text, "Updates")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !menu.visible)
        openGear()
        compare(part("gearUpdatesItem").text, data.text)
    }

    function test_updatesDialogByPlatform_data() {
        return [
            { tag: "macos", selector: true, track: false, check: true, message: "Using the stable update channel." },
            { tag: "windows", selector: false, track: true, check: false,
              message: "Windows updates are managed by App Installer for the current track." },
            { tag: "linux", selector: false, track: false, check: false,
              message: "Desktop updates are not configured for this platform yet." }
        ]
    }

    function test_updatesDialogByPlatform(data) {
        open(fixture.startWithUpdates(data.tag))
        const dialog = openUpdatesDialog()
        compare(part("versionCard").value, "1.4.0+7")
        compare(part("channelCard").value, "Stable")
        compare(part("lastCheckCard").value, "Not yet")
        compare(part("updatesPill").label, "Stable")
        compare(part("updatesPill").tone, Tones.Neutral)
        compare(part("channelSection").visible, data.selector)
        compare(part("windowsTrackSection").visible, data.track)
        compare(part("checkForUpdatesButton").visible, data.check)
        verify(!part("updatePanel").visible)
        verify(!part("updateErrorBanner").visible)
        compare(part("bannerText", part("updateMessageBanner")).text, data.message)
        if (data.track) {
            mouseClick(part("openBetaTrackButton"))
            tryVerify(() => fixture.calls("openExternalUrl") === 1, 5000)
            verify(fixture.callArguments("openExternalUrl")[0].url.endsWith(
                       "/windows/beta/quillmarch-recorder-beta.appinstaller"))
        }
        mouseClick(part("closeUpdatesButton"))
        tryVerify(() => !dialog.visible)
    }

    function test_deferredInstallWaitsForTheRecordingToStop() {
        const controller = fixture.startWithUpdates("macos")
        open(controller)
        tryVerify(() => part("recordButton").enabled, 5000)
        mouseClick(part("recordButton"))
        tryVerify(() => controller.activeRecording.status === RecordingStatus.Recording, 5000)
        fixture.emitUpdaterStatus({ "deferredUpdateVersion": "1.5.0" })
        tryVerify(() => controller.updateState.hasDeferredInstall, 5000)

        const dialog = openUpdatesDialog()
        compare(part("updatesPill").label, "Ready To Install")
        compare(part("updatesPill").tone, Tones.Warning)
        compare(part("updatePanelLine").text, "A downloaded update is waiting for a safe install window.")
        compare(part("deferredVersionLine").text, "Deferred install: 1.5.0")
        const install = part("installUpdateButton")
        compare(install.text, "Install After Current Session")
        verify(!install.enabled)

        controller.stopRecording()
        tryCompare(install, "text", "Install Downloaded Update", 5000)
        verify(install.enabled)
        verify(dialog.opened)
        mouseClick(install)
        tryVerify(() => fixture.calls("installDeferredUpdate") === 1, 5000)
    }

    function test_checkReadsCheckingUntilTheReply() {
        open(fixture.startWithUpdates("macos"))
        openUpdatesDialog()
        const check = part("checkForUpdatesButton")
        compare(check.text, "Check for Updates")
        fixture.holdNext("checkForUpdates")
        mouseClick(check)
        tryCompare(check, "text", "Checking...", 5000)
        verify(!check.enabled)
        verify(part("checkingSpinner").visible)
        // The theme's progress colour, not the toolkit's.
        verify(Qt.colorEqual(part("checkingSpinner").color, "#E7C46A"))
        mouseClick(check)

        fixture.release({ "availableVersion": "1.5.0" })
        tryCompare(check, "text", "Check for Updates", 5000)
        verify(check.enabled)
        verify(!part("checkingSpinner").visible)
        compare(fixture.calls("checkForUpdates"), 1)
        verify(/^\d\d\/\d\d\/\d{4} \d\d:\d\d$/.test(part("lastCheckCard").value))
        compare(part("updatesPill").label, "Update Found")
        compare(part("availableVersionLine").text, "Available version: 1.5.0")
    }

    // Only the segment that is not the current channel switches; the version line follows the switch.
    function test_channelSelectorSwitchesOnlyToTheOther() {
        const controller = fixture.startWithUpdates("macos")
        open(controller)
        notices = []
        createTemporaryObject(noticeRecorder, testCase, { "target": controller })
        const dialog = openUpdatesDialog()
        const configured = fixture.calls("configure")

        const selector = part("channelSelector")
        mouseClick(part("stableSegment", selector))
        mouseClick(part("betaSegment", selector))
        tryCompare(controller, "noticeMessage", "Desktop updates now follow the beta channel.", 5000)
        compare(fixture.calls("configure"), configured + 1)
        compare(fixture.callArguments("configure")[configured].channel, "beta")
        verify(notices.indexOf("Desktop updates now follow the stable channel.") < 0)
        tryCompare(part("channelCard"), "value", "Beta")

        mouseClick(part("closeUpdatesButton"))
        tryVerify(() => !dialog.visible)
        openGear()
        compare(part("gearVersionItem").text, "v1.4.0+7 · Beta")
    }

    // The first row shown draws no line of its own under the tray's hairline, also when the model's first
    // row is the active recording's, hidden; the rows after it are parted by one.
    function test_firstShownRowDrawsNoSeparator_data() {
        return [
            { tag: "no active recording", active: false },
            { tag: "active recording first", active: true }
        ]
    }

    function test_firstShownRowDrawsNoSeparator(data) {
        const recordings = [{ id: "rec-old", status: "COMPLETE", minutesAgo: 30 },
                            { id: "rec-older", status: "COMPLETE", minutesAgo: 60 }]
        if (data.active)
            recordings.push({ id: "rec-active", status: "STOPPED", minutesAgo: 1 })
        const controller = openWithRecordings(recordings)
        compare(controller.hasActiveRecording, data.active)
        verify(!part("rowSeparator", row("rec-old")).visible)
        verify(part("rowSeparator", row("rec-older")).visible)
    }

    // The dates shown in local time follow the machine's zone: a change of it draws them again.
    function test_lastCheckFollowsTheZone() {
        open(fixture.startWithUpdates("macos"))
        openUpdatesDialog()
        const check = part("checkForUpdatesButton")
        fixture.holdNext("checkForUpdates")
        mouseClick(check)
        fixture.release({ "availableVersion": "1.5.0" })
        tryVerify(() => /^\d\d\/\d\d\/\d{4} \d\d:\d\d$/.test(part("lastCheckCard").value), 5000)
        const revision = DashboardFormat.zoneRevision
        fixture.useTimeZone("Asia/Tokyo")
        const tokyo = part("lastCheckCard").value
        fixture.useTimeZone("America/New_York")
        compare(DashboardFormat.zoneRevision, revision + 2)
        verify(part("lastCheckCard").value !== tokyo, "the date did not follow the zone")
        fixture.useTimeZone("UTC")
    }

    // The gear menu's two information lines are text to assistive tools, not menu items.
    function test_gearMenuAccessibility() {
        open(fixture.start(true))
        const menu = openGear()
        compare(fixture.accessibleState(part("gearUpdatesItem")).role, 0x0C) // QAccessible::MenuItem
        for (const line of ["gearDiskItem", "gearVersionItem"]) {
            const state = fixture.accessibleState(part(line))
            compare(state.role, 0x29, line + " is not plain text") // QAccessible::StaticText
            compare(state.name, part(line).text)
        }
        keyClick(Qt.Key_Escape)
        tryVerify(() => !menu.visible)
    }

    // The pop-ups as assistive tools find them, walking down from the window: each open pop-up under its
    // own name, holding its entries under theirs; a closed one is gone from the walk, and it opens and
    // closes again as before.
    function test_popupsNamedForAssistiveTools_data() {
        return [
            { "tag": "gear menu", "opener": "gearButton", "name": "Settings", "role": 0x0B, // PopupMenu
              "entries": ["Updates", "Diagnostics", "Sign Out", "Microphone: System default"], "entryRole": 0x0C }, // MenuItem
            { "tag": "app list", "opener": "appAudioDropdown", "name": "Applications playing audio",
              "role": 0x12, // Dialog
              "entries": ["Tavern Music", "Voice Chat"], "entryRole": 0x22 }, // ListItem
        ]
    }

    function test_popupsNamedForAssistiveTools(data) {
        open(fixture.start(true))
        fixture.listSources([{ "id": "app-1", "displayName": "Tavern Music" },
                             { "id": "app-2", "displayName": "Voice Chat" }])
        mouseClick(part("appAudioSegment"))
        tryVerify(() => findChild(screen, "appAudioDropdown") !== null, 5000)
        const opener = part(data.opener)
        const popup = data.opener === "gearButton" ? part("gearPopup") : opener.popup
        const named = (tree) => tree.filter((node) => node.name === data.name && node.role === data.role)
        compare(named(fixture.accessibleTree(screen)).length, 0, "found while closed")
        for (let round = 0; round < 2; ++round) {
            mouseClick(opener)
            tryVerify(() => popup.opened)
            const tree = fixture.accessibleTree(screen)
            const found = named(tree)
            compare(found.length, 1, "no pop-up named \"" + data.name + "\"")
            const at = tree.indexOf(found[0])
            const entries = tree.filter((node) => node.parent === at && node.role === data.entryRole)
            compare(entries.map((node) => node.name), data.entries)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !popup.visible)
            compare(named(fixture.accessibleTree(screen)).length, 0, "still found once closed")
        }
    }

    // The updates dialog's text button stands on the filled button's baseline.
    function test_updatesFooterSharesOneBaseline() {
        open(fixture.startWithUpdates("macos"))
        const dialog = openUpdatesDialog()
        const check = part("checkForUpdatesButton")
        const close = part("closeUpdatesButton")
        verify(close.height < check.height)
        fuzzyCompare(close.mapToItem(null, 0, close.baselineOffset).y,
                     check.mapToItem(null, 0, check.baselineOffset).y, 0.5)
        mouseClick(close)
        tryVerify(() => !dialog.visible)
    }
}
