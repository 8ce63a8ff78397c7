// Work the controller has in flight when it is destroyed or disposed: held mid-way, then let go. Nothing
// may crash (run under AddressSanitizer this shows a use of the freed controller) and nothing may be written
// afterwards: no recording row, no telemetry line, no change of the controller's state, no signal.

#include "controllers/recorder_controller.h"
#include "services/host_channels.h"
#include "support/controller_harness.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"
#include "support/recording_seed.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace std::chrono_literals;

namespace {

enum class Ending { destroyed, disposed };

// What the controller shows, for comparing before and after.
struct Shown {
    bool isBusy = false;
    std::optional<QString> errorMessage;
    std::optional<QString> noticeMessage;
    std::optional<RecordingManifest> activeRecording;
    QList<RecordingManifest> recentRecordings;
    bool signedIn = false;
    friend bool operator==(const Shown &, const Shown &) = default;

    static Shown of(const RecorderController &controller) {
        return {controller.isBusy(),           controller.errorMessage(),
                controller.noticeMessage(),    controller.activeRecording(),
                controller.recentRecordings(), controller.session().has_value()};
    }
};

} // namespace

class ControllerLifetimeTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DevServiceFixture> m_service;

    std::unique_ptr<ControllerHarness> signedIn() {
        auto harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
        harness->storeSession(m_service->session());
        harness->scriptWorkingRecorder();
        harness->bootstrapped();
        return harness;
    }

    static void startRecording(ControllerHarness &harness) {
        await(harness.controller().startRecording(CaptureMode::micOnly));
        QVERIFY(harness.controller().activeRecording());
    }

    // A sealed segment of the active recording, written to disk, as the host announces it.
    static QVariantMap sealedSegment(ControllerHarness &harness) {
        return FakeHost::writeSealedSegment(harness.activeRecordingFolder() + QStringLiteral("/0.m4a"),
                                            "audio", 0, 4'000, ControllerHarness::startInstant() + 4s);
    }

    // Lets every job the services still hold run to its end, with the event loop turning in between, so
    // that a coroutine that wrongly went on would have written by now.
    static void drainServices(ControllerHarness &harness) {
        for (int round = 0; round < 6; ++round) {
            await(harness.database.getRecentRecordings());
            QCoreApplication::processEvents();
        }
    }

private Q_SLOTS:
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }
    void cleanupTestCase() { m_service.reset(); }

    void workInFlightEndsQuietly_data() {
        QTest::addColumn<QString>("work");
        QTest::addColumn<Ending>("ending");
        const char *works[] = {
            "bootstrap",
            "recovery",
            "start",
            "pause",
            "resume",
            "stop",
            "delete",
            "discard",
            "sign in",
            "sign out",
            "input devices",
            "open chapter",
            "event: level",
            "event: sealed",
            "event: error",
            "event: interrupted",
            "event: source lost",
            "event: stopped",
        };
        for (const char *work : works) {
            QTest::addRow("%s, destroyed", work) << QString::fromLatin1(work) << Ending::destroyed;
            QTest::addRow("%s, disposed", work) << QString::fromLatin1(work) << Ending::disposed;
        }
    }

    void workInFlightEndsQuietly() {
        QFETCH(QString, work);
        QFETCH(Ending, ending);

        std::unique_ptr<ControllerHarness> harness;
        // The host call the work waits at, and the answer it gets once the controller is gone.
        std::optional<HostGate> gate;
        QVariant answer;
        // Starts the work; everything before it is arranged and settled.
        std::function<void()> begin;
        std::optional<QCoro::Task<void>> bootstrapping;

        if (work == QLatin1String("bootstrap") || work == QLatin1String("recovery")) {
            harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
            harness->storeSession(m_service->session());
            if (work == QLatin1String("recovery")) {
                // A recording the last run left capturing: start-up asks the host for its unsealed tail.
                seedRecording(harness->database, harness->dataHome.supportDirectory(),
                              seedManifest(QStringLiteral("left-open"), RecordingStatus::recording,
                                           ControllerHarness::startInstant()),
                              1);
                gate = harness->recorder(QStringLiteral("recoverUnsealedSegments")).gate();
            } else {
                gate = harness->recorder(QStringLiteral("listAppAudioSources")).gate();
            }
            answer = QVariantList{};
            RecorderController &controller = harness->makeController();
            begin = [&] { bootstrapping.emplace(controller.bootstrap()); };
        } else {
            harness = signedIn();
            RecorderController &controller = harness->controller();
            ControllerHarness &h = *harness;
            if (work == QLatin1String("start")) {
                gate = h.recorder(QStringLiteral("startRecording")).gate();
                begin = [&] { controller.startRecording(CaptureMode::micOnly); };
            } else if (work == QLatin1String("pause")) {
                startRecording(h);
                gate = h.recorder(QStringLiteral("pauseRecording")).gate();
                begin = [&] { controller.pauseRecording(); };
            } else if (work == QLatin1String("resume")) {
                startRecording(h);
                await(controller.pauseRecordingAsync());
                gate = h.recorder(QStringLiteral("resumeRecording")).gate();
                begin = [&] { controller.resumeRecording(); };
            } else if (work == QLatin1String("stop")) {
                startRecording(h);
                gate = h.recorder(QStringLiteral("stopRecording")).gate();
                begin = [&] { controller.stopRecording(); };
            } else if (work == QLatin1String("discard")) {
                startRecording(h);
                await(controller.stopRecordingAsync());
                begin = [&] { controller.discardStoppedRecording(); };
            } else if (work == QLatin1String("delete")) {
                const SeededRecording seeded =
                    seedRecording(h.database, h.dataHome.supportDirectory(),
                                  seedManifest(QStringLiteral("old"), RecordingStatus::complete,
                                               ControllerHarness::startInstant()),
                                  1);
                begin = [&controller, manifest = seeded.manifest] { controller.deleteRecording(manifest); };
            } else if (work == QLatin1String("sign in")) {
                gate = h.app(QStringLiteral("openExternalUrl")).gate();
                begin = [&] { controller.beginBrowserSignIn(); };
            } else if (work == QLatin1String("input devices")) {
                gate = h.recorder(QStringLiteral("listInputDevices")).gate();
                answer = QVariantList{};
                begin = [&] { controller.refreshInputDevices(); };
            } else if (work == QLatin1String("sign out")) {
                begin = [&] { controller.signOut(); };
            } else if (work == QLatin1String("open chapter")) {
                RecordingManifest manifest = seedManifest(QStringLiteral("done"), RecordingStatus::complete,
                                                          ControllerHarness::startInstant());
                manifest.chapterId = QStringLiteral("chapter-1");
                gate = h.app(QStringLiteral("openExternalUrl")).gate();
                begin = [&controller, manifest] { controller.openChapter(manifest); };
            } else {
                // A runtime event queued behind a sealed segment whose row is being written.
                startRecording(h);
                const QVariantMap sealed = sealedSegment(h);
                const QString kind = work.mid(QStringLiteral("event: ").size());
                QVariantMap event = stoppedEvent();
                if (kind == QLatin1String("level"))
                    event = levelEvent(0.5);
                else if (kind == QLatin1String("error"))
                    event = codecValue(R"({"type": "error", "message": "Boom"})").toMap();
                else if (kind == QLatin1String("interrupted"))
                    event = codecValue(R"({"type": "interrupted", "reason": "Mic gone"})").toMap();
                else if (kind == QLatin1String("source lost"))
                    event = codecValue(R"({"type": "source_lost"})").toMap();
                else if (kind == QLatin1String("sealed"))
                    event = sealed;
                begin = [&h, sealed, event] {
                    h.emitRecorderEvent(sealed);
                    h.emitRecorderEvent(event);
                };
            }
        }

        // Work held at a gate goes no further while the test looks; other work is looked at before it starts.
        if (gate) {
            begin();
            QTRY_VERIFY(gate->reached());
        }
        const QList<RecordingManifest> rowsBefore = await(harness->database.getRecentRecordings());
        const QStringList telemetryBefore = harness->telemetryLines();
        if (!gate)
            begin();

        std::optional<Shown> shownBefore;
        std::unique_ptr<QSignalSpy> changes;
        std::unique_ptr<QSignalSpy> messages;
        if (ending == Ending::destroyed) {
            harness->destroyController();
        } else {
            RecorderController &controller = harness->controller();
            controller.dispose();
            shownBefore = Shown::of(controller);
            changes = std::make_unique<QSignalSpy>(&controller, &RecorderController::changed);
            messages = std::make_unique<QSignalSpy>(&controller, &RecorderController::messagesChanged);
        }

        if (gate)
            gate->release(answer);
        drainServices(*harness);

        QCOMPARE(await(harness->database.getRecentRecordings()), rowsBefore);
        QCOMPARE(harness->telemetryLines(), telemetryBefore);
        if (ending == Ending::disposed) {
            QCOMPARE(Shown::of(harness->controller()), *shownBefore);
            QCOMPARE(changes->size(), 0);
            QCOMPARE(messages->size(), 0);
        }
    }
};

QTEST_MAIN(ControllerLifetimeTest)
#include "test_controller_lifetime.moc"
