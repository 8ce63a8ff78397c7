/*
 * Takes a RecorderController through recording sessions: start, pause, resume, stop, interruption,
 * gaps in capture, upload, discard and delete. The harness supplies a scripted recorder host, a
 * clock the test sets by hand, a database and the telemetry lines; one service fixture is shared
 * by the whole class. A test scripts the host, lets the controller start up, runs its tasks or
 * emits host events, and then compares the controller's state with the stored rows and the calls
 * the host received. Events are handled asynchronously, so tests await settled() or poll with the
 * QTRY macros before they compare.
 */
#include "controllers/recorder_controller.h"
#include "models/recording_delete_messaging.h"
#include "services/host_channels.h"
#include "support/controller_harness.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"
#include "support/outside_paths.h"
#include "support/recording_seed.h"
#include "support/stdout_capture.h"

#include <SQLiteCpp/Database.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "platform/app_paths.h"
#include "platform/errors.h"

#include <chrono>
#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace std::chrono_literals;

// Test data columns carry their values through Qt's meta-type system, where this registers the
// enum. The macro has to stand at global scope and use the qualified name.
Q_DECLARE_METATYPE(quillmarch::CaptureMode)

namespace {

// The texts from here to kMuted are compared word for word with the controller's messages, so a
// change of wording there has to be repeated here.
const QString kSignInFirst = QStringLiteral("Sign in and choose a campaign before recording.");
const QString kPickSource =
    QStringLiteral("Pick the desktop app whose audio should be captured before you start.");
const QString kFinishFirst = QStringLiteral("Finish the current recording before you start another one.");
const QString kSilent =
    QStringLiteral("Your microphone has been silent for a minute. Check that it is not muted.");
const QString kMuted = QStringLiteral("Your microphone is muted in the system's sound settings.");

// A reply in the host's form: a list of maps with "id" and "displayName". The start test expects
// both values again, as the source the controller hands to the host.
QVariantList oneSource() {
    return {QVariantMap{{QStringLiteral("id"), QStringLiteral("app-7")},
                        {QStringLiteral("displayName"), QStringLiteral("Tabletop Audio")}}};
}

} // namespace

// The service fixture lives for the whole class, while the tests build harnesses of their own.
// Anything a test changes on the service can therefore reach the next test, unlike changes to a
// harness.
class RecordingSessionTest : public QObject {
    Q_OBJECT

private:
    // A pointer, because the fixture is created in initTestCase and released in cleanupTestCase,
    // not together with the test object.
    std::unique_ptr<DevServiceFixture> m_service;

