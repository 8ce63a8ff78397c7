import QtQuick
import QtTest
import Quillmarch.Recorder

// The dashboard over a real controller on the fake host (signed in against the stand-in service), driven
// by real presses.
TestCase {
    id: testCase

    name: "DashboardScreen"
    when: windowShown
    // TestCase hides itself; the parts under test must be shown to be pressed.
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

    Component {
        id: spyComponent

        SignalSpy {}
    }

    property var screen: null

    function open(controller) {
        screen = createTemporaryObject(screenComponent, testCase, { "controller": controller })
        verify(screen)
        waitForRendering(screen)
        return screen
    }

    function part(name) {
        const found = findChild(screen, name)
        verify(found, "no part named " + name)
        return found
    }

    function spy(target, signalName) {
        return createTemporaryObject(spyComponent, testCase, { "target": target, "signalName": signalName })
    }

    function press(name) {
        const button = part(name)
        tryVerify(() => button.visible, 5000, name + " is not shown")
        mouseClick(button)
    }

    // The status the centre stage draws, which follows the controller's notifications.
    function status() {
        return part("centerStage").status
    }

    function startRecording() {
        const controller = fixture.start(true)
        open(controller)
        // Nothing to stop yet: the window closes at once.
        compare(screen.interceptClose(), false)
        tryVerify(() => part("recordButton").enabled)
        press("recordButton")
        tryVerify(() => status() === RecordingStatus.Recording, 5000)
        return controller
    }

    function finishRecording() {
        startRecording()
        press("doneButton")
        tryVerify(() => status() === RecordingStatus.Stopped, 5000)
    }

    function errorToasts(presentedSpy) {
        let count = 0
        for (const call of presentedSpy.signalArguments) {
            if (call[1] === Tones.Error)
                ++count
        }
        return count
    }

    // ---- Screen and top bar ----

    function test_signedOutWithoutCampaign() {
        open(fixture.start(false))
        verify(part("signInButton").visible)
        verify(part("signInButton").enabled)
        verify(!part("campaignSelector").visible)
        verify(!part("stageCaption").visible)
        verify(!part("recordButton").enabled)
        compare(part("stageClock").text, "00:00:00")
        compare(part("stageClock").font.pixelSize, 44)
        compare(part("brandLogo").height, 22)
    }

    function test_trayLeavesOutTheActiveRecording() {
        startRecording()
        verify(!part("trayLoader").active)
        const stage = part("centerStage")
        fuzzyCompare(stage.y + stage.height, screen.height, 0.5)
        press("doneButton")
        tryVerify(() => part("uploadButton").visible, 5000)
        verify(!part("trayLoader").active)
        press("uploadButton")
        tryVerify(() => part("trayLoader").active, 10000)
        tryVerify(() => part("recordButton").visible)
        // The upload's notice stands above the tray, not over its rows.
        const toast = part("toast")
        tryVerify(() => toast.shown, 5000)
        // Read again until the layout has settled: the tray grows as its rows arrive.
        const tray = part("trayLoader")
        tryVerify(() => tray.height > 0 && toast.y + toast.height <= tray.mapToItem(screen, 0, 0).y, 5000,
                  "the toast covers the tray")
    }

    function test_signingOutSwapsTheTopBar() {
        open(fixture.start(true))
        verify(part("campaignSelector").visible)
        compare(part("campaignSelector").displayText, "The Sunken Archive")
        verify(part("accountEmail").visible)
        verify(!part("signInButton").visible)
        press("gearButton")
        const signOut = part("signOutItem")
        tryVerify(() => signOut.visible)
        mouseClick(signOut)
        tryVerify(() => part("signInButton").visible, 5000)
        verify(!part("campaignSelector").visible)
        verify(!part("accountEmail").visible)
        verify(!part("gearMenu").visible)
    }

    function test_campaignPickedInTheSelector() {
        open(fixture.start(true))
        const selector = part("campaignSelector")
        mouseClick(selector)
        tryVerify(() => selector.popup.opened)
        const list = selector.popup.contentItem
        tryVerify(() => list.count === 2)
        mouseClick(list.itemAtIndex(1))
        tryVerify(() => !selector.popup.visible)
        compare(screen.controller.selectedCampaign.name, "Ashes over Vellmoor")
        compare(selector.displayText, "Ashes over Vellmoor")
        compare(part("stageCaption").text, "Ashes over Vellmoor")
    }

    // ---- Toasts ----

    function test_sameErrorTwiceIsOneToastUntilCleared() {
        open(fixture.start(false))
        const toast = part("toast")
        const presented = spy(toast, "presented")
        fixture.failOpeningUrls("No browser is installed")
        press("signInButton")
        tryVerify(() => errorToasts(presented) === 1, 5000)
        compare(toast.tone, Tones.Error)
        compare(toast.duration, 6000)
        // Further notifications with the same error set show nothing new.
        fixture.listSources([{ "id": "app-1", "displayName": "Tavern Music" }])
        press("appAudioSegment")
        tryVerify(() => part("appAudioDropdown") !== null)
        fixture.settle()
        compare(toast.pending, null)
        compare(errorToasts(presented), 1)
        // Signing in again clears the error before it fails the same way: a second toast.
        press("signInButton")
        tryVerify(() => errorToasts(presented) === 2, 5000)
    }

    function test_noticeThenErrorLeavesTheError() {
        // Start-up ends with both a recovery notice and a connection error in one notification.
        const controller = fixture.prepare(false, true)
        fixture.seed("rec-cut-short", "PAUSED", 30)
        open(controller)
        const toast = part("toast")
        const presented = spy(toast, "presented")
        fixture.beginBootstrap()
        tryVerify(() => fixture.bootstrapped(), 10000)
        verify(controller.noticeMessage.length > 0)
        verify(controller.errorMessage.length > 0)
        tryVerify(() => toast.shown)
        fixture.settle()
        compare(toast.pending, null)
        compare(presented.count, 1)
        compare(toast.message, controller.errorMessage)
        compare(toast.tone, Tones.Error)
        compare(toast.duration, 6000)
    }

    // A warning about the microphone is a toast of its own tone, once per event: the host tells each
    // silent stretch once, and the same text told again is a new toast.
    function test_microphoneWarningsToastOncePerEvent() {
        const controller = startRecording()
        const toast = part("toast")
        const presented = spy(toast, "presented")
        const warnings = () => presented.signalArguments.filter(call => call[1] === Tones.Warning)
                                                        .map(call => call[0])
        const silent = "Your microphone has been silent for a minute. Check that it is not muted."
        const muted = "Your microphone is muted in the system's sound settings."
        fixture.emitRecorderEvent("microphone_silent")
        tryCompare(controller, "warningMessage", silent)
        tryVerify(() => warnings().length === 1, 5000)
        fixture.emitRecorderEvent("microphone_silent")
        tryVerify(() => warnings().length === 2, 5000)
        fixture.emitRecorderEvent("microphone_muted")
        tryVerify(() => warnings().length === 3, 5000)
        // A level reading and other notifications leave the warning's toast alone.
        fixture.emitLevel(0.5)
        tryCompare(controller, "inputLevel", 0.5)
        fixture.settle()
        compare(warnings(), [silent, silent, muted])
    }

    function test_noticeToastLastsFourSeconds() {
        open(fixture.start(false))
        const toast = part("toast")
        press("signInButton")
        tryVerify(() => toast.shown && toast.tone === Tones.Info, 5000)
        compare(toast.message, "Finish sign in in your browser. Quillmarch Recorder will return here automatically.")
        compare(toast.duration, 4000)
    }

    // No browser could be opened: the window says so and shows the sign-in address with a button that
    // copies it, and never promises to return here by itself.
    function test_signInWithoutABrowserShowsTheAddressToCopy() {
        const controller = fixture.start(false)
        open(controller)
        const presented = spy(part("toast"), "presented")
        fixture.failOpeningUrls("No application could open the sign-in page.")
        verify(!part("signInLinkPanel").visible)
        press("signInButton")
        tryVerify(() => part("signInLinkPanel").visible, 5000)
        verify(controller.signInLink.indexOf("/recordings/native-auth?platform=") > 0)
        compare(part("signInLinkText").text, controller.signInLink)
        fixture.settle()
        for (const call of presented.signalArguments)
            verify(call[0].indexOf("return here automatically") < 0, call[0])
        press("copySignInLinkButton")
        const pasted = createTemporaryQmlObject("import QtQuick; TextEdit {}", testCase)
        pasted.paste()
        compare(pasted.text, controller.signInLink)
    }

    // Toasts look at the messages only when they change: ten level readings (a second of them) make no
    // toast re-evaluate. The screen is told it has shown texts the controller does not hold, so that any
    // look at the messages would show.
    function test_levelReadingsLeaveTheToastsAlone() {
        const controller = startRecording()
        const presented = spy(part("toast"), "presented")
        screen.lastNotice = "not the controller's"
        screen.lastError = "not the controller's"
        for (let reading = 1; reading <= 10; ++reading)
            fixture.emitLevel(reading / 10)
        tryCompare(controller, "inputLevel", 1.0)
        compare(screen.lastNotice, "not the controller's")
        compare(screen.lastError, "not the controller's")
        compare(presented.count, 0)
        // A change of the messages is looked at.
        fixture.emitRecorderError("The microphone stopped answering.")
        tryCompare(screen, "lastError", "The microphone stopped answering.")
        compare(screen.lastNotice, "")
    }

    // The transport, the upload confirmation and the tray's row actions show what the controller allows;
    // its rules are tested against the controller itself.
    function test_controlsBindToTheControllersAvailability() {
        const controller = startRecording()
        compare(part("pauseButton").enabled, controller.canPause)
        compare(part("doneButton").enabled, controller.canStop)
        press("pauseButton")
        tryVerify(() => controller.canResume && part("resumeButton").enabled, 5000)
        compare(part("doneButton").enabled, controller.canStop)
        press("doneButton")
        tryVerify(() => status() === RecordingStatus.Stopped, 5000)
        tryVerify(() => controller.canUpload && part("uploadButton").enabled)
        compare(part("discardButton").enabled, controller.canDiscard)
        // Signed out, "Upload Chapter" stays offered and its press says why nothing happens.
        controller.signOut()
        tryVerify(() => !controller.isSignedIn)
        verify(part("uploadButton").enabled)
        press("uploadButton")
        tryCompare(controller, "errorMessage", controller.uploadRefusal)
        compare(controller.errorMessage, "Sign in again before uploading.")
    }

    // ---- Foreground, busy ----

    function test_foregroundRefreshesOnlyInAppAudioMode() {
        open(fixture.start(false))
        const before = fixture.calls("listAppAudioSources")
        screen.applicationState = Qt.ApplicationInactive
        screen.applicationState = Qt.ApplicationActive
        fixture.settle()
        compare(fixture.calls("listAppAudioSources"), before)
        press("appAudioSegment")
        tryVerify(() => fixture.calls("listAppAudioSources") === before + 1)
        screen.applicationState = Qt.ApplicationInactive
        screen.applicationState = Qt.ApplicationActive
        tryVerify(() => fixture.calls("listAppAudioSources") === before + 2)
        // The current segment tapped again still refreshes.
        press("appAudioSegment")
        tryVerify(() => fixture.calls("listAppAudioSources") === before + 3)
        press("micOnlySegment")
        screen.applicationState = Qt.ApplicationInactive
        screen.applicationState = Qt.ApplicationActive
        fixture.settle()
        compare(fixture.calls("listAppAudioSources"), before + 3)
    }

    function test_busyShowsTheBarAndDisablesSignIn() {
        open(fixture.start(false))
        verify(!part("busyBar").visible)
        fixture.holdNext("openExternalUrl")
        press("signInButton")
        tryVerify(() => screen.controller.isBusy)
        verify(part("busyBar").visible)
        compare(part("busyBar").height, 2)
        verify(!part("signInButton").enabled)
        const before = fixture.calls("openExternalUrl")
        mouseClick(part("signInButton"))
        compare(fixture.calls("openExternalUrl"), before)
        fixture.release()
        tryVerify(() => !screen.controller.isBusy)
        verify(!part("busyBar").visible)
        verify(part("signInButton").enabled)
    }

    // ---- Centre stage and transport ----

    function test_transportDisabledWhileBusy() {
        const controller = fixture.start(true)
        open(controller)
        fixture.holdNext("runPreflight")
        press("recordButton")
        tryVerify(() => controller.isBusy)
        verify(!part("recordButton").enabled)
        fixture.release({ "ready": true })
        tryVerify(() => status() === RecordingStatus.Recording, 5000)
        tryVerify(() => !controller.isBusy)
        verify(part("pauseButton").enabled)
        verify(part("doneButton").enabled)
        fixture.holdNext("stopRecording")
        press("doneButton")
        tryVerify(() => controller.isBusy)
        verify(!part("pauseButton").enabled)
        verify(!part("doneButton").enabled)
        fixture.release()
        tryVerify(() => status() === RecordingStatus.Stopped, 5000)
    }

    function test_recordingPauseResume() {
        const controller = startRecording()
        compare(part("stageCaption").text, "Recording to The Sunken Archive")
        verify(Qt.colorEqual(part("stageCaption").color, "#E7C46A"))
        compare(part("stageClock").font.pixelSize, 56)
        verify(Qt.colorEqual(part("stageClock").color, "#F5F0E6"))
        verify(part("levelMeter").visible)
        verify(!part("modeSelector").visible)
        verify(!part("recordButton").visible)
        fixture.emitLevel(0.5)
        tryCompare(part("levelMeter"), "level", 0.5)
        press("pauseButton")
        tryVerify(() => status() === RecordingStatus.Paused, 5000)
        verify(part("pausedLabel").visible)
        verify(Qt.colorEqual(part("stageClock").color, "#E7C46A"))
        verify(part("resumeButton").enabled)
        press("resumeButton")
        tryVerify(() => status() === RecordingStatus.Recording, 5000)
        verify(!part("pausedLabel").visible)
    }

    function test_interruptedShowsPausedResumeAndMeter() {
        startRecording()
        fixture.emitInterrupted()
        tryVerify(() => status() === RecordingStatus.Interrupted, 5000)
        verify(part("pausedLabel").visible)
        verify(part("resumeButton").visible)
        verify(part("resumeButton").enabled)
        verify(part("doneButton").enabled)
        verify(part("levelMeter").visible)
    }

    function test_finishedShowsSessionComplete() {
        finishRecording()
        compare(part("stageCaption").text, "Session complete")
        verify(Qt.colorEqual(part("stageCaption").color, "#D8F3EC"))
        compare(part("stageClock").font.pixelSize, 56)
        verify(Qt.colorEqual(part("stageClock").color, "#D8F3EC"))
        verify(!part("levelMeter").visible)
        verify(!part("pauseButton").visible)
        verify(!part("doneButton").visible)
        verify(part("uploadButton").enabled)
        verify(part("discardButton").enabled)
    }

    // ---- Capture mode and app audio ----

    function test_appAudioModeNeedsASource() {
        open(fixture.start(true))
        verify(part("recordButton").enabled)
        press("appAudioSegment")
        tryVerify(() => findChild(screen, "permissionPrompt") !== null)
        verify(!part("recordButton").enabled)
        press("micOnlySegment")
        verify(part("recordButton").enabled)
        tryVerify(() => findChild(screen, "permissionPrompt") === null)
    }

    function test_promptShowsWhyNothingCanBeRecorded() {
        open(fixture.start(true))
        const reason = "The sound server is not running, so nothing can be recorded. Start it, or sign out "
                     + "of the desktop and in again, and try again."
        fixture.answerPreflight({ "ready": false, "reason": reason })
        press("appAudioSegment")
        tryVerify(() => findChild(screen, "permissionPrompt") !== null)
        tryCompare(part("permissionTitle"), "text", reason)
        verify(!part("permissionStep1").visible)
        verify(!part("permissionStep2").visible)
        verify(part("refreshSourcesButton").visible)

        // Once the server is back, the panel asks for an application again.
        fixture.answerPreflight({ "ready": true })
        press("refreshSourcesButton")
        tryCompare(part("permissionTitle"), "text", "No application is playing audio")
        verify(part("permissionStep1").visible)
        verify(part("permissionStep2").visible)
    }

    function test_promptGivesWayWhenAppsAreListed() {
        open(fixture.start(true))
        press("appAudioSegment")
        tryVerify(() => findChild(screen, "permissionPrompt") !== null)
        compare(part("permissionTitle").text, "No application is playing audio")
        fixture.listSources([{ "id": "app-1", "displayName": "Tavern Music" },
                             { "id": "app-2", "displayName": "Voice Chat" }])
        press("refreshSourcesButton")
        tryVerify(() => findChild(screen, "appAudioDropdown") !== null, 5000)
        tryVerify(() => findChild(screen, "permissionPrompt") === null)
        const dropdown = part("appAudioDropdown")
        compare(dropdown.width, 280)
        compare(dropdown.displayText, "Tavern Music")
        verify(part("recordButton").enabled)
        // Picking the other source goes through the controller.
        mouseClick(dropdown)
        tryVerify(() => dropdown.popup.opened)
        tryVerify(() => dropdown.popup.contentItem.count === 2)
        mouseClick(dropdown.popup.contentItem.itemAtIndex(1))
        tryVerify(() => !dropdown.popup.visible)
        compare(screen.controller.selectedAppAudioSource.id, "app-2")
        compare(dropdown.displayText, "Voice Chat")
    }

    function test_selectedSourceNotListedShowsTheHint() {
        open(fixture.start(true))
        fixture.listSources([{ "id": "app-1", "displayName": "Tavern Music" },
                             { "id": "app-2", "displayName": "Voice Chat" }])
        press("appAudioSegment")
        tryVerify(() => findChild(screen, "appAudioDropdown") !== null, 5000)
        const dropdown = part("appAudioDropdown")
        tryCompare(dropdown, "displayText", "Tavern Music")
        mouseClick(dropdown)
        tryVerify(() => dropdown.popup.opened)
        tryVerify(() => dropdown.popup.contentItem.count === 2)
        mouseClick(dropdown.popup.contentItem.itemAtIndex(1))
        tryVerify(() => !dropdown.popup.visible)
        compare(dropdown.contentItem.text, "Voice Chat")
        // A selection the list does not hold: neither its name nor the one shown before.
        fixture.selectSource("app-9", "Old Radio")
        compare(screen.controller.selectedAppAudioSource.id, "app-9")
        compare(dropdown.currentIndex, -1)
        compare(dropdown.contentItem.text, "Choose an app")
        verify(Qt.colorEqual(dropdown.contentItem.color, QuillmarchTheme.inputField.hintColor))
        compare(dropdown.Accessible.name, "Choose an app")
        // Choosing from the list shows the choice again.
        mouseClick(dropdown)
        tryVerify(() => dropdown.popup.opened)
        mouseClick(dropdown.popup.contentItem.itemAtIndex(0))
        tryVerify(() => !dropdown.popup.visible)
        compare(screen.controller.selectedAppAudioSource.id, "app-1")
        compare(dropdown.contentItem.text, "Tavern Music")
    }

    // ---- Upload confirmation ----

    function test_uploadAndDiscardDisabledWhileBusy() {
        finishRecording()
        const controller = screen.controller
        fixture.holdNext("openExternalUrl")
        controller.beginBrowserSignIn()
        tryVerify(() => controller.isBusy)
        verify(!part("uploadButton").enabled)
        verify(!part("discardButton").enabled)
        mouseClick(part("discardButton"))
        verify(!part("discardDialog").visible)
        fixture.release()
        tryVerify(() => !controller.isBusy)
        verify(part("uploadButton").enabled)
        verify(part("discardButton").enabled)
    }

    function test_discardAnswers_data() {
        return [
            { "tag": "cancel", "how": "cancel", "discarded": false },
            { "tag": "escape", "how": "escape", "discarded": false },
            { "tag": "click outside", "how": "outside", "discarded": false },
            { "tag": "confirm", "how": "confirm", "discarded": true },
        ]
    }

    function test_discardAnswers(data) {
        finishRecording()
        const id = screen.controller.activeRecording.id
        const dialog = part("discardDialog")
        press("discardButton")
        tryVerify(() => dialog.opened)
        if (data.how === "cancel")
            mouseClick(findChild(dialog.footer, "dialogCancelButton"))
        else if (data.how === "escape")
            keyClick(Qt.Key_Escape)
        else if (data.how === "outside")
            mouseClick(screen, 10, screen.height - 10)
        else
            mouseClick(findChild(dialog.footer, "dialogConfirmButton"))
        tryVerify(() => !dialog.visible)
        if (data.discarded) {
            tryVerify(() => !screen.controller.hasActiveRecording, 5000)
            tryVerify(() => fixture.storedStatus(id) === "", 5000)
            verify(part("recordButton").visible)
        } else {
            fixture.settle()
            compare(status(), RecordingStatus.Stopped)
            compare(fixture.storedStatus(id), "STOPPED")
        }
    }

    // ---- The two faults ----

    function test_stoppedRecordingComesBackAfterARestart() {
        const controller = fixture.prepare(true)
        fixture.seed("rec-finished", "STOPPED", 10)
        open(controller)
        fixture.beginBootstrap()
        tryVerify(() => fixture.bootstrapped(), 10000)
        tryVerify(() => part("uploadButton").visible)
        compare(part("stageCaption").text, "Session complete")
        verify(!part("trayLoader").active)
    }

    // "Stop and Quit" while another command holds the controller busy: the recording is stopped once the
    // controller is free, and only then does the window quit.
    function test_stopAndQuitWaitsForABusyController() {
        const controller = startRecording()
        const quit = spy(screen, "quitRequested")
        const id = controller.activeRecording.id
        fixture.holdNext("openExternalUrl")
        controller.beginBrowserSignIn()
        tryVerify(() => controller.isBusy)
        verify(screen.interceptClose())
        const question = part("closeQuestion")
        tryVerify(() => question.opened)
        mouseClick(findChild(question.footer, "dialogConfirmButton"))
        tryVerify(() => !question.visible)
        compare(quit.count, 0)
        compare(fixture.calls("stopRecording"), 0)
        fixture.release()
        tryCompare(quit, "count", 1, 5000)
        compare(fixture.calls("stopRecording"), 1)
        compare(fixture.storedStatus(id), "STOPPED")
    }

    function test_closingWhileRecordingAsksFirst() {
        startRecording()
        const quit = spy(screen, "quitRequested")
        const question = part("closeQuestion")
        verify(screen.interceptClose())
        tryVerify(() => question.opened)
        compare(question.title, "Stop recording and quit?")
        compare(question.body, "The recording is stopped and kept on this computer.")
        mouseClick(findChild(question.footer, "dialogCancelButton"))
        tryVerify(() => !question.visible)
        fixture.settle()
        compare(quit.count, 0)
        compare(status(), RecordingStatus.Recording)
        const id = screen.controller.activeRecording.id
        verify(screen.interceptClose())
        tryVerify(() => question.opened)
        mouseClick(findChild(question.footer, "dialogConfirmButton"))
        tryCompare(quit, "count", 1, 5000)
        compare(fixture.storedStatus(id), "STOPPED")
    }
}
