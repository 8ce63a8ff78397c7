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
            fixture.seed(recording.id, recording.status, recording.minutesAgo || 5)
        open(controller)
        fixture.beginBootstrap()
        tryVerify(() => fixture.bootstrapped(), 5000)
        tryVerify(() => part("trayLoader").active, 5000)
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
            { tag: "complete", status: "COMPLETE", label: "Complete", tone: Tones.Success, retry: false },
            { tag: "processing", status: "PROCESSING", label: "Processing", tone: Tones.Info, retry: false }
        ]
    }

    function test_statusRow(data) {
        openWithRecordings([{ id: "rec-1", status: data.status }])
        const shown = row("rec-1")
        compare(part("statusLabel", shown).text, data.label)
        verify(Qt.colorEqual(part("statusLabel", shown).color, Tones.colors(data.tone).foreground))
        compare(part("statusDot", shown).tone, data.tone)
        compare(part("retryButton", shown).visible, data.retry)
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

    function openGear() {
        mouseClick(part("gearButton"))
        const menu = part("gearPopup")
        tryVerify(() => menu.opened)
        return menu
    }

    function test_gearMenuLines() {
        open(fixture.start(true))
        openGear()
        compare(part("gearUpdatesItem").text, "Updates")
        compare(part("gearDiskItem").text, "Disk: Checking...")
        compare(part("gearVersionItem").text, "v1.4.0+7 · Stable")
        verify(!part("gearDiskItem").enabled)
        verify(!part("gearVersionItem").enabled)
    }

    function test_updatesDialogOnLinux() {
        open(fixture.startWithUpdates("linux"))
        openGear()
        mouseClick(part("gearUpdatesItem"))
        const dialog = part("updatesDialog")
        tryVerify(() => dialog.opened)
        verify(part("versionCard").visible)
        compare(part("lastCheckCard").value, "Not yet")
        verify(!part("channelSection").visible)
        verify(!part("windowsTrackSection").visible)
        verify(!part("updatePanel").visible)
        verify(!part("checkForUpdatesButton").visible)
        verify(!part("updateErrorBanner").visible)
        compare(part("bannerText", part("updateMessageBanner")).text,
                "Desktop updates are not configured for this platform yet.")
        mouseClick(part("closeUpdatesButton"))
        tryVerify(() => !dialog.visible)
    }
}
