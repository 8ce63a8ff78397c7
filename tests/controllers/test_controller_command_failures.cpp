// Every command the views can call, failing: its failure shows in errorMessage, since the views never wait
// for a command and would otherwise never hear of it.

#include "controllers/recorder_controller.h"
#include "platform/app_paths.h"
#include "services/host_channels.h"
#include "support/controller_harness.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"
#include "support/recording_seed.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace std::chrono_literals;

using Step = std::function<void(ControllerHarness &)>;
// QTest carries column values by metatype, so Step has to be declared as one before addColumn and
// QFETCH can handle it.
Q_DECLARE_METATYPE(Step)

namespace {

// Combines the code and the message that hostFails scripts: "broken" and "The host said no".
// Changing either there means changing this text too.
const QString kHostFailure = QStringLiteral("Platform error broken: The host said no");

// Only builds the step; nothing is scripted until the step runs with a harness, because the rows
// are made before any harness exists. The lambda keeps `method` as a bare pointer, so pass a
// string literal or something else that outlives the row.
Step hostFails(const QString &channel, const char *method) {
    return [channel, method](ControllerHarness &harness) {
        harness.host.on(channel, QString::fromLatin1(method))
            .failOnce(QStringLiteral("broken"), QStringLiteral("The host said no"));
    };
}

// Runs the steps strictly in order, so a recording can be started before the failure of a later
// call is scripted. Nest calls for three steps, as the resumeRecording row does.
Step both(Step first, Step second) {
    return [first, second](ControllerHarness &harness) {
        first(harness);
        second(harness);
    };
}

// Waits for the start to finish, unlike the commands under test, so the next step finds the
// recording under way.
void startRecording(ControllerHarness &harness) {
    await(harness.controller().startRecording(CaptureMode::micOnly));
}

void recordAndStop(ControllerHarness &harness) {
    startRecording(harness);
    await(harness.controller().stopRecordingAsync());
}

void signOut(ControllerHarness &harness) {
    await(harness.controller().signOutAsync());
}

// A finished recording with a chapter, in the recent list, whose one segment file has become a folder
// that cannot be deleted as a file.
const QString kListedId = QStringLiteral("listed-1");
// Steps that use QVERIFY have to return void, since the macro leaves the function with a plain
// return.
void listUndeletableRecording(ControllerHarness &harness) {
    RecordingManifest manifest =
        seedManifest(kListedId, RecordingStatus::complete, ControllerHarness::startInstant());
    // The openChapter row opens this recording, so it needs a chapter id.
    manifest.chapterId = QStringLiteral("chapter-1");
    const SeededRecording seeded =
        seedRecording(harness.database, harness.dataHome.supportDirectory(), manifest, 1);
    const QString segment = seeded.segments.first().filePath;
    // The file has to go first, as mkpath cannot make a folder where a file of that name stands.
    // The inner folder keeps the outer one from being empty, so a plain removal of an empty folder
    // would fail as well.
    QVERIFY(QFile::remove(segment));
    QVERIFY(QDir().mkpath(segment + QStringLiteral("/inside")));
    // Any command that reads the recent list again brings it in.
    startRecording(harness);
}

// The stopped recording's sealed segment file turned into a folder.
void undeletableStoppedRecording(ControllerHarness &harness) {
    startRecording(harness);
    const QString segment = harness.activeRecordingFolder() + QStringLiteral("/0.m4a");
    // Puts a real segment file on disk and announces it as the host would, so there is something
    // to remove and replace below.
    harness.emitRecorderEvent(
        FakeHost::writeSealedSegment(segment, "audio", 0, 4'000, ControllerHarness::startInstant() + 4s));
    // The swap waits until the stop is over, so that the stop works on an ordinary file and the
    // failure is left for the discard.
    await(harness.controller().stopRecordingAsync());
    QVERIFY(QFile::remove(segment));
    QVERIFY(QDir().mkpath(segment + QStringLiteral("/inside")));
}

} // namespace

// A single data-driven test: each row supplies a step that arranges the failure, the command to
// call and the expected text. The rows share one service fixture, but each runs against a fresh
// harness, so no controller state passes from row to row.
class ControllerCommandFailuresTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DevServiceFixture> m_service;

private Q_SLOTS:
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }
    void cleanupTestCase() { m_service.reset(); }

