// What the user may do, as the controller answers it: each command's enabled state and refusal text in
// every state the dashboard draws, the commands refusing through the same answer, and the capture mode
// the next recording starts in.

#include "controllers/recorder_controller.h"
#include "services/host_channels.h"
#include "support/controller_harness.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

// The commands in the order of the table's columns, by the names of their view properties.
const QStringList kCommands{QStringLiteral("record"), QStringLiteral("pause"),  QStringLiteral("resume"),
                            QStringLiteral("stop"),   QStringLiteral("upload"), QStringLiteral("discard")};

// The refusal texts by short name; "" is no refusal.
QString refusalText(const QString &name) {
    // The expected wordings are spelled out here and compared character for character with the
    // controller's refusal text and with its view property, so a change of wording in the
    // controller has to be made here too.
    static const QHash<QString, QString> texts{
        {QString(), QString()},
        {QStringLiteral("busy"), QStringLiteral("The recorder is busy; try again in a moment.")},
        {QStringLiteral("signIn"), QStringLiteral("Sign in and choose a campaign before recording.")},
        {QStringLiteral("pickApp"),
         QStringLiteral("Pick the desktop app whose audio should be captured before you start.")},
        {QStringLiteral("finishCurrent"),
         QStringLiteral("Finish the current recording before you start another one.")},
        {QStringLiteral("nothing"), QStringLiteral("Nothing is being recorded.")},
        {QStringLiteral("alreadyPaused"), QStringLiteral("The recording is already paused.")},
        {QStringLiteral("notPaused"), QStringLiteral("The recording is not paused.")},
        {QStringLiteral("finished"),
         QStringLiteral("The recording is finished; upload or discard it in the window.")},
        {QStringLiteral("nothingFinished"),
         QStringLiteral("There is no finished recording to upload or discard.")},
        {QStringLiteral("signInUpload"), QStringLiteral("Sign in again before uploading.")},
    };
    // An unknown short name would look up as an empty text, which the table reads as "this command
    // runs", so a mistyped name in a row has to stop here instead of turning into a different
    // expectation.
    Q_ASSERT(texts.contains(name));
    return texts.value(name);
}

// The host method each command would call first; a refused command must not reach it.
QString hostMethodOf(const QString &command) {
    if (command == QLatin1String("record"))
        return QStringLiteral("runPreflight");
    if (command == QLatin1String("pause"))
        return QStringLiteral("pauseRecording");
    if (command == QLatin1String("resume"))
        return QStringLiteral("resumeRecording");
    if (command == QLatin1String("stop"))
        return QStringLiteral("stopRecording");
    // Upload and discard have no host method to count. The empty name tells the refusal loop to
    // skip the call comparison and rely on the recording, busy and error checks.
    return {};
}

} // namespace

