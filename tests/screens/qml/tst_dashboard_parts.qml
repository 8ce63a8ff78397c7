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
}
