// Work the controller has in flight when it is destroyed or disposed: held mid-way, then let go. Nothing
// may crash (run under AddressSanitizer this shows a use of the freed controller) and nothing may be written
// afterwards: no recording row, no telemetry line, no settings, no change of the controller's state or of
// the update service's, no signal. An upload held inside the upload queue is the queue's to finish, rows and
// telemetry included; the controller adds nothing to it.

#include "controllers/recorder_controller.h"
#include "models/presigned_audio_upload_session.h"
#include "platform/json.h"
#include "services/host_channels.h"
#include "support/controller_harness.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"
#include "support/pool_hold.h"
#include "support/recording_seed.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

    // Signed in and ready to record; `arrange` runs before start-up.
    std::unique_ptr<ControllerHarness>
    signedIn(const std::function<void(ControllerHarness &)> &arrange = {}) {
        auto harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
        harness->storeSession(m_service->session());
        harness->scriptWorkingRecorder();
        if (arrange)
            arrange(*harness);
        harness->bootstrapped();
        return harness;
    }

    // As signedIn(), on macOS with the desktop updater answering every command with an empty status.
    std::unique_ptr<ControllerHarness> signedInWithUpdates() {
        auto harness = std::make_unique<ControllerHarness>(m_service->baseUrl(), QStringLiteral("macos"));
        harness->storeSession(m_service->session());
        harness->scriptWorkingRecorder();
        harness->host.onAnyMethod(hostchannels::updater).reply(QVariantMap{});
        harness->bootstrapped();
        return harness;
    }

    // A chapter the stand-in service holds, made from a small upload of campaign-1, in `status`.
    QString madeChapter(ControllerHarness &harness, const QString &status) {
        const AuthSession session = m_service->session();
        const QString campaign = QStringLiteral("campaign-1");
        const QString name = QStringLiteral("held.m4a");
        const PresignedAudioUploadSession upload =
            await(harness.apiClient.createPresignedAudioUpload(session, campaign, name));
        const QString path = harness.dataHome.path() + QLatin1Char('/') + name;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(4'000, 'a')) != 4'000)
            qFatal("Cannot write %s", qPrintable(path));
        file.close();
        await(harness.apiClient.uploadFileToPresignedUrl(path, upload.headers, upload.uploadUrl));
        const FinalizedRecording chapter = await(
            harness.apiClient.createChapterFromUploadedAudio(session, campaign, name, upload.publicUrl));
        m_service->setChapterStatus(chapter.chapterId, status);
        return chapter.chapterId;
    }

    // A request whose target starts with `path` has reached the stand-in service (held ones included).
    bool requestArrived(const std::string &path) const {
        for (const Json &request : m_service->requests()) {
            if (request.at("target").get<std::string>().rfind(path, 0) == 0)
                return true;
        }
        return false;
    }

    // A recording waiting for upload with one sealed segment on disk.
    static QString seedQueued(ControllerHarness &harness) {
        return seedRecording(harness.database, harness.dataHome.supportDirectory(),
                             seedManifest(QStringLiteral("queued"), RecordingStatus::uploadQueued,
                                          ControllerHarness::startInstant()),
                             1)
            .manifest.id;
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
    void init() { m_service->clearFaults(); }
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
            "app audio sources",
            "diagnostics folder",
            "finish before exit",
            "auth callback",
            "background upload",
            "queued uploads at start-up",
            "upload tick",
            "processing poll",
            "check for updates",
            "install update",
            "update channel",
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
        std::optional<QCoro::Task<void>> exiting;
        // Work held at the stand-in service until the test deletes its faults: the request it waits for.
        std::optional<std::string> heldRequest;
        // An upload held inside the upload queue, which goes on with it (refused by the host) after the
        // controller is gone; the recording's id.
        std::optional<QString> queueUpload;
        // Work held at the stand-in service instead of the host: the poll, waiting for its chapter.
        std::optional<SharedTask> poll;
        // A removal held at its files, which it removes on the shared pool: however quickly the machine
        // reads the segments, the row cannot be deleted before the controller is gone.
        std::optional<PoolHold> filesHeld;
        auto holdingFiles = [&filesHeld] { filesHeld.emplace(*QThreadPool::globalInstance()); };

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
        } else if (work == QLatin1String("queued uploads at start-up")) {
            // Start-up hands what waits for upload to a pass in the background and ends.
            harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
            harness->storeSession(m_service->session());
            harness->scriptWorkingRecorder();
            queueUpload = seedQueued(*harness);
            gate = harness->recorder(QStringLiteral("assembleRecording")).gate();
            RecorderController &controller = harness->makeController();
            begin = [&] { bootstrapping.emplace(controller.bootstrap()); };
        } else if (work == QLatin1String("auth callback")) {
            // A sign-in begun before the app restarted; start-up takes its callback, whose session waits for
            // its campaigns. Start-up ends only after the command the callback began.
            harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
            harness->scriptWorkingRecorder();
            RecorderController &controller = harness->makeController();
            await(controller.beginBrowserSignInAsync());
            harness->app(QStringLiteral("consumePendingAuthCallback"))
                .reply(QStringLiteral("quillmarch-recorder://auth/callback?token=%1&userId=dev-user"
                                      "&email=dev%40quillmarch.test&baseUrl=%2")
                           .arg(m_service->token(),
                                QString::fromLatin1(QUrl::toPercentEncoding(m_service->apiBaseUrl()))));
            m_service->addFault({{"method", "GET"}, {"path", "/api/campaigns"}, {"action", "hold"}});
            m_service->clearRequests();
            heldRequest = "/api/campaigns";
            begin = [&] { bootstrapping.emplace(controller.bootstrap()); };
        } else if (work == QLatin1String("processing poll")) {
            QString chapterId;
            harness = signedIn([&](ControllerHarness &h) {
                chapterId = madeChapter(h, QStringLiteral("COMPLETED"));
                RecordingManifest processing =
                    seedManifest(QStringLiteral("processing"), RecordingStatus::processing,
                                 ControllerHarness::startInstant());
                processing.chapterId = chapterId;
                await(h.database.upsertRecording(processing));
            });
            m_service->addFault({{"method", "GET"},
                                 {"path", "/api/chapters/" + chapterId.toStdString()},
                                 {"action", "hold"}});
            begin = [&] { poll = harness->controller().pollRemoteProcessingState(); };
        } else if (work == QLatin1String("check for updates") || work == QLatin1String("install update") ||
                   work == QLatin1String("update channel")) {
            harness = signedInWithUpdates();
            RecorderController &controller = harness->controller();
            // An answer that would change what the service shows and stores, had anyone stayed to read it.
            answer = QVariantMap{{QStringLiteral("availableVersion"), QStringLiteral("9.9.9")},
                                 {QStringLiteral("deferredUpdateVersion"), QStringLiteral("9.9.9")},
                                 {QStringLiteral("message"), QStringLiteral("Held, then answered")}};
            if (work == QLatin1String("check for updates")) {
                gate = harness->updater(QStringLiteral("checkForUpdates")).gate();
                begin = [&] { controller.checkForUpdatesAsync(); };
            } else if (work == QLatin1String("install update")) {
                gate = harness->updater(QStringLiteral("installDeferredUpdate")).gate();
                begin = [&] { controller.installDeferredUpdateAsync(); };
            } else {
                gate = harness->updater(QStringLiteral("configure")).gate();
                begin = [&] { controller.setUpdateChannel(UpdateChannel::beta); };
            }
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
                begin = [&] {
                    holdingFiles();
                    controller.discardStoppedRecording();
                };
            } else if (work == QLatin1String("delete")) {
                const SeededRecording seeded =
                    seedRecording(h.database, h.dataHome.supportDirectory(),
                                  seedManifest(QStringLiteral("old"), RecordingStatus::complete,
                                               ControllerHarness::startInstant()),
                                  1);
                begin = [&controller, holdingFiles, manifest = seeded.manifest] {
                    holdingFiles();
                    controller.deleteRecording(manifest);
                };
            } else if (work == QLatin1String("sign in")) {
                gate = h.app(QStringLiteral("openExternalUrl")).gate();
                begin = [&] { controller.beginBrowserSignIn(); };
            } else if (work == QLatin1String("input devices")) {
                gate = h.recorder(QStringLiteral("listInputDevices")).gate();
                answer = QVariantList{};
                begin = [&] { controller.refreshInputDevices(); };
            } else if (work == QLatin1String("sign out")) {
                begin = [&] { controller.signOut(); };
            } else if (work == QLatin1String("background upload")) {
                startRecording(h);
                h.emitRecorderEvent(sealedSegment(h));
                await(controller.settled());
                await(controller.stopRecordingAsync());
                queueUpload = controller.activeRecording()->id;
                gate = h.recorder(QStringLiteral("assembleRecording")).gate();
                begin = [&] { controller.uploadStoppedRecording(); };
            } else if (work == QLatin1String("upload tick")) {
                queueUpload = seedQueued(h);
                gate = h.recorder(QStringLiteral("assembleRecording")).gate();
                begin = [&] { controller.tickQueuedUploads(); };
            } else if (work == QLatin1String("app audio sources")) {
                gate = h.recorder(QStringLiteral("listAppAudioSources")).gate();
                answer = QVariantList{};
                begin = [&] { controller.refreshAppAudioSources(); };
            } else if (work == QLatin1String("diagnostics folder")) {
                gate = h.app(QStringLiteral("openExternalUrl")).gate();
                begin = [&] { controller.openDiagnosticsFolder(); };
            } else if (work == QLatin1String("finish before exit")) {
                startRecording(h);
                gate = h.recorder(QStringLiteral("stopRecording")).gate();
                begin = [&] { exiting.emplace(controller.finishBeforeExit()); };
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
            // Start-up itself ends with its pass still held.
            if (bootstrapping && queueUpload)
                await(*std::exchange(bootstrapping, std::nullopt));
        } else if (heldRequest) {
            begin();
            QTRY_VERIFY(requestArrived(*heldRequest));
        } else if (poll) {
            begin();
            // Eager to its first await: the poll is waiting for the held chapter once begun.
            QVERIFY(!poll->isDone());
        }
        const QList<RecordingManifest> rowsBefore = await(harness->database.getRecentRecordings());
        const QStringList telemetryBefore = harness->telemetryLines();
        const RecorderSettings settingsBefore = await(harness->settingsStore.read());
        if (!gate && !poll && !heldRequest)
            begin();

        std::optional<Shown> shownBefore;
        std::optional<DesktopUpdateState> updatesBefore;
        std::unique_ptr<QSignalSpy> changes;
        std::unique_ptr<QSignalSpy> messages;
        std::unique_ptr<QSignalSpy> uploadsEnded;
        std::unique_ptr<QSignalSpy> updateChanges;
        if (ending == Ending::destroyed) {
            harness->destroyController();
        } else {
            RecorderController &controller = harness->controller();
            controller.dispose();
            shownBefore = Shown::of(controller);
            changes = std::make_unique<QSignalSpy>(&controller, &RecorderController::changed);
            messages = std::make_unique<QSignalSpy>(&controller, &RecorderController::messagesChanged);
            uploadsEnded =
                std::make_unique<QSignalSpy>(&controller, &RecorderController::backgroundUploadEnded);
        }
        // Disposing of the service lets go of its listeners: these listen from here on.
        if (harness->updateService) {
            updatesBefore = harness->updateService->state();
            updateChanges =
                std::make_unique<QSignalSpy>(harness->updateService, &DesktopUpdateService::changed);
        }

        filesHeld.reset();
        if (gate && queueUpload)
            gate->fail(QStringLiteral("assembly_failed"), QStringLiteral("Held, then refused"));
        else if (gate)
            gate->release(answer);
        if (poll || heldRequest)
            m_service->clearFaults();
        if (poll)
            await(*poll);
        if (exiting)
            await(*std::exchange(exiting, std::nullopt));
        if (heldRequest)
            await(*std::exchange(bootstrapping, std::nullopt));
        if (queueUpload)
            QTRY_VERIFY(!harness->uploadQueue.isProcessing(*queueUpload));
        drainServices(*harness);

        if (!queueUpload) {
            QCOMPARE(await(harness->database.getRecentRecordings()), rowsBefore);
            QCOMPARE(harness->telemetryLines(), telemetryBefore);
        }
        QCOMPARE(await(harness->settingsStore.read()), settingsBefore);
        if (harness->updateService) {
            QCOMPARE(harness->updateService->state(), *updatesBefore);
            QCOMPARE(updateChanges->size(), 0);
        }
        if (ending == Ending::disposed) {
            QCOMPARE(Shown::of(harness->controller()), *shownBefore);
            QCOMPARE(changes->size(), 0);
            QCOMPARE(messages->size(), 0);
            QCOMPARE(uploadsEnded->size(), 0);
        }
    }
};

QTEST_MAIN(ControllerLifetimeTest)
#include "test_controller_lifetime.moc"