// Runs each table row and test against its own controller harness while one dev service lives for
// the whole class. arrange() drives the controller into a state, refusalOf() asks what a command
// would answer, run() issues the command, and finish() tears the harness down after each row. A
// state that has to stay busy is held by m_gate, which blocks one scripted host call until
// finish() releases it.
class ControllerAvailabilityTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DevServiceFixture> m_service;
    std::unique_ptr<ControllerHarness> m_harness;
    // Set only by the "busy" and "stopping" steps. While it is held, the host call behind it does
    // not complete, so the controller's settled() must not be awaited before it is released.
    std::optional<HostGate> m_gate;

    // Valid only between started() and finish(), since it dereferences the harness that these two
    // create and reset.
    RecorderController &controller() { return m_harness->controller(); }

    // A controller on a working recorder, signed in (the first campaign selected) or not, listing the
    // given applications.
    RecorderController &started(bool signedIn, const QVariantList &sources = {}) {
        // Needs m_service, which initTestCase() creates. A fresh harness per call keeps
        // recordings, errors and host call counts of one row out of the next.
        m_harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
        // The session is stored before bootstrapped() runs, so it is already in place when the
        // controller starts up.
        if (signedIn)
            m_harness->storeSession(m_service->session());
        m_harness->scriptWorkingRecorder();
        m_harness->recorder(QStringLiteral("listAppAudioSources")).reply(sources);
        return m_harness->bootstrapped();
    }

    // Counts calls on the recorder channel since the harness was made. Startup may already have
    // made some, so callers compare with an earlier count unless they expect an absolute number.
    int hostCalls(const QString &method) const {
        return int(m_harness->host.callsTo(hostchannels::nativeRecorder, method).size());
    }

    // Brings the controller into the named state, as a person would get there.
    void arrange(const QString &situation) {
        // Steps run from left to right, so "recording, busy" first starts a recording and then
        // blocks the controller. A step such as "ready" matches no branch below and leaves the
        // freshly started controller as it is.
        const QStringList steps = situation.split(QStringLiteral(", "));
        const bool signedOut = steps.contains(QStringLiteral("signed out"));
        const bool withSource = steps.contains(QStringLiteral("app audio with a source"));
        // A signed-out start is used only when nothing has to be recorded first. "stopped, signed
        // out" starts signed in, because recording needs a session, and signs out once the
        // recording is finished; plain "signed out" starts without a session. The application list
        // also has to be decided here, before any step runs.
        RecorderController &c = started(
            !signedOut || steps.contains(QStringLiteral("stopped")),
            withSource
                ? QVariantList{QVariantMap{{QStringLiteral("id"), QStringLiteral("app-7")},
                                           {QStringLiteral("displayName"), QStringLiteral("Tabletop Audio")}}}
                : QVariantList{});
        for (const QString &step : steps) {
            if (step == QLatin1String("app audio without a source") ||
                step == QLatin1String("app audio with a source")) {
                c.selectCaptureMode(CaptureMode::micPlusAppAudio);
                // Choosing app audio starts a read of the application list, and whether recording
                // is possible depends on its result, so the state is not ready until the
                // controller has settled.
                await(c.settled());
            } else if (step == QLatin1String("recording")) {
                await(c.startRecording(CaptureMode::micOnly));
            } else if (step == QLatin1String("paused")) {
                await(c.startRecording(CaptureMode::micOnly));
                await(c.pauseRecordingAsync());
            } else if (step == QLatin1String("interrupted")) {
                await(c.startRecording(CaptureMode::micOnly));
                // The interruption comes from the host as an event, not from a command, so there
                // is no task to await; settled() waits for the controller to handle it.
                m_harness->emitRecorderEvent({{QStringLiteral("type"), QStringLiteral("interrupted")}});
                await(c.settled());
            } else if (step == QLatin1String("stopped")) {
                await(c.startRecording(CaptureMode::micOnly));
                await(c.stopRecordingAsync());
            } else if (step == QLatin1String("signed out") && c.session()) {
                // Reached only with a session present, so the plain "signed out" row, which never
                // had one, does not try to sign out.
                await(c.signOutAsync());
            } else if (step == QLatin1String("busy")) {
                // A sign-in whose browser has not opened yet holds the controller busy.
                m_gate = m_harness->app(QStringLiteral("openExternalUrl")).gate();
                // The task is deliberately not awaited: it cannot finish while the gate is held,
                // and waiting for it would hang the test. The gate is set up first so that the
                // call cannot slip through.
                c.beginBrowserSignInAsync();
                QTRY_VERIFY(c.isBusy());
            } else if (step == QLatin1String("stopping")) {
                m_gate = m_harness->recorder(QStringLiteral("stopRecording")).gate();
                c.stopRecordingAsync();
                // Waiting for the gate, not just for the busy flag, proves that the stop has got
                // as far as the host call. The recording is then still active with its stop
                // pending, which is the state the "stopping" row describes.
                QTRY_VERIFY(m_gate->reached());
                QVERIFY(c.isBusy());
            }
        }
    }

    std::optional<CommandRefusal> refusalOf(const QString &command) {
        RecorderController &c = controller();
        // Recording is asked about in the currently selected mode. That is what makes "app audio
        // without a source" answer differently from "ready".
        if (command == QLatin1String("record"))
            return c.whyNotRecord(c.captureMode());
        if (command == QLatin1String("pause"))
            return c.whyNotPause();
        if (command == QLatin1String("resume"))
            return c.whyNotResume();
        if (command == QLatin1String("stop"))
            return c.whyNotStop();
        if (command == QLatin1String("upload"))
            return c.whyNotUpload();
        // Any name not matched above ends up as discard, so a command added to kCommands needs its
        // own branch here and in run().
        return c.whyNotDiscard();
    }

    // Issues the same command that refusalOf() asks about, with the same capture mode, so that the
    // two can be compared. The task is returned unawaited because the caller checks whether it is
    // already done.
    SharedTask run(const QString &command) {
        RecorderController &c = controller();
        if (command == QLatin1String("record"))
            return c.startRecording(c.captureMode());
        if (command == QLatin1String("pause"))
            return c.pauseRecordingAsync();
        if (command == QLatin1String("resume"))
            return c.resumeRecordingAsync();
        if (command == QLatin1String("stop"))
            return c.stopRecordingAsync();
        if (command == QLatin1String("upload"))
            return c.uploadStoppedRecordingAsync();
        return c.discardStoppedRecordingAsync();
    }

    // Lets a held host call go and waits for what it held up.
    void finish() {
        // The gate has to be released before settled() is awaited, since the held call is part of
        // what settled() waits for.
        if (m_gate) {
            m_gate->release();
            m_gate.reset();
        }
        // A test that ended before started() has no harness, and controller() would then
        // dereference null.
        if (m_harness)
            await(controller().settled());
        // The controller goes away before the next row begins, and before cleanupTestCase()
        // destroys the service whose address it was given.
        m_harness.reset();
    }

