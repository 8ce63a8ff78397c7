/*
 * Drives the recorder controller's update features against a scripted host: the install guard,
 * update checks, deferred installs, channel changes, the Windows installer track and a failed
 * start-up. Each test builds a new harness, scripts the host's replies, runs controller commands
 * to completion, then compares the notice, error, host calls, telemetry and settings file with
 * what it expects. Host behaviour needed during start-up has to be scripted before the controller
 * bootstraps. Tests that look only at a command's own effects clear the recorded calls after
 * start-up.
 */
#include "controllers/recorder_controller.h"
#include "models/telemetry_event.h"
#include "platform/app_paths.h"
#include "platform/json.h"
#include "services/host_channels.h"
#include "support/controller_harness.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;

using Command = std::function<SharedTask(RecorderController &)>;
using Arrangement = std::function<void(ControllerHarness &)>;
// Lets the two std::function aliases travel through QVariant, which is how QTest carries table
// cells from addColumn to QFETCH. The macro specialises a Qt template, so it has to stay outside
// any namespace.
Q_DECLARE_METATYPE(Command)
Q_DECLARE_METATYPE(Arrangement)

namespace {

// Has no trailing slash, because the installer paths in the table below begin with one and are
// appended directly.
const QString kDownloadHost = QStringLiteral("https://downloads.example.test");
// Built from the code and message that failing() and the bootstrap failure test script, so
// changing either text there means changing it here.
const QString kHostFailure = QStringLiteral("Platform error updater_failed: Sparkle is busy");
const QString kRefusedInstall =
    QStringLiteral("Finish the active recording or upload before installing the downloaded update.");

// A harness whose update service runs for `platform` on the test download host (an empty host leaves
// every update URL unconfigured), with an updater that answers every command with an empty status.
std::unique_ptr<ControllerHarness> updatesHarness(const QString &platform, const QString &webAppBaseUrl,
                                                  const QString &downloadHost = kDownloadHost) {
    auto harness = std::make_unique<ControllerHarness>(webAppBaseUrl, platform,
                                                       DesktopUpdateUrls::forDownloadHost(downloadHost));
    // Covers the updater channel only. Tests that need another outcome script a single method by
    // name afterwards and rely on that taking precedence over this reply.
    harness->host.onAnyMethod(hostchannels::updater).reply(QVariantMap{});
    return harness;
}

// The installAllowed values in the order they were sent; an empty list means the host was never
// told anything about installing.
QList<bool> guardsSent(const ControllerHarness &harness) {
    QList<bool> sent;
    for (const HostCall &call :
         harness.host.callsTo(hostchannels::updater, QStringLiteral("setInstallGuard")))
        sent.append(call.argument(QStringLiteral("installAllowed")).toBool());
    return sent;
}

// Yields exactly one entry per telemetry line, with an empty string where a line has no event
// field. Keeping positions aligned matters: commands() uses a line count as an index into this
// list.
QStringList telemetryEvents(const ControllerHarness &harness) {
    QStringList events;
    for (const QString &line : harness.telemetryLines())
        events.append(toQString(Json::parse(line.toStdString()).value("event", std::string())));
    return events;
}

bool settingsFileExists() {
    return QFileInfo::exists(applicationSupportPath(QStringLiteral("recorder_settings.json")));
}

// The returned lambda is not a coroutine itself; it only hands back the task the member function
// started. Its capture therefore need not outlive the call.
Command command(SharedTask (RecorderController::*method)()) {
    return [method](RecorderController &controller) { return (controller.*method)(); };
}

// Keeps the bare pointer and parses the channel only when the command runs, so callers must pass
// text that lives long enough, such as a string literal.
Command withChannel(SharedTask (RecorderController::*method)(UpdateChannel), const char *channel) {
    return [method, channel](RecorderController &controller) {
        return (controller.*method)(updateChannelFromWire(QString::fromLatin1(channel)));
    };
}

// Nothing is scripted until the returned function is applied to a harness. commands() does that
// after start-up, so a failure set for configure hits the command under test and is not used up by
// the bootstrap's own configure call.
Arrangement failing(const QString &channel, const char *method) {
    return [channel, method](ControllerHarness &harness) {
        harness.host.on(channel, QString::fromLatin1(method))
            .failOnce(QStringLiteral("updater_failed"), QStringLiteral("Sparkle is busy"));
    };
}

} // namespace

