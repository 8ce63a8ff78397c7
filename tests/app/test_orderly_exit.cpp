// Ending the process in order on SIGTERM, SIGINT and SIGHUP, with the real controller on the fake host:
// the signal reaches the event loop, the recording still capturing is stopped through the controller (its
// tail sealed and stored) and queued for upload, and only then does the loop end, with status 0.

#include "app/orderly_exit.h"
#include "platform/termination_signals.h"
#include "support/controller_harness.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"

#include <QTest>

#include <csignal>
#include <optional>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace std::chrono_literals;

// The cases share one dev service but build their own harness, so a recording or a scripted host
// answer from one never reaches the next.
class OrderlyExitTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DevServiceFixture> m_service;

private Q_SLOTS:
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }
    void cleanupTestCase() { m_service.reset(); }

    void aSignalStopsTheRecordingBeforeTheLoopEnds_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    void aSignalStopsTheRecordingBeforeTheLoopEnds() {
        QFETCH(int, signalNumber);
        ControllerHarness harness(m_service->baseUrl());
        harness.storeSession(m_service->session());
        harness.scriptWorkingRecorder();
        RecorderController &controller = harness.bootstrapped();
        // Waiting for the start to finish matters: activeRecording() on the next line is
        // dereferenced without a check.
        await(controller.startRecording(CaptureMode::micOnly));
        const QString id = controller.activeRecording()->id;
        // Like the real host, the stop seals the open segment and reports it before it confirms the stop.
        const QVariantMap tail =
            FakeHost::writeSealedSegment(harness.recordingFolder(id) + QStringLiteral("/0.m4a"), "tail", 0,
                                         8'000, ControllerHarness::startInstant() + 8s);
        // Both events go out before the handler returns, so the controller is told of the tail
        // before the stop call is answered.
        harness.recorder(QStringLiteral("stopRecording")).handle([&harness, tail](const QVariant &) {
            harness.emitRecorderEvent(tail);
            harness.emitRecorderEvent(stoppedEvent());
            return QVariant();
        });

        // This has to exist before raise() below, because the default action of all three signals
        // is to end the process, and the test with it.
        TerminationSignals signals;
        std::optional<int> exitStatus;
        bool stoppedBeforeExit = false;
        OrderlyExit orderlyExit({.controller = [&controller] { return &controller; },
                                 .exit =
                                     [&](int status) {
                                         // The order is judged here, inside the exit callback.
                                         // After the wait below it could no longer be told which
                                         // of the two came first.
                                         stoppedBeforeExit =
                                             !harness.host.callsTo(QStringLiteral("stopRecording")).isEmpty();
                                         exitStatus = status;
                                     }},
                                30s);
        connect(&signals, &TerminationSignals::received, &orderlyExit, &OrderlyExit::begin);

        QCOMPARE(::raise(signalNumber), 0);
        // The wait of 20 s is shorter than the 30 s deadline handed to OrderlyExit, so the case
        // cannot pass merely because the deadline ran out.
        QTRY_VERIFY_WITH_TIMEOUT(exitStatus.has_value(), 20'000);
        QCOMPARE(*exitStatus, 0);
        QVERIFY(stoppedBeforeExit);

        // Yields an empty optional when no stored recording has this id, which the check below
        // catches before anything is dereferenced.
        const std::optional<RecordingManifest> stored = [&] {
            for (const RecordingManifest &recording : await(harness.database.getRecentRecordings()))
                if (recording.id == id)
                    return std::optional<RecordingManifest>(recording);
            return std::optional<RecordingManifest>();
        }();
        QVERIFY(stored);
        QCOMPARE(stored->status, RecordingStatus::uploadQueued);
        QCOMPARE(stored->failureMessage, std::optional<QString>(QStringLiteral(
                                             "Recovered after the app closed before upload could start.")));
        // The scripted tail is the only segment, so its 8'000 is the whole duration and the count
        // below is 1.
        QCOMPARE(stored->totalDurationMs, 8'000);
        QCOMPARE(await(harness.database.segmentsForRecording(id)).size(), 1);
    }

    // A host that never answers the stop cannot hold the process: the deadline ends the loop with 0.
    void theDeadlineEndsTheLoopWhenFinishingHangs() {
        ControllerHarness harness(m_service->baseUrl());
        harness.storeSession(m_service->session());
        harness.scriptWorkingRecorder();
        RecorderController &controller = harness.bootstrapped();
        await(controller.startRecording(CaptureMode::micOnly));
        // The gate holds back the answer to the stop until release(), which keeps the finishing
        // work pending past the 500 ms deadline.
        HostGate gate = harness.recorder(QStringLiteral("stopRecording")).gate();

        std::optional<int> exitStatus;
        OrderlyExit orderlyExit({.controller = [&controller] { return &controller; },
                                 .exit = [&](int status) { exitStatus = status; }},
                                500ms);
        orderlyExit.begin(SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(exitStatus.has_value(), 10'000);
        QCOMPARE(*exitStatus, 0);
        // Shows that the stop had been asked for and was hanging. Without this check, an exit that
        // never tried to stop would pass too.
        QVERIFY(gate.reached());
        // The stop is let through and the controller left to become idle before the harness goes
        // out of scope, so no command is still under way while it is torn down.
        gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(!controller.isBusy(), 10'000);
    }
};

// No window is made here, so an event loop without a GUI application is enough.
QTEST_GUILESS_MAIN(OrderlyExitTest)
#include "test_orderly_exit.moc"