private Q_SLOTS:
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }
    // Qt Test calls this after each data row, also after a failed one, so a failing check in a
    // busy row does not leave its gate held.
    void cleanup() { finish(); }
    void cleanupTestCase() { m_service.reset(); }

    // The dashboard's enable tables, and the refusal of every command in every state.
    void eachCommandInEachState_data() {
        QTest::addColumn<QString>("situation");
        // The commands whose controls are enabled.
        QTest::addColumn<QStringList>("enabled");
        // Refusals of record, pause, resume, stop, upload and discard by short name ("" = runs).
        QTest::addColumn<QStringList>("refusals");

        const QString none;
        // The answers of the five commands after record when there is no recording. Each row puts
        // record's answer in front: {"signIn"} + nothingActive gives signIn, nothing, nothing,
        // nothing, nothingFinished, nothingFinished, one entry per column.
        const QStringList nothingActive{QStringLiteral("nothing"), QStringLiteral("nothing"),
                                        QStringLiteral("nothing"), QStringLiteral("nothingFinished"),
                                        QStringLiteral("nothingFinished")};
        QTest::newRow("signed out") << QStringLiteral("signed out") << QStringList{}
                                    << QStringList{QStringLiteral("signIn")} + nothingActive;
        QTest::newRow("ready") << QStringLiteral("ready") << QStringList{QStringLiteral("record")}
                               << QStringList{none} + nothingActive;
        QTest::newRow("app audio without a source")
            << QStringLiteral("app audio without a source") << QStringList{}
            << QStringList{QStringLiteral("pickApp")} + nothingActive;
        QTest::newRow("app audio with a source")
            << QStringLiteral("app audio with a source") << QStringList{QStringLiteral("record")}
            << QStringList{none} + nothingActive;
        QTest::newRow("recording")
            << QStringLiteral("recording") << QStringList{QStringLiteral("pause"), QStringLiteral("stop")}
            << QStringList{QStringLiteral("finishCurrent"),   none,
                           QStringLiteral("notPaused"),       none,
                           QStringLiteral("nothingFinished"), QStringLiteral("nothingFinished")};
        // An interruption by the host has to look just like a pause: resume and stop are offered,
        // and pausing again is answered with "already paused".
        for (const QString &paused : {QStringLiteral("paused"), QStringLiteral("interrupted")}) {
            QTest::newRow(qPrintable(paused))
                << paused << QStringList{QStringLiteral("resume"), QStringLiteral("stop")}
                << QStringList{
                       QStringLiteral("finishCurrent"),   QStringLiteral("alreadyPaused"),  none, none,
                       QStringLiteral("nothingFinished"), QStringLiteral("nothingFinished")};
        }
        // A finished recording still blocks a new one, so record answers finishCurrent until it is
        // uploaded or discarded.
        QTest::newRow("stopped") << QStringLiteral("stopped")
                                 << QStringList{QStringLiteral("upload"), QStringLiteral("discard")}
                                 << QStringList{QStringLiteral("finishCurrent"),
                                                QStringLiteral("finished"),
                                                QStringLiteral("finished"),
                                                QStringLiteral("finished"),
                                                none,
                                                none};
        // Upload stays offered: pressing it says to sign in.
        QTest::newRow("stopped, signed out")
            << QStringLiteral("stopped, signed out")
            << QStringList{QStringLiteral("upload"), QStringLiteral("discard")}
            << QStringList{QStringLiteral("signIn"),       QStringLiteral("finished"),
                           QStringLiteral("finished"),     QStringLiteral("finished"),
                           QStringLiteral("signInUpload"), none};
        // Being busy does not hide a more specific reason for the five later commands: pause still
        // answers "nothing", not "busy". Record does answer "busy", as it would otherwise run.
        QTest::newRow("busy, nothing active") << QStringLiteral("ready, busy") << QStringList{}
                                              << QStringList{QStringLiteral("busy")} + nothingActive;
        // Pause and stop would run in this state, so they answer "busy", while resume keeps
        // "notPaused". Record also answers "busy" here, although a recording is active: for
        // record, busy comes before finishCurrent.
        QTest::newRow("busy while recording") << QStringLiteral("recording, busy") << QStringList{}
                                              << QStringList{QStringLiteral("busy"),
                                                             QStringLiteral("busy"),
                                                             QStringLiteral("notPaused"),
                                                             QStringLiteral("busy"),
                                                             QStringLiteral("nothingFinished"),
                                                             QStringLiteral("nothingFinished")};
        // Expects the same answers as any other busy state during a recording: until the host
        // confirms the stop, the recording counts as running and not yet as finished.
        QTest::newRow("stopping") << QStringLiteral("recording, stopping") << QStringList{}
                                  << QStringList{QStringLiteral("busy"),
                                                 QStringLiteral("busy"),
                                                 QStringLiteral("notPaused"),
                                                 QStringLiteral("busy"),
                                                 QStringLiteral("nothingFinished"),
                                                 QStringLiteral("nothingFinished")};
        // Only the commands that would run in the stopped state, upload and discard, change to
        // "busy", together with record; pause, resume and stop keep "finished".
        QTest::newRow("busy while stopped")
            << QStringLiteral("stopped, busy") << QStringList{}
            << QStringList{QStringLiteral("busy"),     QStringLiteral("finished"), QStringLiteral("finished"),
                           QStringLiteral("finished"), QStringLiteral("busy"),     QStringLiteral("busy")};
    }

    void eachCommandInEachState() {
        QFETCH(QString, situation);
        QFETCH(QStringList, enabled);
        QFETCH(QStringList, refusals);
        // Both loops index refusals by the position in kCommands, so a row with a missing entry
        // has to fail here before at() is called out of range.
        QCOMPARE(refusals.size(), kCommands.size());
        arrange(situation);
        RecorderController &c = controller();

        for (qsizetype i = 0; i < kCommands.size(); ++i) {
            const QString &command = kCommands.at(i);
            const QString expected = refusalText(refusals.at(i));
            const std::optional<CommandRefusal> refusal = refusalOf(command);
            // Checked apart from the text so that a failure names the command; a refusal must be
            // present exactly when the table gives it a text.
            QVERIFY2(refusal.has_value() == !expected.isEmpty(), qPrintable(command));
            QCOMPARE(refusal ? refusal->text : QString(), expected);

            // What the views bind to is the same answer.
            const QByteArray canName =
                QByteArray("can") + command.left(1).toUpper().toLatin1() + command.mid(1).toLatin1();
            // For "record" the name is built as "can" + "R" + "ecord". The expectation comes from
            // the enabled column, not from the refusal, because the two can differ: signed out
            // with a stopped recording, upload is enabled and still refused.
            QCOMPARE(c.property(canName).toBool(), enabled.contains(command));
            // The property name here is the command plus "Refusal", such as "pauseRefusal". A
            // command that may run has to read as an empty string.
            QCOMPARE(c.property((command + QStringLiteral("Refusal")).toLatin1()).toString(), expected);
        }

        // Every refused command refuses through that answer: it reaches nothing, and says its text only
        // when the answer says so.
        for (qsizetype i = 0; i < kCommands.size(); ++i) {
            const QString &command = kCommands.at(i);
            const std::optional<CommandRefusal> refusal = refusalOf(command);
            // A command that would run is skipped, since running it would move the controller out
            // of the state the remaining commands are checked in.
            if (!refusal)
                continue;
            const QString method = hostMethodOf(command);
            const int callsBefore = method.isEmpty() ? 0 : hostCalls(method);
            const std::optional<RecordingManifest> activeBefore = c.activeRecording();
            // Taken anew for each command, because an earlier refusal in this loop may have set
            // the message, and a refusal that is not reported must leave that message standing.
            const std::optional<QString> errorBefore = c.errorMessage();
            const bool busyBefore = c.isBusy();

            const SharedTask task = run(command);
            // A refusal has to be complete when the call returns. In the busy rows a command that
            // queued up behind the held call instead would still be pending here.
            QVERIFY2(task.isDone(), qPrintable(command));
            if (!method.isEmpty())
                QCOMPARE(hostCalls(method), callsBefore);
            QCOMPARE(c.activeRecording(), activeBefore);
            // Compared with the earlier value and not with false, because the busy rows stay busy
            // throughout: a refused command must neither set nor clear the flag.
            QCOMPARE(c.isBusy(), busyBefore);
            QCOMPARE(c.errorMessage(),
                     refusal->reported ? std::optional<QString>(refusal->text) : errorBefore);
        }
    }

    // The mode of the next recording is the controller's; choosing app audio reads the applications again,
    // also when it was already chosen, and decides whether recording is possible.
    void captureModeDecidesWhetherRecordingIsPossible() {
        RecorderController &c = started(true);
        // The spies are attached after startup, so the counts below cover only what this test
        // triggers.
        QSignalSpy modeChanges(&c, &RecorderController::captureModeChanged);
        QSignalSpy availability(&c, &RecorderController::availabilityChanged);
        // A baseline, because starting the controller may already have listed the applications.
        const int listedBefore = hostCalls(QStringLiteral("listAppAudioSources"));
        QCOMPARE(c.captureMode(), CaptureMode::micOnly);
        QVERIFY(c.canRecord());

        c.selectCaptureMode(CaptureMode::micPlusAppAudio);
        await(c.settled());
        c.selectCaptureMode(CaptureMode::micPlusAppAudio);
        await(c.settled());
        // Two selections give two reads, although the second one changes nothing; the mode signal
        // therefore fires only once.
        QCOMPARE(hostCalls(QStringLiteral("listAppAudioSources")), listedBefore + 2);
        QCOMPARE(modeChanges.size(), 1);
        QCOMPARE(c.property("captureMode").value<CaptureModeForView::Value>(),
                 CaptureModeForView::Value::MicPlusAppAudio);
        QVERIFY(!c.canRecord());
        // Recording became impossible once, with the first selection. The second read finds the
        // list still empty, so it must not announce a change.
        QCOMPARE(availability.size(), 1);

        // An application to capture appears: recording is possible again.
        m_harness->recorder(QStringLiteral("listAppAudioSources"))
            .reply(
                QVariantList{QVariantMap{{QStringLiteral("id"), QStringLiteral("app-7")},
                                         {QStringLiteral("displayName"), QStringLiteral("Tabletop Audio")}}});
        // The new reply takes effect only when the list is read again. This is the third read, and
        // it turns canRecord from false to true, hence the second availability signal.
        await(c.refreshAppAudioSourcesAsync());
        QVERIFY(c.canRecord());
        QCOMPARE(availability.size(), 2);

        c.selectCaptureMode(CaptureMode::micOnly);
        await(c.settled());
        // Still three reads, two from the selections and one from the refresh: going back to the
        // microphone alone does not list the applications. The mode changes a second time, but
        // recording was possible before and after, so availability stays at two signals.
        QCOMPARE(hostCalls(QStringLiteral("listAppAudioSources")), listedBefore + 3);
        QCOMPARE(modeChanges.size(), 2);
        QCOMPARE(availability.size(), 2);
    }

    // Ending the process stops a recording whatever else holds the controller busy: the user's wish to
    // wait does not apply when nobody is left to wait.
    void exitStopsTheRecordingWhileBusy() {
        arrange(QStringLiteral("recording, busy"));
        RecorderController &c = controller();
        // Confirms that an ordinary stop would be refused at this point, so the stop seen below
        // comes from the exit path.
        QVERIFY(!c.canStop());
        // Read before the exit, while the recording is certain to be active; the id is needed
        // afterwards to find it in the database.
        const QString id = c.activeRecording()->id;
        // The sign-in is still held by its gate, which is released only in cleanup, so this await
        // returns only if the exit does not wait for the work that keeps the controller busy.
        await(c.finishBeforeExit());
        QCOMPARE(hostCalls(QStringLiteral("stopRecording")), 1);
        // Read from the database and not from the controller, since the stored record is what
        // outlives the process. It must already be queued for upload when the exit path finishes.
        const std::optional<RecordingManifest> stored = await(m_harness->database.getRecording(id));
        QVERIFY(stored);
        QCOMPARE(stored->status, RecordingStatus::uploadQueued);
    }
};

// Supplies main() with an application object and runs the private slots. The class is declared in
// this source file, so the moc file included below has to follow its definition.
QTEST_MAIN(ControllerAvailabilityTest)
#include "test_controller_availability.moc"