    // A signed-in controller with the stand-in's two campaigns, one app source and a working recorder.
    std::unique_ptr<ControllerHarness> signedIn(bool withSource = true) {
        // The order matters: the session and the host's replies have to be in place before
        // bootstrapped(), which starts the controller up and makes it read them.
        auto harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
        harness->storeSession(m_service->session());
        harness->scriptWorkingRecorder();
        if (withSource)
            harness->recorder(QStringLiteral("listAppAudioSources")).reply(oneSource());
        harness->bootstrapped();
        // Drops the calls made during start-up, so later counts cover just what the test itself
        // causes.
        harness->host.clearCalls();
        return harness;
    }

private Q_SLOTS:
    // Qt Test calls this once before the first test and cleanupTestCase once after the last.
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }
    void cleanupTestCase() { m_service.reset(); }

    // The first two rows break more than one condition on purpose. They fix which message wins:
    // signing in and choosing a campaign come before picking a source. The last row meets every
    // other condition, so the stopped recording alone is what blocks it.
    void startPreconditions_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("withCampaign");
        QTest::addColumn<bool>("withSource");
        QTest::addColumn<bool>("withStoppedRecording");
        QTest::addColumn<CaptureMode>("mode");
        QTest::addColumn<QString>("expected");
        QTest::newRow("signed out, source missing too")
            << false << false << false << false << CaptureMode::micPlusAppAudio << kSignInFirst;
        QTest::newRow("no campaign, source missing too")
            << true << false << false << false << CaptureMode::micPlusAppAudio << kSignInFirst;
        QTest::newRow("app audio without a source")
            << true << true << false << false << CaptureMode::micPlusAppAudio << kPickSource;
        QTest::newRow("stopped recording still active")
            << true << true << true << true << CaptureMode::micOnly << kFinishFirst;
    }

    // Brings a controller into the state the row describes, attempts a start, and checks that the
    // refusal has no effect besides its message.
    void startPreconditions() {
        QFETCH(bool, signedIn);
        QFETCH(bool, withCampaign);
        QFETCH(bool, withSource);
        QFETCH(bool, withStoppedRecording);
        QFETCH(CaptureMode, mode);
        QFETCH(QString, expected);

        auto harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
        if (signedIn)
            harness->storeSession(m_service->session());
        harness->scriptWorkingRecorder();
        if (withSource)
            harness->recorder(QStringLiteral("listAppAudioSources")).reply(oneSource());
        if (signedIn && !withCampaign) {
            // Signed in, but the service lists no campaign to choose.
            m_service->addFault(Json{{"method", "GET"},
                                     {"path", "/api/campaigns"},
                                     {"status", 200},
                                     {"body", "[]"},
                                     {"times", 1}});
        }
        RecorderController &subject = harness->bootstrapped();
        // Confirms that the set-up produced the intended state; without this a row could get the
        // right message for the wrong reason.
        QCOMPARE(subject.session().has_value(), signedIn);
        QCOMPARE(subject.selectedCampaign().has_value(), withCampaign);
        if (withStoppedRecording) {
            // A recording that was stopped stays the active one until it is uploaded or discarded,
            // and that is what blocks the next start.
            await(subject.startRecording(CaptureMode::micOnly));
            await(subject.stopRecordingAsync());
            QCOMPARE(subject.activeRecording()->status, RecordingStatus::stopped);
        }
        // The calls, the count and the spy are all taken after the set-up, so the checks below
        // measure the refused start alone.
        harness->host.clearCalls();
        const int before = subject.recentRecordings().size();
        QSignalSpy changes(&subject, &RecorderController::changed);
        await(subject.startRecording(mode));
        QCOMPARE(subject.errorMessage(), std::optional<QString>(expected));
        // One signal publishes the message. The host is not called at all, not even for a
        // preflight, and no recording is added.
        QCOMPARE(changes.size(), 1);
        QVERIFY(harness->host.calls().isEmpty());
        QCOMPARE(subject.recentRecordings().size(), before);
        QVERIFY(!subject.isBusy());
    }

    // With the microphone alone, the recording is stored under "Microphone only" even though an
    // app source is selected; with app audio it takes the source's name.
    void startStoresANewRecording_data() {
        QTest::addColumn<CaptureMode>("mode");
        QTest::addColumn<QString>("sourceName");
        QTest::newRow("mic only") << CaptureMode::micOnly << QStringLiteral("Microphone only");
        QTest::newRow("mic plus app audio")
            << CaptureMode::micPlusAppAudio << QStringLiteral("Tabletop Audio");
    }

    // While the window cannot be seen, the clock's tick stops and the host is told the meter is hidden; once
    // shown, the clock is published at once and ticks again, and the host sends levels again.
    void aHiddenWindowStopsTheTickAndTheMeter() {
        // Follows one recording through hiding the window, a pause and resume while hidden, and
        // showing it again, watching the timer and the calls to the host.
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        // The timer is looked up by its object name, so renaming it in the controller makes this
        // lookup return null and the next check fail.
        auto *tick = controller.findChild<QTimer *>(QStringLiteral("elapsedTimer"));
        QVERIFY(tick && tick->isActive());
        // Starting a recording in a visible window sends nothing about the meter; the host hears
        // of it when the window's state changes.
        QVERIFY(harness->host.callsTo(QStringLiteral("setMeterShown")).isEmpty());

        controller.setWindowShown(false);
        await(controller.settled());
        QVERIFY(!tick->isActive());
        QCOMPARE(harness->host.callsTo(QStringLiteral("setMeterShown")).size(), 1);
        QCOMPARE(
            harness->host.callsTo(QStringLiteral("setMeterShown")).last().argument(QStringLiteral("shown")),
            QVariant(false));
        // A pause and a resume while hidden leave the tick stopped.
        await(controller.pauseRecordingAsync());
        await(controller.resumeRecordingAsync());
        QVERIFY(!tick->isActive());

        // Moves the clock while nothing ticks. Showing the window has to publish the time at once,
        // or the old time would stay on screen until the next tick.
        harness->clock.set(ControllerHarness::startInstant() + 42s);
        QSignalSpy clock(&controller, &RecorderController::clockChanged);
        controller.setWindowShown(true);
        // Checked before settled() is awaited: the signal has to come from within
        // setWindowShown(true) itself.
        QCOMPARE(clock.size(), 1);
        QVERIFY(tick->isActive());
        await(controller.settled());
        QCOMPARE(
            harness->host.callsTo(QStringLiteral("setMeterShown")).last().argument(QStringLiteral("shown")),
            QVariant(true));
        // Told again only on a change.
        controller.setWindowShown(true);
        await(controller.settled());
        // Two calls in total, one for hiding and one for showing. The repeated
        // setWindowShown(true) adds none.
        QCOMPARE(harness->host.callsTo(QStringLiteral("setMeterShown")).size(), 2);
    }

    // Compares a fresh recording in three places: the manifest in the controller, the arguments
    // that reached the host and the telemetry line.
    void startStoresANewRecording() {
        QFETCH(CaptureMode, mode);
        QFETCH(QString, sourceName);
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(mode));

        QCOMPARE(controller.errorMessage(), std::nullopt);
        QVERIFY(controller.activeRecording());
        const RecordingManifest manifest = *controller.activeRecording();
        QCOMPARE(manifest.status, RecordingStatus::recording);
        QCOMPARE(manifest.campaignId, QStringLiteral("campaign-1"));
        QCOMPARE(manifest.captureMode, mode);
        QCOMPARE(manifest.platform, ControllerHarness::platform());
        QCOMPARE(manifest.appVersion, ControllerHarness::appVersion());
        QCOMPARE(manifest.sourceDisplayName, std::optional<QString>(sourceName));
        // The clock does not move by itself, so the created, updated and started times all equal
        // the start instant exactly.
        QCOMPARE(manifest.createdAt, ControllerHarness::startInstant());
        QCOMPARE(manifest.updatedAt, ControllerHarness::startInstant());
        QCOMPARE(manifest.startedAt, std::optional<Instant>(ControllerHarness::startInstant()));
        QCOMPARE(manifest.totalDurationMs, 0);
        // fromString gives a null id for text it cannot read, so this also proves that the text is
        // well formed. The id has to be a random UUID written in lower case.
        QVERIFY(!QUuid::fromString(manifest.id).isNull());
        QCOMPARE(QUuid::fromString(manifest.id).version(), QUuid::Random);
        QCOMPARE(manifest.id, manifest.id.toLower());
        QCOMPARE(controller.recentRecordings().size(), 1);
        // The entry in the recent list has to equal the active manifest in every compared field,
        // not just in its id.
        QCOMPARE(controller.recentRecordings().first(), manifest);
        QCOMPARE(controller.runningSince(), std::optional<Instant>(ControllerHarness::startInstant()));
        QVERIFY(!controller.isBusy());

        // The selected source goes to the host in both modes.
        const QList<HostCall> preflight = harness->host.callsTo(QStringLiteral("runPreflight"));
        QCOMPARE(preflight.size(), 1);
        QCOMPARE(preflight.first().argument(QStringLiteral("sourceId")).toString(), QStringLiteral("app-7"));
        // The host gets the id the controller generated, which ties the files the host writes to
        // the stored row.
        const HostCall start = harness->host.callsTo(QStringLiteral("startRecording")).first();
        QCOMPARE(start.argument(QStringLiteral("recordingId")).toString(), manifest.id);
        QCOMPARE(start.argument(QStringLiteral("campaignId")).toString(), QStringLiteral("campaign-1"));
        QCOMPARE(start.argument(QStringLiteral("captureMode")).toString(), captureModeToWire(mode));
        QCOMPARE(start.argument(QStringLiteral("sourceId")).toString(), QStringLiteral("app-7"));
        // The host is told the source's real name in both modes, while the manifest in
        // microphone-only mode says "Microphone only".
        QCOMPARE(start.argument(QStringLiteral("sourceDisplayName")).toString(),
                 QStringLiteral("Tabletop Audio"));

        // The line is compared as raw JSON text, so the order of the keys in the payload matters
        // as well as their values.
        const QString line = harness->telemetryLines().last();
        QVERIFY2(line.contains(
                     QStringLiteral("\"event\":\"recording_started\",\"payload\":{\"recordingId\":\"%1\","
                                    "\"captureMode\":\"%2\"")
                         .arg(manifest.id, captureModeToWire(mode))),
                 qPrintable(line));
    }

    // The storage status scripted in the test reports 123 free bytes. A preflight reply with its
    // own "freeBytes" replaces that number, giving 99 in the second row; a reply without one
    // leaves 123 standing.
    void preflightReplies_data() {
        QTest::addColumn<QVariantMap>("reply");
        QTest::addColumn<bool>("started");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<qint64>("freeBytes");
        // A reply without a "ready" entry counts as not ready, and with no reason given the fixed
        // text is shown.
        QTest::newRow("no ready entry")
            << QVariantMap{} << false << QStringLiteral("Recorder preflight failed.") << QString()
            << qint64(123);
        QTest::newRow("not ready with reason")
            << QVariantMap{{QStringLiteral("ready"), false},
                           {QStringLiteral("reason"), QStringLiteral("No microphone")},
                           {QStringLiteral("freeBytes"), 99}}
            << false << QStringLiteral("No microphone") << QString() << qint64(99);
        QTest::newRow("ready with warning, no free bytes")
            << QVariantMap{{QStringLiteral("ready"), true},
                           {QStringLiteral("warning"), QStringLiteral("Low disk")}}
            << true << QString() << QStringLiteral("Low disk") << qint64(123);
    }

    // Runs one start for each scripted reply and checks that a refusal stops before the host's
    // startRecording, whereas a warning lets the start go through.
    void preflightReplies() {
        QFETCH(QVariantMap, reply);
        QFETCH(bool, started);
        QFETCH(QString, error);
        QFETCH(QString, notice);
        QFETCH(qint64, freeBytes);
        auto harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
        harness->storeSession(m_service->session());
        harness->scriptWorkingRecorder();
        // Set after scriptWorkingRecorder() so these replies stand in place of its general ones,
        // and before bootstrapped() so start-up already sees the 123 bytes.
        harness->recorder(QStringLiteral("getStorageStatus"))
            .reply(QVariantMap{{QStringLiteral("freeBytes"), 123}});
        harness->recorder(QStringLiteral("runPreflight")).reply(reply);
        RecorderController &controller = harness->bootstrapped();

        await(controller.startRecording(CaptureMode::micOnly));
        QCOMPARE(controller.activeRecording().has_value(), started);
        // An unset message and an empty column compare as equal here, so one table can describe
        // both outcomes.
        QCOMPARE(controller.errorMessage().value_or(QString()), error);
        QCOMPARE(controller.noticeMessage().value_or(QString()), notice);
        QCOMPARE(controller.freeBytes(), std::optional<qint64>(freeBytes));
        QVERIFY(!controller.isBusy());
        // A refused preflight leaves neither a host recording nor a row. The telemetry line
        // carries the same reason that the user reads.
        if (!started) {
            QVERIFY(harness->host.callsTo(QStringLiteral("startRecording")).isEmpty());
            QVERIFY(controller.recentRecordings().isEmpty());
            QVERIFY2(harness->telemetryLines().last().contains(
                         QStringLiteral("\"event\":\"permission_denied\",\"payload\":{\"reason\":\"%1\"")
                             .arg(error)),
                     qPrintable(harness->telemetryLines().last()));
        }
    }

    // Covers a host that does not implement startRecording at all, as opposed to one that answers
    // with an error. The user sees a text that explains it, and no row remains in the list or the
    // database.
    void hostThatCannotStartShowsTheErrorText() {
        auto harness = signedIn();
        harness->recorder(QStringLiteral("startRecording")).missing();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        QCOMPARE(
            controller.errorMessage().value_or(QString()),
            QStringLiteral(
                "Unsupported operation: Native recorder capture is not implemented on this platform yet."));
        QVERIFY(!controller.activeRecording());
        QVERIFY(controller.recentRecordings().isEmpty());
        QVERIFY(await(harness->database.getRecentRecordings()).isEmpty());
    }

    // The row is stored before the host makes the recording's folder, so a kill between the two leaves
    // nothing that no row refers to; a start the host refuses removes it again.
    void theRowIsStoredBeforeTheHostStarts_data() {
        QTest::addColumn<bool>("hostStarts");
        QTest::newRow("host starts") << true;
        QTest::newRow("host refuses") << false;
    }

    // Looks into the database from inside the host's handler, the one moment at which the order of
    // storing and starting can be observed.
    void theRowIsStoredBeforeTheHostStarts() {
        QFETCH(bool, hostStarts);
        auto harness = signedIn();
        // Filled in by the handler. If the handler never ran, or found no row, it stays empty and
        // the first check below fails.
        std::optional<RecordingManifest> storedWhenStarting;
        RecordingDatabase &database = harness->database;
        // The references captured here stay valid because the test awaits the start before the
        // harness and the local result go out of scope.
        harness->recorder(QStringLiteral("startRecording"))
            .handleAsync([&database, &storedWhenStarting,
                          hostStarts](QVariant arguments) -> QCoro::Task<QVariant> {
                const QString id = arguments.toMap().value(QStringLiteral("recordingId")).toString();
                storedWhenStarting = co_await database.getRecording(id);
                // A refusal reaches the controller as a PlatformError. It is thrown after the
                // lookup, so both rows of the table check what was stored beforehand.
                if (!hostStarts)
                    throw PlatformError(QStringLiteral("busy"), QStringLiteral("The microphone is in use."));
                co_return QVariant();
            });
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));

        // The row already has the status "recording" while the host is still starting.
        QVERIFY(storedWhenStarting);
        QCOMPARE(storedWhenStarting->status, RecordingStatus::recording);
        const QList<RecordingManifest> rows = await(harness->database.getRecentRecordings());
        QCOMPARE(controller.activeRecording().has_value(), hostStarts);
        if (hostStarts) {
            // A successful start leaves the stored row exactly as the host's handler saw it; there
            // is no second version of it.
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows.first(), *storedWhenStarting);
            QCOMPARE(controller.errorMessage(), std::nullopt);
        } else {
            // After a refusal the row is gone from the database and from the list, and the host's
            // own text appears in the message.
            QVERIFY(rows.isEmpty());
            QVERIFY(controller.recentRecordings().isEmpty());
            QVERIFY2(controller.errorMessage().value_or(QString()).contains(
                         QStringLiteral("The microphone is in use.")),
                     qPrintable(controller.errorMessage().value_or(QString())));
        }
    }

    // The running time is the sealed total plus the time since runningSince. Sealing 30 s moves
    // runningSince to the sealing time, so those seconds are not counted a second time.
    void runningTimeCountsSealedTimeExactly() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        const Instant start = ControllerHarness::startInstant();

        // writeSealedSegment writes the file and returns the event a host would send for it, so
        // the event refers to a file that exists.
        harness->emitRecorderEvent(FakeHost::writeSealedSegment(
            harness->activeRecordingFolder() + QStringLiteral("/0.m4a"), "segment", 0, 30'000, start + 30s));
        QTRY_COMPARE(controller.activeRecording()->totalDurationMs, 30'000);
        QCOMPARE(controller.runningSince(), std::optional<Instant>(start + 30s));
        QCOMPARE(controller.activeRecording()->lastSealedAt, std::optional<Instant>(start + 30s));

        // 30,000 ms are sealed and 5 s have passed since the sealing at 30 s, which gives 35,000
        // ms.
        harness->clock.set(start + 35s);
        QCOMPARE(controller.durationMsForManifest(*controller.activeRecording()), 35'000);
        QCOMPARE(controller.activeRecordingDurationMs(), 35'000);
        // Parts of a millisecond are cut off and not rounded: 999 µs more still reads 35,000.
        harness->clock.set(start + 35s + 999us);
        QCOMPARE(controller.durationMsForManifest(*controller.activeRecording()), 35'000);

        // Another recording is not the active one: only its sealed time counts.
        RecordingManifest other = *controller.activeRecording();
        // A copy with another id still has the status "recording", so the id is what keeps the
        // running 5 s out of its total.
        other.id = QStringLiteral("other");
        QCOMPARE(controller.durationMsForManifest(other), 30'000);

        // This host seals nothing when it pauses, so the 5 s after the last sealing drop out and
        // the total returns to 30,000 ms. Moving the clock on to 90 s must not change it.
        await(controller.pauseRecordingAsync());
        harness->clock.set(start + 90s);
        QCOMPARE(controller.durationMsForManifest(*controller.activeRecording()), 30'000);
        QVERIFY(!controller.runningSince());
    }

    // Checks that the segment sealed by the pause itself is counted by the time the pause
    // completes, both in the controller and in the stored row.
    void pauseCountsTheSegmentItSealedFirst() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        const QVariantMap sealedByPause =
            FakeHost::writeSealedSegment(harness->activeRecordingFolder() + QStringLiteral("/0.m4a"), "tail",
                                         0, 12'000, ControllerHarness::startInstant() + 12s);
        // The host seals the running segment and sends its event before it answers the pause.
        harness->recorder(QStringLiteral("pauseRecording")).handle([&](const QVariant &) {
            // Emitted from within the host call, so the event is already under way when the reply
            // arrives. A pause that stored its row without waiting for it would save a duration of
            // 0.
            harness->emitRecorderEvent(sealedByPause);
            return QVariant();
        });

        await(controller.pauseRecordingAsync());

        const RecordingManifest paused = *controller.activeRecording();
        QCOMPARE(paused.status, RecordingStatus::paused);
        QCOMPARE(paused.totalDurationMs, 12'000);
        // The file's content is "tail", four bytes.
        QCOMPARE(paused.totalBytes, 4);
        // Status and duration are read from the database as well: a segment handled after the
        // pause must not write back the old status, nor the pause the old duration.
        const QList<RecordingManifest> stored = await(harness->database.getRecentRecordings());
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().status, RecordingStatus::paused);
        QCOMPARE(stored.first().totalDurationMs, 12'000);
        QCOMPARE(await(harness->database.segmentsForRecording(paused.id)).size(), 1);
        QCOMPARE(controller.inputLevel(), 0.0);
        QVERIFY(!controller.runningSince());
    }

    // The clock runs again from the moment of the resume. If runningSince kept the original start,
    // the 60 s before it would count as recorded time.
    void resumeRestartsTheClockNow() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        await(controller.pauseRecordingAsync());
        harness->clock.set(ControllerHarness::startInstant() + 60s);
        await(controller.resumeRecordingAsync());
        QCOMPARE(controller.activeRecording()->status, RecordingStatus::recording);
        QCOMPARE(controller.runningSince(), std::optional<Instant>(ControllerHarness::startInstant() + 60s));
        QCOMPARE(await(harness->database.getRecentRecordings()).first().status, RecordingStatus::recording);
    }

    // The status changes once the host has agreed. A failed pause therefore leaves the recording
    // running, and the message joins the host's code and text.
    void pauseFailureKeepsTheStatus() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        harness->recorder(QStringLiteral("pauseRecording"))
            .fail(QStringLiteral("busy"), QStringLiteral("Still sealing"));
        await(controller.pauseRecordingAsync());
        QCOMPARE(controller.errorMessage(),
                 std::optional<QString>(QStringLiteral("Platform error busy: Still sealing")));
        QCOMPARE(controller.activeRecording()->status, RecordingStatus::recording);
    }

    // The scripted host answers the stop but never sends its "stopped" event, so the wait runs to
    // its limit and the stop completes anyway.
    void stopWaitsForTheStoppedEventAtMostTwoSeconds() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        harness->recorder(QStringLiteral("stopRecording")).reply(QVariant());

        // Measures real time, as the harness's clock stands still during the wait. This is also
        // why stoppedAt below equals the start instant.
        QElapsedTimer elapsed;
        elapsed.start();
        // Kept as a task, not awaited at once, so the busy state can be seen while the stop is in
        // progress.
        SharedTask stopping = controller.stopRecordingAsync();
        QVERIFY(controller.isBusy());
        await(stopping);
        // The lower bound shows that the controller really waited; it sits a little under two
        // seconds because timers may fire slightly early.
        QVERIFY2(elapsed.elapsed() >= 1'900, qPrintable(QString::number(elapsed.elapsed())));
        // Near the two seconds: the wait is bounded by them, with room for a loaded machine.
        QVERIFY2(elapsed.elapsed() < 8'000, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY(!controller.isBusy());
        QCOMPARE(controller.activeRecording()->status, RecordingStatus::stopped);
        QCOMPARE(controller.activeRecording()->stoppedAt,
                 std::optional<Instant>(ControllerHarness::startInstant()));
        QCOMPARE(controller.errorMessage(), std::nullopt);

        // A late "stopped" event changes nothing.
        QSignalSpy changes(&controller, &RecorderController::changed);
        harness->emitRecorderEvent(stoppedEvent());
        await(controller.settled());
        QCOMPARE(changes.size(), 0);
    }

    // The counterpart to the test above: here the "stopped" event arrives during the host call and
    // ends the wait early.
    void stopCountsTheLastSegmentAndEndsWithTheStoppedEvent() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        const QVariantMap last =
            FakeHost::writeSealedSegment(harness->activeRecordingFolder() + QStringLiteral("/0.m4a"), "last",
                                         0, 8'000, ControllerHarness::startInstant() + 8s);
        // The order is that of a host finishing its work: the last segment first, then "stopped".
        // The segment has to be counted although the event that ends the wait follows right behind
        // it.
        harness->recorder(QStringLiteral("stopRecording")).handle([&](const QVariant &) {
            harness->emitRecorderEvent(last);
            harness->emitRecorderEvent(stoppedEvent());
            return QVariant();
        });
        QElapsedTimer elapsed;
        elapsed.start();
        await(controller.stopRecordingAsync());
        // The bound lies below the two-second limit, so a stop that ignored the event and waited
        // the full time would fail here.
        QVERIFY2(elapsed.elapsed() < 1'500, qPrintable(QString::number(elapsed.elapsed())));
        const RecordingManifest stopped = await(harness->database.getRecentRecordings()).first();
        QCOMPARE(stopped.status, RecordingStatus::stopped);
        QCOMPARE(stopped.totalDurationMs, 8'000);
        // The manifest in memory and the stored row have to agree in full, including the 8,000 ms
        // of the last segment.
        QCOMPARE(*controller.activeRecording(), stopped);
        QVERIFY(!controller.isBusy());
    }

    // After a refused stop the recording goes on and the controller is not busy, so the user can
    // try to stop again.
    void stopFailureIsReportedAndReleasesBusy() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        harness->recorder(QStringLiteral("stopRecording")).fail(QStringLiteral("busy"), QStringLiteral("No"));
        await(controller.stopRecordingAsync());
        QCOMPARE(controller.errorMessage(),
                 std::optional<QString>(QStringLiteral("Platform error busy: No")));
        QCOMPARE(controller.activeRecording()->status, RecordingStatus::recording);
        QVERIFY(!controller.isBusy());
    }

    // Levels are held within 0 to 1: 1.5 becomes 1 and -1 becomes 0. An event without a level
    // counts as silence.
    void levelEvents_data() {
        QTest::addColumn<QVariant>("level");
        QTest::addColumn<double>("expected");
        QTest::newRow("above one") << QVariant(1.5) << 1.0;
        QTest::newRow("below zero") << QVariant(-1) << 0.0;
        QTest::newRow("inside") << QVariant(0.25) << 0.25;
        QTest::newRow("absent") << QVariant() << 0.0;
    }

    // First shows that a level is ignored while nothing is being recorded, then sends the row's
    // value during a recording.
    void levelEvents() {
        QFETCH(QVariant, level);
        QFETCH(double, expected);
        auto harness = signedIn();
        RecorderController &controller = harness->controller();

        // Without an active recording a level is ignored.
        QSignalSpy changes(&controller, &RecorderController::changed);
        harness->emitRecorderEvent(levelEvent(0.8));
        await(controller.settled());
        QCOMPARE(changes.size(), 0);
        QCOMPARE(controller.inputLevel(), 0.0);

        await(controller.startRecording(CaptureMode::micOnly));
        // Sets a level that differs from every expected value. Without it the rows that expect 0
        // would pass at once on the initial level, before their event was handled.
        harness->emitRecorderEvent(levelEvent(0.6));
        QTRY_COMPARE(controller.inputLevel(), 0.6);
        QVariantMap event{{QStringLiteral("type"), QStringLiteral("level_changed")}};
        // An invalid value leaves the entry out of the event altogether, which is the "absent"
        // row.
        if (level.isValid())
            event.insert(QStringLiteral("level"), level);
        harness->emitRecorderEvent(event);
        QTRY_COMPARE(controller.inputLevel(), expected);
    }

    // Warnings about the microphone, followed the way the dashboard turns messages into toasts (a new text
    // once; the same text again only after it was cleared). Steps: "silent" and "muted" are the host's
    // events, "pause", "stop", "interrupt" and "next" (discard the stopped one, start another) the
    // recording's course.
    void microphoneWarnings_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("toasts");
        QTest::newRow("silent") << QStringList{QStringLiteral("silent")} << kSilent << QStringList{kSilent};
        QTest::newRow("muted") << QStringList{QStringLiteral("muted")} << kMuted << QStringList{kMuted};
        // Two toasts with the same text mean that the controller has to clear the message and
        // signal that before it sets the text again. Otherwise the second one would look
        // unchanged.
        QTest::newRow("a second silent stretch toasts again")
            << QStringList{QStringLiteral("silent"), QStringLiteral("silent")} << kSilent
            << QStringList{kSilent, kSilent};
        // A different text needs no clearing in between; it replaces the first, and the last one
        // stays on show.
        QTest::newRow("silent, then muted") << QStringList{QStringLiteral("silent"), QStringLiteral("muted")}
                                            << kMuted << QStringList{kSilent, kMuted};
        QTest::newRow("muted while paused")
            << QStringList{QStringLiteral("pause"), QStringLiteral("muted")} << kMuted << QStringList{kMuted};
        QTest::newRow("the stop clears it") << QStringList{QStringLiteral("silent"), QStringLiteral("stop")}
                                            << QString() << QStringList{kSilent};
        QTest::newRow("an interruption clears it")
            << QStringList{QStringLiteral("muted"), QStringLiteral("interrupt")} << QString()
            << QStringList{kMuted};
        // A stopped recording is still the active one, yet its microphone no longer matters, so
        // late events produce neither a message nor a toast.
        QTest::newRow("nothing after the stop")
            << QStringList{QStringLiteral("stop"), QStringLiteral("silent"), QStringLiteral("muted")}
            << QString() << QStringList{};
        // The stop clears the warning, so the same text counts as new in the next recording and
        // toasts again.
        QTest::newRow("the next recording warns again")
            << QStringList{QStringLiteral("silent"), QStringLiteral("stop"), QStringLiteral("next"),
                           QStringLiteral("silent")}
            << kSilent << QStringList{kSilent, kSilent};
    }

    // Plays the steps in order against one controller and compares the warning left at the end
    // with the toasts shown on the way.
    void microphoneWarnings() {
        QFETCH(QStringList, steps);
        QFETCH(QString, shown);
        QFETCH(QStringList, toasts);
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        QVERIFY(controller.activeRecording());
        QCOMPARE(controller.warningMessage(), std::nullopt);
        QStringList toasted;
        QString last;
        // Imitates the dashboard's rule: a toast appears when the text is not empty and differs
        // from the last one seen. An empty text resets that memory, which is what lets the same
        // warning appear again.
        connect(&controller, &RecorderController::messagesChanged, this, [&] {
            const QString warning = controller.property("warningMessage").toString();
            if (!warning.isEmpty() && warning != last)
                toasted.append(warning);
            last = warning;
        });
        for (const QString &step : std::as_const(steps)) {
            if (step == QLatin1String("silent") || step == QLatin1String("muted")) {
                // The step names are the ends of the event types, so "silent" sends
                // "microphone_silent".
                harness->emitRecorderEvent({{QStringLiteral("type"), QStringLiteral("microphone_") + step}});
            } else if (step == QLatin1String("pause")) {
                await(controller.pauseRecordingAsync());
            } else if (step == QLatin1String("stop")) {
                await(controller.stopRecordingAsync());
            } else if (step == QLatin1String("interrupt")) {
                harness->emitRecorderEvent({{QStringLiteral("type"), QStringLiteral("interrupted")},
                                            {QStringLiteral("reason"), QStringLiteral("Microphone gone")}});
            } else if (step == QLatin1String("next")) {
                // The stopped recording has to be discarded first, since a start is refused while
                // it is still the active one.
                await(controller.discardStoppedRecordingAsync());
                await(controller.startRecording(CaptureMode::micOnly));
                QCOMPARE(controller.activeRecording()->status, RecordingStatus::recording);
            }
            // Lets the controller finish with this step before the next one starts, so the order
            // of the toasts follows the order of the steps.
            await(controller.settled());
        }
        QCOMPARE(controller.warningMessage().value_or(QString()), shown);
        QCOMPARE(toasted, toasts);
        // Warnings have a message of their own and leave the error message unset, even in the row
        // where the recording is interrupted.
        QCOMPARE(controller.errorMessage(), std::nullopt);
    }

    // Sends several kinds of host event into one recording. The interruption comes last because it
    // ends the recording that the earlier steps need.
    void interruptionSourceLossAndErrors() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micPlusAppAudio));

        // Losing the app's audio does not end the recording: the user gets a notice, telemetry
        // gets a line, and the status stays "recording".
        harness->emitRecorderEvent({{QStringLiteral("type"), QStringLiteral("source_lost")}});
        QTRY_COMPARE(controller.noticeMessage(),
                     std::optional<QString>(
                         QStringLiteral("The selected desktop audio source stopped producing audio.")));
        QCOMPARE(controller.activeRecording()->status, RecordingStatus::recording);
        QTRY_VERIFY(harness->telemetryLines().last().contains(QStringLiteral("\"event\":\"source_lost\"")));

        // An event with a message has that text shown as the error. The next one carries none and
        // gets the fixed "Recorder bridge error" instead.
        harness->emitRecorderEvent({{QStringLiteral("type"), QStringLiteral("paused")},
                                    {QStringLiteral("message"), QStringLiteral("Device unplugged")}});
        QTRY_COMPARE(controller.errorMessage(), std::optional<QString>(QStringLiteral("Device unplugged")));
        harness->emitRecorderEvent({{QStringLiteral("type"), QStringLiteral("weird")}});
        QTRY_COMPARE(controller.errorMessage(),
                     std::optional<QString>(QStringLiteral("Recorder bridge error")));

        // The host's reason is kept as the recording's failure message and repeated in the
        // telemetry line.
        harness->emitRecorderEvent({{QStringLiteral("type"), QStringLiteral("interrupted")},
                                    {QStringLiteral("reason"), QStringLiteral("Microphone disconnected")}});
        QTRY_COMPARE(controller.activeRecording()->status, RecordingStatus::interrupted);
        QCOMPARE(controller.activeRecording()->failureMessage,
                 std::optional<QString>(QStringLiteral("Microphone disconnected")));
        QVERIFY(!controller.runningSince());
        // The row may be written after the status in memory has changed, so the query is repeated
        // until the stored status follows.
        QTRY_COMPARE(await(harness->database.getRecentRecordings()).first().status,
                     RecordingStatus::interrupted);
        QTRY_VERIFY(harness->telemetryLines().last().contains(
            QStringLiteral(
                "\"event\":\"interruption_entered\",\"payload\":{\"recordingId\":\"%1\",\"reason\":"
                "\"Microphone disconnected\"")
                .arg(controller.activeRecording()->id)));
    }

    // The host holds capture (its sound server restarting, a device gone, the machine asleep): the status
    // stays "recording", the clock holds through the gap and counts the held segment once, and the return
    // brings one notice and one telemetry line with the gap.
    void aGapInCaptureHoldsTheClock_data() {
        // The notice depends on the reason: a restarted sound server and a device share one text,
        // and sleep has its own.
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("notice");
        const QString restarted = QStringLiteral("The sound server restarted; recording goes on.");
        QTest::newRow("sound server") << QStringLiteral("sound_server") << restarted;
        QTest::newRow("device") << QStringLiteral("device") << restarted;
        QTest::newRow("sleep") << QStringLiteral("sleep")
                               << QStringLiteral("The computer slept; recording resumed.");
    }

    // The worked times: capture is held at 10 s, comes back at 70 s and is read at 75 s. The gap
    // of 60 s is left out, so the duration is 10 s plus 5 s.
    void aGapInCaptureHoldsTheClock() {
        QFETCH(QString, reason);
        QFETCH(QString, notice);
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        const Instant start = ControllerHarness::startInstant();
        const QString id = controller.activeRecording()->id;

        harness->clock.set(start + 10s);
        harness->emitRecorderEvent({{QStringLiteral("type"), QStringLiteral("capture_suspended")},
                                    {QStringLiteral("reason"), reason}});
        await(controller.settled());
        QCOMPARE(controller.activeRecording()->status, RecordingStatus::recording);
        // While capture is held the status still says "recording"; the missing runningSince is
        // what shows that the clock stands.
        QVERIFY(!controller.runningSince());
        QCOMPARE(controller.activeRecordingDurationMs(), 10'000);
        // The held segment is sealed after the hold began: counted once, and the clock still holds.
        harness->emitRecorderEvent(FakeHost::writeSealedSegment(
            harness->activeRecordingFolder() + QStringLiteral("/0.m4a"), "held", 0, 10'000, start + 10s));
        await(controller.settled());
        harness->clock.set(start + 70s);
        // Still 10,000 and not 20,000: the sealed segment takes the place of the time that was
        // running when the hold began. The clock has meanwhile moved on to 70 s without effect.
        QCOMPARE(controller.activeRecording()->totalDurationMs, 10'000);
        QCOMPARE(controller.activeRecordingDurationMs(), 10'000);
        QVERIFY(!controller.runningSince());
        // Nothing is announced during the gap; the notice comes with the return.
        QCOMPARE(controller.noticeMessage(), std::nullopt);
        QCOMPARE(await(harness->database.getRecentRecordings()).first().status, RecordingStatus::recording);

        // The gap in the event matches the clock, 70 s less 10 s, and is passed on to telemetry
        // unchanged.
        harness->emitRecorderEvent({{QStringLiteral("type"), QStringLiteral("capture_resumed")},
                                    {QStringLiteral("reason"), reason},
                                    {QStringLiteral("gapMs"), 60'000}});
        await(controller.settled());
        QCOMPARE(controller.noticeMessage(), std::optional<QString>(notice));
        QCOMPARE(controller.activeRecording()->status, RecordingStatus::recording);
        // The clock starts again at the time of the return, not at the time the hold began.
        QCOMPARE(controller.runningSince(), std::optional<Instant>(start + 70s));
        harness->clock.set(start + 75s);
        QCOMPARE(controller.activeRecordingDurationMs(), 15'000);
        // Selected by event name, so the check does not depend on this being the last line
        // written.
        const QStringList resumedLines =
            harness->telemetryLines().filter(QStringLiteral("\"event\":\"capture_resumed\""));
        QCOMPARE(resumedLines.size(), 1);
        QVERIFY2(resumedLines.first().contains(
                     QStringLiteral("\"payload\":{\"recordingId\":\"%1\",\"reason\":\"%2\",\"gapMs\":60000,")
                         .arg(id, reason)),
                 qPrintable(resumedLines.first()));
    }

    // A pause in the gap holds the clock as any pause does; the resume runs it from then.
    void pauseInAGapThenResume() {
        // Capture is held at 10 s with that much sealed, then paused, resumed at 40 s and read at
        // 45 s. The 30 s in between do not count, which leaves 15,000 ms.
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        const Instant start = ControllerHarness::startInstant();
        harness->clock.set(start + 10s);
        harness->emitRecorderEvent({{QStringLiteral("type"), QStringLiteral("capture_suspended")},
                                    {QStringLiteral("reason"), QStringLiteral("sound_server")}});
        harness->emitRecorderEvent(FakeHost::writeSealedSegment(
            harness->activeRecordingFolder() + QStringLiteral("/0.m4a"), "held", 0, 10'000, start + 10s));
        await(controller.settled());
        await(controller.pauseRecordingAsync());
        harness->clock.set(start + 40s);
        QCOMPARE(controller.activeRecording()->status, RecordingStatus::paused);
        QCOMPARE(controller.activeRecordingDurationMs(), 10'000);
        await(controller.resumeRecordingAsync());
        harness->clock.set(start + 45s);
        QCOMPARE(controller.activeRecordingDurationMs(), 15'000);
        // No "capture_resumed" event arrives here, so the user's own resume brings no notice about
        // a gap.
        QCOMPARE(controller.noticeMessage(), std::nullopt);
    }

    // With no active recording, a "stopped" event must not even trigger a changed signal, since
    // views would refresh for nothing.
    void stoppedEventWithoutARecordingChangesNothing() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        QSignalSpy changes(&controller, &RecorderController::changed);
        harness->emitRecorderEvent(stoppedEvent());
        await(controller.settled());
        QCOMPARE(changes.size(), 0);
    }

    void deleteRemovesFilesAndTheEmptyFolder_data() {
        QTest::addColumn<bool>("strayFile");
        QTest::newRow("folder left empty") << false;
        QTest::newRow("folder holds another file") << true;
    }

    // Builds an older recording by hand, with its folder, files and rows and without the host, and
    // then deletes it.
    void deleteRemovesFilesAndTheEmptyFolder() {
        QFETCH(bool, strayFile);
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        const QString folder =
            harness->recordingFolder(QStringLiteral("3c9e2f4a-1111-4222-8333-444455556666"));
        QVERIFY(QDir().mkpath(folder));
        auto writeFile = [](const QString &path) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("audio");
        };

        // Has a joined file as well as two segments, so the deletion has to handle both the path
        // in the recording's row and those in the segment rows.
        RecordingManifest older;
        older.id = QStringLiteral("3c9e2f4a-1111-4222-8333-444455556666");
        older.campaignId = QStringLiteral("campaign-1");
        older.status = RecordingStatus::failedRecoverable;
        older.assembledFilePath = folder + QStringLiteral("/final.m4a");
        writeFile(*older.assembledFilePath);
        await(harness->database.upsertRecording(older));
        // Writes segments 0 and 1, each with a row and a file whose name matches its index.
        for (int index = 0; index < 2; ++index) {
            RecordingSegment segment;
            segment.recordingId = older.id;
            segment.segmentIndex = index;
            segment.filePath = folder + QStringLiteral("/%1.m4a").arg(index);
            segment.sealedAt = ControllerHarness::startInstant();
            writeFile(segment.filePath);
            await(harness->database.addSegment(segment));
        }
        // A file the database knows nothing about. It decides whether the folder may be removed.
        if (strayFile)
            writeFile(folder + QStringLiteral("/notes.txt"));
        // A join killed part-way left its hidden output behind; it is the recording's, and goes with it.
        writeFile(folder + QStringLiteral("/.assembled.m4a.4242.partial"));

        await(controller.deleteRecording(older));

        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.assembled.m4a.4242.partial")));

        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/0.m4a")));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/1.m4a")));
        QVERIFY(!QFileInfo::exists(*older.assembledFilePath));
        // The folder goes only when nothing else is in it; its other contents are never touched.
        QCOMPARE(QDir(folder).exists(), strayFile);
        // The folder's existence and that of the stray file both follow the data row: present with
        // it, gone without it.
        QCOMPARE(QFileInfo::exists(folder + QStringLiteral("/notes.txt")), strayFile);
        QVERIFY(await(harness->database.getRecentRecordings()).isEmpty());
        QVERIFY(await(harness->database.segmentsForRecording(older.id)).isEmpty());
        QVERIFY(controller.recentRecordings().isEmpty());
        QCOMPARE(controller.noticeMessage(),
                 std::optional<QString>(buildRecordingDeleteSuccessMessage(older)));
        QCOMPARE(controller.errorMessage(), std::nullopt);
    }

    // Discards a recording made through the controller itself, with one sealed segment on disk.
    void discardDeletesTheStoppedRecording() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        const QString folder = harness->activeRecordingFolder();
        harness->emitRecorderEvent(FakeHost::writeSealedSegment(
            folder + QStringLiteral("/0.m4a"), "audio", 0, 1'000, ControllerHarness::startInstant() + 1s));
        // Waits until the segment has been counted, so the discard has a known segment file to
        // remove.
        QTRY_COMPARE(controller.activeRecording()->totalDurationMs, 1'000);
        await(controller.stopRecordingAsync());
        // Copied before the discard, because there is no active recording afterwards and the
        // expected notice is built from this manifest.
        const RecordingManifest stopped = *controller.activeRecording();

        await(controller.discardStoppedRecordingAsync());
        QVERIFY(!controller.activeRecording());
        // The folder held nothing but the recording's own files, so it goes as well.
        QVERIFY(!QDir(folder).exists());
        QVERIFY(await(harness->database.getRecentRecordings()).isEmpty());
        QVERIFY(controller.recentRecordings().isEmpty());
        QCOMPARE(controller.noticeMessage(),
                 std::optional<QString>(buildRecordingDeleteSuccessMessage(stopped)));
    }

    // The recording is still running, so its files are in use. The request ends in a message, and
    // the row stays.
    void deletingTheActiveRecordingIsRefused() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        await(controller.deleteRecording(*controller.activeRecording()));
        QCOMPARE(controller.errorMessage(),
                 std::optional<QString>(QStringLiteral("Stop the active recording before deleting it.")));
        QCOMPARE(await(harness->database.getRecentRecordings()).size(), 1);
    }

    // Uses the form of deleteRecording that takes an id. Its work is awaited through settled(), as
    // the calls here hand back no task to wait on.
    void deletingAnUploadedRecordingByIdFromTheViews() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        RecordingManifest uploaded;
        uploaded.id = QStringLiteral("2f0c0f9e-1111-4222-8333-444455556666");
        uploaded.campaignId = QStringLiteral("campaign-1");
        uploaded.status = RecordingStatus::complete;
        uploaded.chapterId = QStringLiteral("chapter-1");
        await(harness->database.upsertRecording(uploaded));
        // An id that is not in the recent list is ignored without a notice.
        controller.deleteRecording(QStringLiteral("not-listed"));
        await(controller.settled());
        QCOMPARE(controller.noticeMessage(), std::nullopt);

        // The views name recordings of the recent list, which a discard reloads.
        await(controller.startRecording(CaptureMode::micOnly));
        await(controller.stopRecordingAsync());
        await(controller.discardStoppedRecordingAsync());
        controller.deleteRecording(uploaded.id);
        await(controller.settled());
        QCOMPARE(controller.noticeMessage(),
                 std::optional<QString>(buildRecordingDeleteSuccessMessage(uploaded)));
        QVERIFY(await(harness->database.getRecentRecordings()).isEmpty());
    }

    // "Remove Local Backup" and "Discard" delete only the recording's own regular files: a row naming a
    // path elsewhere, or a link, deletes nothing at all; the recording stays, failed, saying which column.
    void removalNeverLeavesTheRecordingsFolder_data() {
        QTest::addColumn<bool>("discard");
        QTest::addColumn<bool>("assembledColumn");
        QTest::addColumn<OutsideKind>("kind");
        // Combines both ways of removing with both path columns and every kind of outside path.
        for (const bool discard : {false, true}) {
            for (const bool assembled : {false, true}) {
                for (const auto &[name, kind] : kOutsideKinds) {
                    QTest::addRow("%s, %s path, %s", discard ? "discard" : "remove local backup",
                                  assembled ? "assembled" : "segment", name)
                        << discard << assembled << kind;
                }
            }
        }
    }

    // Seeds a recording in which one path is bad, starts the controller, tries the removal, and
    // compares the files inside and outside the folder with snapshots taken before it.
    void removalNeverLeavesTheRecordingsFolder() {
        QFETCH(bool, discard);
        QFETCH(bool, assembledColumn);
        QFETCH(OutsideKind, kind);
        auto harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
        harness->storeSession(m_service->session());
        harness->scriptWorkingRecorder();
        const OutsideFiles outside(harness->dataHome.path());
        const QString id = QStringLiteral("7d2a5c1e-1111-4222-8333-444455556666");
        // A stopped recording becomes the active one at start-up, which is what "Discard" acts on; one
        // whose chapter is gone is never retried by itself, and offers only "Remove Local Backup".
        SeededRecording recording =
            seedRecording(harness->database, harness->dataHome.supportDirectory(),
                          seedManifest(id, discard ? RecordingStatus::stopped : RecordingStatus::failedFatal,
                                       ControllerHarness::startInstant()),
                          2);
        // The joined file is given its proper content, so that in the segment rows the assembled
        // path is in order and the segment path is the only bad one.
        const QString ownAssembled = QDir(recording.directory).filePath(QStringLiteral("assembled.m4a"));
        {
            QFile file(ownAssembled);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(recording.joinedBytes);
        }
        const QString badPath = outside.pathOf(
            kind, recording.directory, assembledColumn ? ownAssembled : recording.segments.at(1).filePath);
        RecordingManifest manifest = recording.manifest;
        manifest.assembledFilePath = assembledColumn ? badPath : ownAssembled;
        await(harness->database.upsertRecording(manifest));
        // Writes the segment's path through a second connection straight to the database file,
        // changing that one column and nothing else. The statement has to match exactly one row,
        // or the test would go on without a bad path.
        if (!assembledColumn) {
            SQLite::Database other(
                QFile::encodeName(applicationSupportPath(QStringLiteral("quillmarch_recorder.db")))
                    .toStdString(),
                SQLite::OPEN_READWRITE);
            SQLite::Statement update(other, "UPDATE recording_segments SET file_path = ? "
                                            "WHERE recording_id = ? AND segment_index = 1");
            update.bind(1, badPath.toStdString());
            update.bind(2, id.toStdString());
            QCOMPARE(update.exec(), 1);
        }
        // Started after the files and rows are in place, since the choice of the active recording
        // is made at start-up.
        RecorderController &controller = harness->bootstrapped();
        // The stopped recording used for "Discard" becomes active; the failed one used for "Remove
        // Local Backup" does not.
        QCOMPARE(controller.activeRecording().has_value(), discard);
        // Taken after start-up, so whatever start-up does to the files is not put down to the
        // removal.
        const QMap<QString, QByteArray> outsideBefore = outside.snapshot();
        const QMap<QString, QByteArray> ownBefore = OutsideFiles::snapshot(recording.directory);

        // Captures from here on, so that the line counted below comes from the removal.
        StdoutCapture printed;
        if (discard)
            await(controller.discardStoppedRecordingAsync());
        else
            await(controller.deleteRecording(manifest));
        await(controller.settled());
        const QByteArray lines = printed.text();

        // A linked folder is reported as such whichever column is being tested; otherwise the
        // message names the column that holds the bad path.
        const QString column = kind == OutsideKind::folderIsLink ? QStringLiteral("folder")
                               : assembledColumn                 ? QStringLiteral("assembled file path")
                                                                 : QStringLiteral("segment 1 path");
        QVERIFY2(controller.errorMessage().value_or(QString()).contains(QStringLiteral("This recording's ") +
                                                                        column),
                 qPrintable(controller.errorMessage().value_or(QString())));
        QCOMPARE(controller.noticeMessage(), std::nullopt);
        // The refusal is printed once, not once for every file.
        QCOMPARE(lines.count(QByteArray("left recording ") + id.toUtf8() + " as it is"), 1);
        const std::optional<RecordingManifest> kept = storedRecording(harness->database, id);
        QVERIFY(kept);
        // Both starting states, stopped and failed fatally, end as a recoverable failure, with the
        // reason stored in the row.
        QCOMPARE(kept->status, RecordingStatus::failedRecoverable);
        QVERIFY(kept->failureMessage && kept->failureMessage->contains(column));
        QCOMPARE(await(harness->database.segmentsForRecording(id)).size(), 2);
        // This holds for the discard too: the refused recording no longer occupies the active
        // place.
        QVERIFY(!controller.activeRecording());
        // Nothing is deleted on either side. The recording's good files stay as well, so the check
        // of the paths comes before the first deletion.
        QCOMPARE(outside.snapshot(), outsideBefore);
        QCOMPARE(OutsideFiles::snapshot(recording.directory), ownBefore);
    }

    // Each recording finished before the app closed gets its upload-or-discard choice: whenever none is
    // active, the newest one still stopped becomes the active recording, so after the first is handled
    // the next one takes the centre stage.
    void everyStoppedRecordingGetsItsTurn_data() {
        QTest::addColumn<bool>("upload");
        QTest::newRow("upload the first") << true;
        QTest::newRow("discard the first") << false;
    }

    // Seeds two stopped recordings a minute apart, handles the newer one by upload or discard, and
    // expects the older one to take its place.
    void everyStoppedRecordingGetsItsTurn() {
        QFETCH(bool, upload);
        auto harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
        harness->storeSession(m_service->session());
        harness->scriptWorkingRecorder();
        const Instant start = ControllerHarness::startInstant();
        const SeededRecording older =
            seedRecording(harness->database, harness->dataHome.supportDirectory(),
                          seedManifest(QStringLiteral("1a1a1a1a-1111-4222-8333-444455556666"),
                                       RecordingStatus::stopped, start),
                          1);
        const SeededRecording newer =
            seedRecording(harness->database, harness->dataHome.supportDirectory(),
                          seedManifest(QStringLiteral("2b2b2b2b-1111-4222-8333-444455556666"),
                                       RecordingStatus::stopped, start + 1min),
                          1);
        // The rows are seeded before start-up, which then has two stopped recordings to choose
        // from and takes the newer.
        RecorderController &controller = harness->bootstrapped();
        QVERIFY(controller.activeRecording());
        QCOMPARE(controller.activeRecording()->id, newer.manifest.id);

        if (upload) {
            // The upload continues in the background after this task ends, so both have to be
            // awaited before the next active recording is checked.
            await(controller.uploadStoppedRecordingAsync());
            await(controller.waitForBackgroundUploads());
        } else {
            await(controller.discardStoppedRecordingAsync());
        }
        await(controller.settled());
        QVERIFY(controller.activeRecording());
        QCOMPARE(controller.activeRecording()->id, older.manifest.id);
        QCOMPARE(controller.activeRecording()->status, RecordingStatus::stopped);

        // With the older one discarded as well, no stopped recording is left and the active place
        // stays empty.
        await(controller.discardStoppedRecordingAsync());
        await(controller.settled());
        QVERIFY(!controller.activeRecording());
        QVERIFY(!storedRecording(harness->database, older.manifest.id));
        // An uploaded recording keeps its row; a discarded one has lost it.
        QCOMPARE(storedRecording(harness->database, newer.manifest.id).has_value(), upload);
    }

    // A deletion that cannot be carried out has to show an error and leave the row, so the
    // recording does not vanish from the list while its data is still on disk.
    void failedDeleteIsShownAndKeepsTheRecording() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        RecordingManifest recording;
        recording.id = QStringLiteral("5b1d8a7c-1111-4222-8333-444455556666");
        recording.status = RecordingStatus::failedRecoverable;
        await(harness->database.upsertRecording(recording));
        // A folder where a segment file is expected cannot be deleted as a file.
        const QString blocked = harness->dataHome.path() + QStringLiteral("/blocked/0.m4a");
        // mkpath creates every part of the path as a folder, including the last one, "0.m4a".
        QVERIFY(QDir().mkpath(blocked));
        RecordingSegment segment;
        segment.recordingId = recording.id;
        segment.filePath = blocked;
        segment.sealedAt = ControllerHarness::startInstant();
        await(harness->database.addSegment(segment));

        // The manifest is passed in directly, so the recording need not be in the controller's
        // list.
        await(controller.deleteRecording(recording));
        QVERIFY(!controller.errorMessage().value_or(QString()).isEmpty());
        QCOMPARE(controller.noticeMessage(), std::nullopt);
        QCOMPARE(await(harness->database.getRecentRecordings()).size(), 1);
        QVERIFY(QDir(blocked).exists());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed while timers and queued events
// still have an event loop. The moc file is included below because the class with Q_OBJECT is
// defined in a source file and not in a header.
QTEST_GUILESS_MAIN(RecordingSessionTest)
#include "test_recording_session.moc"
