import QtQuick
import QtTest
import Quillmarch.Recorder

// The dashboard's leaf components, given plain values.
TestCase {
    id: testCase

    name: "DashboardParts"
    when: windowShown
    // TestCase hides itself; the parts under test must be shown to be pressed.
    visible: true
    width: 800
    height: 600

    Component {
        id: meterComponent

        LevelMeter {
            width: 300
        }
    }

    Component {
        id: dialogComponent

        ConfirmDialog {
            title: "Discard recording?"
            body: "This will permanently delete the recording from this device."
            confirmText: "Discard"
        }
    }

    Component {
        id: selectorComponent

        ModeSelector {}
    }

    Component {
        id: buttonComponent

        RecordButton {
            label: "Record"
            iconCode: Icons.recordDot
            diameter: 88
        }
    }

    Component {
        id: clockComponent

        TabularClock {}
    }

    Component {
        id: spyComponent

        SignalSpy {}
    }


    function spy(target, signalName) {
        return createTemporaryObject(spyComponent, testCase, { "target": target, "signalName": signalName })
    }

    // The clock keeps its width and every character its place whatever the digits read.
    function test_clockDigitsKeepTheirPlaces_data() {
        return [
            { "tag": "idle size", "pixelSize": 44 },
            { "tag": "running size", "pixelSize": 56 },
        ]
    }

    function test_clockDigitsKeepTheirPlaces(data) {
        const clock = createTemporaryObject(clockComponent, testCase,
                                            { "text": "00:00:00", "pixelSize": data.pixelSize })
        const row = findChild(clock, "clockCells")
        const places = () => Array.from(row.children).filter((cell) => cell.text !== undefined).map((cell) => cell.x)
        waitForRendering(clock)
        const width = clock.implicitWidth
        const before = places()
        compare(before.length, 8)
        for (const text of ["11:11:11", "01:47:19", "88:88:88", "99:59:59"]) {
            clock.text = text
            waitForRendering(clock)
            compare(clock.implicitWidth, width, text)
            compare(places(), before, text)
        }
        // The glyphs are Signika Bold's own, at the size asked for.
        const cell = Array.from(row.children).find((child) => child.text !== undefined)
        compare(cell.fontInfo.family, "Signika")
        compare(cell.fontInfo.weight, Font.Bold)
        compare(cell.fontInfo.pixelSize, data.pixelSize)
        // Wide enough for the widest digit with the spacing after it.
        verify(width > 6 * cell.contentWidth)
    }

    function test_levelMeter_data() {
        return [
            { "tag": "0.78 stays gold", "level": 0.78, "width": 234, "end": "#D0B06A" },
            { "tag": "0.79 turns wine", "level": 0.79, "width": 237, "end": "#8B4A52" },
            { "tag": "above 1 fills the track", "level": 1.7, "width": 300, "end": "#8B4A52" },
            { "tag": "negative draws nothing", "level": -0.2, "width": 0, "end": "#D0B06A" },
        ]
    }

    function test_levelMeter(data) {
        const meter = createTemporaryObject(meterComponent, testCase, { "level": data.level })
        const fill = findChild(meter, "levelFill")
        fuzzyCompare(fill.width, data.width, 0.01)
        compare(fill.visible, data.width > 0)
        compare(meter.height, 6)
        verify(Qt.colorEqual(meter.endColor, data.end))
        verify(Qt.colorEqual(fill.gradient.stops[1].color, data.end))
        verify(Qt.colorEqual(fill.gradient.stops[0].color, "#E7C46A"))
    }

    function test_confirmDialogAnswers_data() {
        return [
            { "tag": "confirm", "how": "confirm", "confirmed": 1, "declined": 0 },
            { "tag": "cancel", "how": "cancel", "confirmed": 0, "declined": 1 },
            { "tag": "escape", "how": "escape", "confirmed": 0, "declined": 1 },
            { "tag": "click outside", "how": "outside", "confirmed": 0, "declined": 1 },
        ]
    }

    function test_confirmDialogAnswers(data) {
        const dialog = createTemporaryObject(dialogComponent, testCase)
        const confirmed = spy(dialog, "confirmed")
        const declined = spy(dialog, "declined")
        dialog.open()
        tryVerify(() => dialog.opened)
        if (data.how === "confirm")
            mouseClick(findChild(dialog.footer, "dialogConfirmButton"))
        else if (data.how === "cancel")
            mouseClick(findChild(dialog.footer, "dialogCancelButton"))
        else if (data.how === "escape")
            keyClick(Qt.Key_Escape)
        else
            mouseClick(testCase, 5, 5)
        tryVerify(() => !dialog.visible)
        compare(confirmed.count, data.confirmed)
        compare(declined.count, data.declined)
    }

    // Every tap reports, also on the current segment; the selector never changes its own mode.
    function test_modeSelectorReportsEveryTap() {
        const selector = createTemporaryObject(selectorComponent, testCase, { "mode": CaptureMode.MicOnly })
        const requested = spy(selector, "modeRequested")
        mouseClick(findChild(selector, "micOnlySegment"))
        mouseClick(findChild(selector, "appAudioSegment"))
        compare(requested.count, 2)
        compare(requested.signalArguments[0][0], CaptureMode.MicOnly)
        compare(requested.signalArguments[1][0], CaptureMode.MicPlusAppAudio)
        compare(selector.mode, CaptureMode.MicOnly)
    }

    function test_keyboardPressesAndDisabledButtonsIgnoreTaps() {
        const button = createTemporaryObject(buttonComponent, testCase)
        const clicked = spy(button, "clicked")
        button.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Return)
        compare(clicked.count, 2)
        button.enabled = false
        mouseClick(button)
        compare(clicked.count, 2)
        const circle = findChild(button, "circle")
        tryVerify(() => Qt.colorEqual(circle.color, Qt.rgba(0xE5 / 255, 0x39 / 255, 0x35 / 255, 0.3)))
    }

    function test_permissionPromptWording_data() {
        return [
            { "tag": "macos", "platform": "macos", "title": "Screen Recording access needed",
              "settings": true, "refresh": false },
            { "tag": "windows", "platform": "windows", "title": "Screen Recording access needed",
              "settings": true, "refresh": false },
            { "tag": "linux", "platform": "linux", "title": "No application is playing audio",
              "settings": false, "refresh": true },
        ]
    }

    Component {
        id: promptComponent

        PermissionPrompt {}
    }

    function test_permissionPromptWording(data) {
        const prompt = createTemporaryObject(promptComponent, testCase,
                                             { "controller": fixture.start(false), "platform": data.platform })
        compare(findChild(prompt, "permissionTitle").text, data.title)
        compare(findChild(prompt, "systemSettingsButton").visible, data.settings)
        compare(findChild(prompt, "restartAppButton").visible, data.settings)
        compare(findChild(prompt, "refreshSourcesButton").visible, data.refresh)
        compare(prompt.width, 340)
    }

    // The label a theme button draws its text with.
    function buttonLabel(button) {
        const children = button.contentItem.children
        for (let i = 0; i < children.length; ++i) {
            if (children[i].text === button.text)
                return children[i]
        }
        return null
    }

    // Where a button's text stands, in the window.
    function baselineOf(button) {
        return button.mapToItem(null, 0, button.baselineOffset).y
    }

    // Assistive tools read the checked segment as soon as they connect, before any tap; a tap the owner
    // refuses leaves it as it was.
    function test_modeSelectorCheckedFromTheStart_data() {
        return [
            { "tag": "mic only", "mode": CaptureMode.MicOnly, "checked": "micOnlySegment", "other": "appAudioSegment" },
            { "tag": "mic and app audio", "mode": CaptureMode.MicPlusAppAudio, "checked": "appAudioSegment",
              "other": "micOnlySegment" },
        ]
    }

    function test_modeSelectorCheckedFromTheStart(data) {
        const selector = createTemporaryObject(selectorComponent, testCase, { "mode": data.mode })
        const checked = findChild(selector, data.checked)
        const other = findChild(selector, data.other)
        let state = fixture.accessibleState(checked)
        compare(state.checkable, true)
        compare(state.checked, true)
        compare(fixture.accessibleState(other).checked, false)
        mouseClick(other)
        compare(selector.mode, data.mode)
        compare(fixture.accessibleState(checked).checked, true)
        compare(fixture.accessibleState(other).checked, false)
        // The owner takes the tap: the marks follow.
        selector.mode = data.mode === CaptureMode.MicOnly ? CaptureMode.MicPlusAppAudio : CaptureMode.MicOnly
        compare(fixture.accessibleState(checked).checked, false)
        compare(fixture.accessibleState(other).checked, true)
    }

    // On macOS and Windows both buttons of the 340 px panel show their words whole, side by side at one
    // width and one height.
    function test_permissionButtonsShowTheirWholeLabels_data() {
        return [ { "tag": "macos", "platform": "macos" }, { "tag": "windows", "platform": "windows" } ]
    }

    function test_permissionButtonsShowTheirWholeLabels(data) {
        const prompt = createTemporaryObject(promptComponent, testCase,
                                             { "controller": fixture.start(false), "platform": data.platform })
        waitForRendering(prompt)
        const settings = findChild(prompt, "systemSettingsButton")
        const restart = findChild(prompt, "restartAppButton")
        fuzzyCompare(settings.width, restart.width, 0.5)
        fuzzyCompare(settings.height, restart.height, 0.5)
        for (const button of [settings, restart]) {
            const label = buttonLabel(button)
            verify(label, "no label on " + button.objectName)
            compare(label.elide, Text.ElideNone)
            verify(!label.truncated, button.objectName + " cuts its text")
            verify(label.contentWidth <= label.width + 0.5, button.objectName + " overflows")
            verify(label.x >= 0 && label.x + label.width <= button.contentItem.width + 0.5)
        }
        // "System Settings" cannot stand on one line there: it wraps rather than losing a word.
        verify(buttonLabel(settings).lineCount > 1)
    }

    // A text button beside a filled one: their texts stand on one baseline.
    function test_confirmDialogButtonsShareOneBaseline() {
        const dialog = createTemporaryObject(dialogComponent, testCase)
        dialog.open()
        tryVerify(() => dialog.opened)
        waitForRendering(testCase)
        const cancel = findChild(dialog.footer, "dialogCancelButton")
        const confirm = findChild(dialog.footer, "dialogConfirmButton")
        verify(cancel.height < confirm.height)
        fuzzyCompare(baselineOf(cancel), baselineOf(confirm), 0.5)
        dialog.close()
        tryVerify(() => !dialog.visible)
    }

    // The round button's press is the theme's ink, its hover the theme's highlight.
    function test_roundButtonInk() {
        const button = createTemporaryObject(buttonComponent, testCase)
        const ink = findChild(button, "inkWash")
        mousePress(button, button.width / 2, button.diameter / 2)
        tryVerify(() => button.pressed)
        verify(Qt.colorEqual(ink.color, Qt.rgba(0xD0 / 255, 0xB0 / 255, 0x6A / 255, 0.12)))
        mouseRelease(button, button.width / 2, button.diameter / 2)
        tryVerify(() => !button.pressed)
        verify(!Qt.colorEqual(ink.color, Qt.rgba(0xD0 / 255, 0xB0 / 255, 0x6A / 255, 0.12)))
    }

    // The small body text keeps its 1.4 line height; half the extra space stands above the line, half
    // under it.
    function test_permissionStepsKeepTheirLineHeight() {
        const prompt = createTemporaryObject(promptComponent, testCase,
                                             { "controller": fixture.start(false), "platform": "macos" })
        waitForRendering(prompt)
        const labels = findAll(prompt, (item) => item.text === "Open System Settings and enable Quillmarch Recorder"
                                                 || item.text === "Restart the app for the permission to take effect")
        compare(labels.length, 2)
        for (const label of labels) {
            compare(label.lineHeight, 1.4)
            // Within a fraction of a pixel of half the extra space of a drawn line (the font's own line
            // height is rounded when it is laid out).
            const line = label.contentHeight / label.lineCount
            fuzzyCompare(label.topPadding, line * (1 - 1 / 1.4) / 2, 0.5)
            verify(label.topPadding > 0)
            fuzzyCompare(label.bottomPadding, -label.topPadding, 0.01)
        }
    }

    function findAll(item, accept) {
        let found = []
        if (accept(item))
            found.push(item)
        const children = item.children
        for (let i = 0; children && i < children.length; ++i)
            found = found.concat(findAll(children[i], accept))
        return found
    }
}