class RecorderControllerUpdatesTest : public QObject {
    Q_OBJECT

private:
    // One service shared by all tests, created before the first of them runs; the harnesses take
    // their base URL and session from it.
    std::unique_ptr<DevServiceFixture> m_service;

    // Signed in on the stand-in service with a working recorder, the update service on `platform`.
    std::unique_ptr<ControllerHarness> signedIn(const QString &platform) {
        auto harness = updatesHarness(platform, m_service->baseUrl());
        // Must come before the controller starts up, since that is when the stored session is
        // read.
        harness->storeSession(m_service->session());
        harness->scriptWorkingRecorder();
        return harness;
    }

private Q_SLOTS:
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }

    // Follows the install guard from an unfinished start-up through a whole recording, showing
    // that it is sent on a change of state and not on every notification.
    void installGuardSendsOneMessagePerChange() {
        auto harness = signedIn(QStringLiteral("macos"));
        // Holds back the reply to configure, which keeps the bootstrap suspended until release()
        // is called. It has to be set before the bootstrap starts.
        HostGate configure = harness->host.on(hostchannels::updater, QStringLiteral("configure")).gate();
        RecorderController &controller = harness->makeController();
        QSignalSpy notifications(&controller, &RecorderController::changed);
        // The controller is passed as a parameter, not captured, because the lambda object is
        // destroyed at the end of this statement while its coroutine is still suspended and would
        // lose its captures.
        SharedTask bootstrap = [](RecorderController &made) -> SharedTask {
            co_await made.bootstrap();
        }(controller);

        // While the updater is still being configured, notifications tell it nothing.
        QTRY_VERIFY(configure.reached());
        controller.notifyListeners();
        controller.notifyListeners();
        // Proves that the silence checked next means something: the spy saw the two forced
        // notifications and at least one more from start-up.
        QVERIFY(notifications.size() >= 3);
        QCOMPARE(harness->host.calledMethods(), QStringList{QStringLiteral("configure")});
        configure.release(QVariantMap{});
        await(bootstrap);
        // Finishing start-up while idle sends nothing either, so "installing allowed" is the
        // unspoken starting state and the first message can only be false.
        QCOMPARE(guardsSent(*harness), QList<bool>{});

        // A whole recording's worth of notifications: one message when installing becomes unsafe, one
        // when it is safe again.
        await(controller.startRecording(CaptureMode::micOnly));
        for (double level : {0.1, 0.4, 0.7})
            harness->emitRecorderEvent(levelEvent(level));
        // Recorder events arrive through the event loop, so wait for the last level before going
        // on.
        QTRY_COMPARE(controller.inputLevel(), 0.7);
        await(controller.pauseRecordingAsync());
        await(controller.resumeRecordingAsync());
        // Starting sent the single false; the level changes, the pause and the resume added
        // nothing, because installing stayed unsafe throughout.
        QCOMPARE(guardsSent(*harness), QList<bool>{false});
        await(controller.stopRecordingAsync());
        controller.notifyListeners();
        controller.notifyListeners();
        // The extra notifications after stopping do not repeat the true. The parentheses stop the
        // preprocessor from splitting the list at its comma.
        QCOMPARE(guardsSent(*harness), (QList<bool>{false, true}));
    }

    void pausedRecordingHoldsInstallsBack() {
        auto harness = signedIn(QStringLiteral("macos"));
        RecorderController &controller = harness->bootstrapped();
        await(controller.startRecording(CaptureMode::micOnly));
        await(controller.pauseRecordingAsync());
        // Drops the calls made by start-up and recording, so the empty list below shows that the
        // refused install never reached the host.
        harness->host.clearCalls();

        await(controller.installDeferredUpdateAsync());
        QCOMPARE(controller.noticeMessage(), std::optional<QString>(kRefusedInstall));
        QCOMPARE(harness->host.calledMethods(), QStringList{});

        // A check still runs, but only looks: installing waits for the recording.
        await(controller.checkForUpdatesAsync());
        QCOMPARE(controller.noticeMessage(),
                 std::optional<QString>(QStringLiteral("Checking for updates. Installation will wait until "
                                                       "recording and uploads are safe to interrupt.")));
        const QList<HostCall> checks =
            harness->host.callsTo(hostchannels::updater, QStringLiteral("checkForUpdates"));
        QCOMPARE(checks.size(), 1);
        QCOMPARE(checks.first().argument(QStringLiteral("probeOnly")).toBool(), true);
    }

    // Each row gives a platform, a command and a host arrangement, then everything the command
    // should leave behind. An empty notice or error means none is shown.
    void commands_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<Command>("run");
        QTest::addColumn<Arrangement>("arrange");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("hostCalls");
        QTest::addColumn<QStringList>("telemetry");
        QTest::addColumn<bool>("settingsWritten");

        const QString macos = QStringLiteral("macos");
        const QString windows = QStringLiteral("windows");
        const QString linux = QStringLiteral("linux");
        // A callable that does nothing, since invoking an empty std::function would throw.
        const Arrangement nothing = [](ControllerHarness &) {};
        const Command check = command(&RecorderController::checkForUpdatesAsync);
        const Command install = command(&RecorderController::installDeferredUpdateAsync);
        const QString checking = QStringLiteral("Checking for desktop updates.");
        const QString installing = QStringLiteral("Installing the downloaded update.");
        const QStringList checkStarted{telemetryEventName(TelemetryEvent::updateCheckStarted)};
        const QStringList channelChanged{telemetryEventName(TelemetryEvent::updateChannelChanged)};
        const QStringList none;
        auto setChannel = [](const char *channel) {
            return withChannel(&RecorderController::setUpdateChannel, channel);
        };
        auto openTrack = [](const char *channel) {
            return withChannel(&RecorderController::openWindowsUpdateTrack, channel);
        };

        QTest::newRow("check, macos")
            << macos << check << nothing << checking << QString()
            << QStringList{QStringLiteral("checkForUpdates")} << checkStarted << true;
        // The checking notice stays up beside the error here, whereas a failed install shows the
        // error alone.
        QTest::newRow("check, macos, updater fails")
            << macos << check << failing(hostchannels::updater, "checkForUpdates") << checking << kHostFailure
            << QStringList{QStringLiteral("checkForUpdates")} << checkStarted << true;
        // On Windows and Linux a check makes no host call, yet it still shows the notice, records
        // telemetry and writes the settings.
        QTest::newRow("check, windows")
            << windows << check << nothing << checking << QString() << none << checkStarted << true;
        QTest::newRow("check, linux")
            << linux << check << nothing << checking << QString() << none << checkStarted << true;

        QTest::newRow("install, macos")
            << macos << install << nothing << installing << QString()
            << QStringList{QStringLiteral("installDeferredUpdate")} << none << false;
        QTest::newRow("install, macos, updater fails")
            << macos << install << failing(hostchannels::updater, "installDeferredUpdate") << QString()
            << kHostFailure << QStringList{QStringLiteral("installDeferredUpdate")} << none << false;
        QTest::newRow("install, windows")
            << windows << install << nothing << installing << QString() << none << none << false;

        const QString followBeta = QStringLiteral("Desktop updates now follow the beta channel.");
        const QString followStable = QStringLiteral("Desktop updates now follow the stable channel.");
        QTest::newRow("channel beta, macos")
            << macos << setChannel("beta") << nothing << followBeta << QString()
            << QStringList{QStringLiteral("configure")} << channelChanged << true;
        // The current channel again: the service leaves everything as it is; the notice still shows.
        QTest::newRow("channel stable again, macos")
            << macos << setChannel("stable") << nothing << followStable << QString() << none << none << false;
        // Unlike on macOS, choosing stable again here does record the event and write the settings
        // file.
        QTest::newRow("channel stable again, windows")
            << windows << setChannel("stable") << nothing << followStable << QString() << none
            << channelChanged << true;
        // The upper-case spelling checks that channel names are parsed without regard to case.
        QTest::newRow("channel beta, linux") << linux << setChannel("BETA") << nothing << followBeta
                                             << QString() << none << channelChanged << true;
        // The failed configure suppresses the notice, but the channel change is still recorded in
        // telemetry and the settings file is written.
        QTest::newRow("channel beta, macos, updater fails")
            << macos << setChannel("beta") << failing(hostchannels::updater, "configure") << QString()
            << kHostFailure << QStringList{QStringLiteral("configure")} << channelChanged << true;

        QTest::newRow("track beta") << windows << openTrack("beta") << nothing
                                    << QStringLiteral("Opened the beta Windows installer track.") << QString()
                                    << QStringList{QStringLiteral("openExternalUrl")} << none << false;
        // The failure is scripted on the app channel, which opens the browser, not on the updater;
        // the error text is the same because failing() uses one code and message for both.
        QTest::newRow("track stable, browser fails")
            << windows << openTrack("stable") << failing(hostchannels::app, "openExternalUrl") << QString()
            << kHostFailure << QStringList{QStringLiteral("openExternalUrl")} << none << false;
    }

    void commands() {
        QFETCH(QString, platform);
        QFETCH(Command, run);
        QFETCH(Arrangement, arrange);
        auto harness = updatesHarness(platform, m_service->baseUrl());
        RecorderController &controller = harness->bootstrapped();
        // Start-up must not have written the file, nor an earlier row left one behind, or
        // settingsWritten would say nothing about the command.
        QVERIFY(!settingsFileExists());
        // Start-up may log events of its own. If it logged two lines, mid(2) below leaves only
        // those the command added.
        const qsizetype telemetryBefore = harness->telemetryLines().size();
        harness->host.clearCalls();
        arrange(*harness);

        await(run(controller));

        QFETCH(QString, notice);
        QFETCH(QString, error);
        // value_or folds "no notice" into an empty string, which is how the table spells it.
        QCOMPARE(controller.noticeMessage().value_or(QString()), notice);
        QCOMPARE(controller.errorMessage().value_or(QString()), error);
        QTEST(harness->host.calledMethods(), "hostCalls");
        QTEST(telemetryEvents(*harness).mid(telemetryBefore), "telemetry");
        QTEST(settingsFileExists(), "settingsWritten");
        // The checking flag must be down once the command finishes, including in the rows where
        // the host fails.
        QVERIFY(!controller.updateState().checking);
    }

    void windowsTrackOpensTheChannelsInstallerFile_data() {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("path");
        QTest::newRow("stable") << QStringLiteral("stable")
                                << QStringLiteral("/windows/stable/quillmarch-recorder-stable.appinstaller");
        QTest::newRow("beta") << QStringLiteral("beta")
                              << QStringLiteral("/windows/beta/quillmarch-recorder-beta.appinstaller");
    }

    void windowsTrackOpensTheChannelsInstallerFile() {
        QFETCH(QString, channel);
        QFETCH(QString, path);
        auto harness = updatesHarness(QStringLiteral("windows"), m_service->baseUrl());
        RecorderController &controller = harness->bootstrapped();
        await(controller.openWindowsUpdateTrack(updateChannelFromWire(channel)));
        const QList<HostCall> opened =
            harness->host.callsTo(hostchannels::app, QStringLiteral("openExternalUrl"));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().argument(QStringLiteral("url")).toString(), kDownloadHost + path);
    }

    void windowsTrackWithoutADownloadHost_data() {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("error");
        QTest::newRow("stable") << QStringLiteral("stable")
                                << QStringLiteral("Stable installer URL is not configured for Windows yet.");
        QTest::newRow("beta") << QStringLiteral("beta")
                              << QStringLiteral("Beta installer URL is not configured for Windows yet.");
    }

    // The empty download host leaves the installer URLs unconfigured, so the command must report
    // an error naming the channel and never ask the host to open anything.
    void windowsTrackWithoutADownloadHost() {
        QFETCH(QString, channel);
        auto harness = updatesHarness(QStringLiteral("windows"), m_service->baseUrl(), QString());
        RecorderController &controller = harness->bootstrapped();
        harness->host.clearCalls();
        await(controller.openWindowsUpdateTrack(updateChannelFromWire(channel)));
        QTEST(controller.errorMessage().value_or(QString()), "error");
        QCOMPARE(controller.noticeMessage(), std::nullopt);
        QCOMPARE(harness->host.calledMethods(), QStringList{});
    }

    // Uses makeController() because the bootstrap is expected to fail and its outcome has to be
    // examined here.
    void configureFailureFailsTheBootstrap() {
        auto harness = updatesHarness(QStringLiteral("macos"), m_service->baseUrl());
        harness->host.on(hostchannels::updater, QStringLiteral("configure"))
            .fail(QStringLiteral("updater_failed"), QStringLiteral("Sparkle is busy"));
        RecorderController &controller = harness->makeController();
        QCOMPARE(failureText(controller.bootstrap()), kHostFailure);
        // A failed bootstrap leaves the controller busy and the update service not bootstrapped.
        QVERIFY(controller.isBusy());
        QVERIFY(!harness->updateService->isBootstrapped());
        // Start-up stopped there: the session was never read, the recorder never asked.
        QCOMPARE(harness->host.calledMethods(), QStringList{QStringLiteral("configure")});
    }
};

// Supplies main() and runs the private slots as tests. The .moc include is needed because the
// Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(RecorderControllerUpdatesTest)
#include "test_recorder_controller_updates.moc"