    // QTest runs this before the test function of the same name and then calls that function once
    // per row.
    void failureShowsInErrorMessage_data() {
        QTest::addColumn<Step>("arrange");
        QTest::addColumn<Step>("command");
        // Empty: any text (a file system failure's wording is the system's).
        QTest::addColumn<QString>("error");

        const QString app = hostchannels::app;
        const QString recorder = hostchannels::nativeRecorder;
        const QString updater = hostchannels::updater;
        // Turns a command without arguments into a Step. Commands that take an argument do not fit
        // this member pointer type and are written out as lambdas in their rows.
        auto call = [](void (RecorderController::*command)()) {
            return Step([command](ControllerHarness &harness) { (harness.controller().*command)(); });
        };

        QTest::newRow("restartApp") << hostFails(app, "restartApp") << call(&RecorderController::restartApp)
                                    << kHostFailure;
        QTest::newRow("openScreenRecordingSettings")
            << hostFails(app, "openExternalUrl") << call(&RecorderController::openScreenRecordingSettings)
            << kHostFailure;
        QTest::newRow("openDiagnosticsFolder")
            << hostFails(app, "openExternalUrl") << call(&RecorderController::openDiagnosticsFolder)
            << kHostFailure;
        // The failure is scripted on the preflight call, not on the recorder's own start call.
        QTest::newRow("startRecording")
            << hostFails(recorder, "runPreflight") << Step([](ControllerHarness &harness) {
                   harness.controller().startRecording(CaptureModeForView::Value::MicOnly);
               })
            << kHostFailure;
        QTest::newRow("pauseRecording") << both(startRecording, hostFails(recorder, "pauseRecording"))
                                        << call(&RecorderController::pauseRecording) << kHostFailure;
        // Three steps in order: start, pause and wait for the pause, then script the failure, so
        // the recording is already paused when the resume is tried.
        QTest::newRow("resumeRecording") << both(both(startRecording,
                                                      [](ControllerHarness &harness) {
                                                          await(harness.controller().pauseRecordingAsync());
                                                      }),
                                                 hostFails(recorder, "resumeRecording"))
                                         << call(&RecorderController::resumeRecording) << kHostFailure;
        QTest::newRow("stopRecording") << both(startRecording, hostFails(recorder, "stopRecording"))
                                       << call(&RecorderController::stopRecording) << kHostFailure;
        QTest::newRow("discardStoppedRecording")
            << Step(undeletableStoppedRecording) << call(&RecorderController::discardStoppedRecording)
            << QString();
        QTest::newRow("deleteRecording")
            << Step(listUndeletableRecording)
            << Step([](ControllerHarness &harness) { harness.controller().deleteRecording(kListedId); })
            << QString();
        // No host failure is scripted here: the missing session alone must produce the message, so
        // the recording is made before signing out.
        QTest::newRow("uploadStoppedRecording, signed out")
            << both(recordAndStop, signOut) << call(&RecorderController::uploadStoppedRecording)
            << QStringLiteral("Sign in again before uploading.");
        // Borrows the listed recording only so that its id can be found; the undeletable segment
        // plays no part in this row.
        QTest::newRow("retryUpload, signed out")
            << both(listUndeletableRecording, signOut)
            << Step([](ControllerHarness &harness) { harness.controller().retryUpload(kListedId); })
            << QStringLiteral("Sign in again before retrying uploads.");
        QTest::newRow("openChapter") << both(listUndeletableRecording, hostFails(app, "openExternalUrl"))
                                     << Step([](ControllerHarness &harness) {
                                            harness.controller().openChapter(kListedId);
                                        })
                                     << kHostFailure;
        QTest::newRow("beginBrowserSignIn") << hostFails(app, "openExternalUrl")
                                            << call(&RecorderController::beginBrowserSignIn) << kHostFailure;
        // A fallback session file that is a link to itself cannot even be looked at, let alone removed.
        QTest::newRow("signOut") << Step([](ControllerHarness &) {
            const QString path = applicationSupportPath(QStringLiteral("quillmarch_session.json"));
            // A relative link target is resolved from the link's own folder, so this name leads
            // back to itself and following it ends in a loop error. symlink also fails if the path
            // already exists, which the comparison with 0 would report.
            QCOMPARE(::symlink("quillmarch_session.json", QFile::encodeName(path).constData()), 0);
        }) << call(&RecorderController::signOut)
                                 << QString();
        QTest::newRow("checkForUpdates") << hostFails(updater, "checkForUpdates")
                                         << call(&RecorderController::checkForUpdates) << kHostFailure;
        QTest::newRow("installDeferredUpdate")
            << hostFails(updater, "installDeferredUpdate") << call(&RecorderController::installDeferredUpdate)
            << kHostFailure;
        // A change of channel reaches the updater as a "configure" call, so that is the method
        // made to fail.
        QTest::newRow("setUpdateChannel")
            << hostFails(updater, "configure") << Step([](ControllerHarness &harness) {
                   harness.controller().setUpdateChannel(UpdateChannelForView::Value::Beta);
               })
            << kHostFailure;
        // Goes through the app channel's openExternalUrl rather than the updater, so the failure
        // is scripted there.
        QTest::newRow("openWindowsUpdateTrack")
            << hostFails(app, "openExternalUrl") << Step([](ControllerHarness &harness) {
                   harness.controller().openWindowsUpdateTrack(UpdateChannelForView::Value::Beta);
               })
            << kHostFailure;
    }

    void failureShowsInErrorMessage() {
        QFETCH(Step, arrange);
        QFETCH(Step, command);
        QFETCH(QString, error);

        // On macOS every update command reaches the host's updater.
        ControllerHarness harness(m_service->baseUrl(), QStringLiteral("macos"));
        // Gives updater calls an ordinary empty answer during start-up; a row that needs an
        // updater failure scripts it afterwards, in its arrange step.
        harness.host.onAnyMethod(hostchannels::updater).reply(QVariantMap{});
        harness.storeSession(m_service->session());
        harness.scriptWorkingRecorder();
        // Start-up finishes before arrange runs, so it cannot use up a failure that is scripted to
        // happen once.
        harness.bootstrapped();
        arrange(harness);
        // Shows that arranging left no error behind, so a message found later comes from the
        // command.
        QCOMPARE(harness.controller().errorMessage(), std::nullopt);

        command(harness);
        // The command returns without a result to wait on, so the test waits for the controller's
        // work to settle before reading the message.
        await(harness.controller().settled());

        const std::optional<QString> shown = harness.controller().errorMessage();
        QVERIFY2(shown && !shown->isEmpty(), "no error shown");
        // An empty expectation still requires some text, through the check above; only the exact
        // wording goes uncompared.
        if (!error.isEmpty())
            QCOMPARE(*shown, error);
        // A failed command must also clear the busy state, not just report its error.
        QVERIFY(!harness.controller().isBusy());
    }
};

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(ControllerCommandFailuresTest)
#include "test_controller_command_failures.moc"
