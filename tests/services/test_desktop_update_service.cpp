/*
 * Runs DesktopUpdateService from bootstrap to dispose against a fake updater, with a real settings
 * file and a real telemetry log. A Rig wires one service together; a test scripts the host's
 * answers, usually awaits bootstrap, and then calls the service or emits a status event. Command
 * replies and events both end up in the service's state, and from there in the settings file and
 * the log. On macOS the host is asked, while the Windows and Linux cases finish without a host
 * call. Event handling writes its files in the background, so such results are polled for or
 * settled first.
 */
#include "models/recorder_settings.h"
#include "platform/errors.h"
#include "platform/host_messenger.h"
#include "platform/json.h"
#include "services/desktop_update_bridge.h"
#include "services/desktop_update_service.h"
#include "services/host_channels.h"
#include "services/recorder_settings_store.h"
#include "services/telemetry_service.h"
#include "support/coro.h"
#include "support/fake_host.h"
#include "support/manual_clock.h"
#include "support/temporary_data_home.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace std::chrono_literals;

// Lets the enum be carried in a QVariant and so serve as a column type. The macro specialises a Qt
// template and has to stand outside any namespace.
Q_DECLARE_METATYPE(quillmarch::UpdateChannel)

namespace {

// Goes to both the service and the log. telemetrySequence spells this value out in its expected
// payload, so the two have to change together.
const QString appVersion = QStringLiteral("1.4.0+87");
const QString updater = hostchannels::updater;
const QString updaterEvents = hostchannels::updaterEvents;
// Set by the build. Expected URLs append "/macos/..." to it, so it has to be given without a
// trailing slash to match what fromBuild makes.
const QString downloadHost = QStringLiteral(QUILLMARCH_UPDATE_DOWNLOAD_HOST);
// Generous: a loaded CI machine may take a while to land a background file write.
constexpr int settleTimeoutMs = 10'000;

Instant at(const char *text) {
    return parseInstant(QString::fromLatin1(text));
}

QVariantMap report(std::string_view json) {
    return codecValue(json).toMap();
}

// One update service on a fake host, with the real settings file and telemetry log in a data home of
// its own.
struct Rig {
    // The service and the settings store both start on the stable channel. A test that wants beta
    // has to bring it in through the settings file, a host report or setUpdateChannel.
    explicit Rig(const QString &platform, DesktopUpdateUrls urls = DesktopUpdateUrls::fromBuild())
        : clock(at("2026-03-07T19:04:05.120Z"))
        , telemetry(clock, platform, appVersion)
        , service(bridge, appVersion, UpdateChannel::stable, platform, settingsStore, telemetry, clock,
                  std::move(urls)) {
        // Connected once the service is complete, so the counter holds only what is signalled
        // after construction.
        QObject::connect(&service, &DesktopUpdateService::changed, [this] { ++notifications; });
    }

    MethodScript &on(const QString &method) { return host.on(updater, method); }

    QString settingsPath() const {
        return home.supportDirectory() + QStringLiteral("/recorder_settings.json");
    }
    QString telemetryPath() const {
        return home.supportDirectory() + QStringLiteral("/diagnostics/telemetry.log");
    }

    // Returns only when the write has ended, so a bootstrap that follows finds the file in place.
    void storeSettings(const RecorderSettings &settings) { await(settingsStore.write(settings)); }

    // Reads the disk directly and not through the store, so the result shows what has really been
    // written. A file that is not there yet gives nullopt, which lets a polling comparison simply
    // try again.
    std::optional<RecorderSettings> settingsFile() const {
        QFile file(settingsPath());
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return RecorderSettings::fromJson(parseJson(file.readAll()));
    }

    // Each logged line as "event {caller's payload}", without the keys the log adds to every line.
    QStringList telemetryLines() const {
        QStringList lines;
        QFile file(telemetryPath());
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        // Lines end with a newline, so the split leaves an empty piece after the last one.
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            const Json json = parseJson(line);
            // A copy, from which the two keys added by the log are removed, so expectations need
            // to name only what the service itself passed.
            Json payload = json.at("payload");
            payload.erase("platform");
            payload.erase("appVersion");
            lines << toQString(json.at("event").get<std::string>()) + QLatin1Char(' ') +
                         QString::fromUtf8(dumpCompact(payload));
        }
        return lines;
    }

    // Waits until every line tracked so far is in the log: the log writes in call order, so a line
    // tracked now lands after all of them. The marker line is left out of the result.
    QStringList settledTelemetryLines() {
        // The marker stays in the file and only this result leaves it out. After one tracked line
        // A, a first call returns A; a second call finds A and two markers and returns A and the
        // first marker.
        await(telemetry.track(TelemetryEvent::recoveryRestored));
        QStringList lines = telemetryLines();
        lines.removeLast();
        return lines;
    }

    // Members are built in this order and destroyed in reverse. The data home comes before the
    // store and the log, which are given no path; the service comes after everything it is built
    // from, so it is also gone before them.
    TemporaryDataHome home;
    HostMessenger messenger;
    FakeHost host{messenger};
    DesktopUpdateBridge bridge{messenger};
    ManualClock clock;
    RecorderSettingsStore settingsStore{UpdateChannel::stable};
    TelemetryService telemetry;
    DesktopUpdateService service;
    int notifications = 0;
};

} // namespace

class DesktopUpdateServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void feedAndTrackUrls() {
        // The host is given with a trailing slash, and the expected URLs still have a single one
        // before "macos" and "windows".
        const auto urls = DesktopUpdateUrls::forDownloadHost(QStringLiteral("https://updates.example.org/"));
        QCOMPARE(urls.macStableFeedUrl,
                 QStringLiteral("https://updates.example.org/macos/stable/appcast.xml"));
        QCOMPARE(urls.macBetaFeedUrl, QStringLiteral("https://updates.example.org/macos/beta/appcast.xml"));
        QCOMPARE(urls.windowsStableTrackUrl,
                 QStringLiteral(
                     "https://updates.example.org/windows/stable/quillmarch-recorder-stable.appinstaller"));
        QCOMPARE(
            urls.windowsBetaTrackUrl,
            QStringLiteral("https://updates.example.org/windows/beta/quillmarch-recorder-beta.appinstaller"));
        QCOMPARE(urls.macFeedUrl(UpdateChannel::beta), urls.macBetaFeedUrl);
        QCOMPARE(urls.windowsTrackUrl(UpdateChannel::stable), urls.windowsStableTrackUrl);

        // Without a download host the URLs are empty instead of being built on nothing, which is
        // how the service can tell that no feed is configured.
        const auto none = DesktopUpdateUrls::forDownloadHost(QString());
        QVERIFY(none.macStableFeedUrl.isEmpty() && none.windowsBetaTrackUrl.isEmpty());

        QVERIFY(downloadHost.startsWith(QLatin1String("https://")));
        QCOMPARE(DesktopUpdateUrls::fromBuild().macStableFeedUrl,
                 downloadHost + QStringLiteral("/macos/stable/appcast.xml"));
    }

    void bootstrapPerPlatform_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("withFeeds");
        QTest::addColumn<QStringList>("hostCalls");
        QTest::addColumn<QList<bool>>("support"); // automatic, manual, in-app switch, guided track switch
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>(
            "settingsShown"); // last check and deferred version come from the settings file

        // With a working updater the host is the source for the last check and the deferred
        // version. Its configure reply is empty here, so both stay unset although the settings
        // file has values for them.
        QTest::newRow("macos") << QStringLiteral("macos") << true << QStringList{QStringLiteral("configure")}
                               << QList<bool>{true, true, true, false}
                               << QStringLiteral("Using the stable update channel.") << false;
        QTest::newRow("windows") << QStringLiteral("windows") << true << QStringList{}
                                 << QList<bool>{true, false, false, true}
                                 << QStringLiteral(
                                        "Windows updates are managed by App Installer for the current track.")
                                 << true;
        QTest::newRow("linux") << QStringLiteral("linux") << true << QStringList{}
                               << QList<bool>{false, false, false, false}
                               << QStringLiteral("Desktop updates are not configured for this platform yet.")
                               << true;
        // Without a feed, macOS behaves like a platform with no updater: configure is not sent,
        // nothing is supported, and the stored values are shown.
        QTest::newRow("macos without feeds")
            << QStringLiteral("macos") << false << QStringList{} << QList<bool>{false, false, false, false}
            << QStringLiteral("Desktop updates are disabled until Sparkle feed URLs are configured.") << true;
    }

    void bootstrapPerPlatform() {
        QFETCH(QString, platform);
        QFETCH(bool, withFeeds);
        QFETCH(QStringList, hostCalls);
        QFETCH(QList<bool>, support);
        QFETCH(QString, message);
        QFETCH(bool, settingsShown);

        Rig rig(platform, withFeeds ? DesktopUpdateUrls::fromBuild() : DesktopUpdateUrls{});
        // Scripted on every platform, so that an unexpected configure shows up in the list of
        // called methods and not as an error from the host.
        rig.on(QStringLiteral("configure")).reply(QVariantMap{});
        const Instant checkedAt = at("2026-03-01T08:00:00Z");
        RecorderSettings stored = RecorderSettings::defaults(UpdateChannel::stable);
        stored.lastUpdateCheckAt = checkedAt;
        stored.deferredUpdateVersion = QStringLiteral("1.5.0");
        // Has to come before bootstrap, which is when the service reads the file.
        rig.storeSettings(stored);

        // Nothing is supported before bootstrap.
        QVERIFY(!rig.service.state().supportsAutomaticChecks && !rig.service.state().supportsManualCheck);

        await(rig.service.bootstrap());

        const DesktopUpdateState &state = rig.service.state();
        QVERIFY(rig.service.isBootstrapped());
        QCOMPARE(rig.host.calledMethods(), hostCalls);
        QCOMPARE((QList<bool>{state.supportsAutomaticChecks, state.supportsManualCheck,
                              state.supportsInAppChannelSwitch, state.supportsGuidedTrackSwitch}),
                 support);
        QCOMPARE(state.message, std::optional<QString>(message));
        QCOMPARE(state.errorMessage, std::optional<QString>());
        QCOMPARE(state.currentChannel, UpdateChannel::stable);
        QCOMPARE(state.currentVersion, appVersion);
        QVERIFY(!state.checking);
        QCOMPARE(state.lastSuccessfulCheckAt,
                 settingsShown ? std::optional<Instant>(checkedAt) : std::nullopt);
        QCOMPARE(state.hasDeferredInstall(), settingsShown);
        QVERIFY(rig.notifications > 0);

        if (!hostCalls.isEmpty()) {
            const HostCall configure = rig.host.calls().first();
            // Rows with a host call are the macOS row with feeds, so the stable macOS feed is the
            // one to expect.
            QCOMPARE(configure.argument(QStringLiteral("channel")), QVariant(QStringLiteral("stable")));
            QCOMPARE(configure.argument(QStringLiteral("feedUrl")),
                     QVariant(downloadHost + QStringLiteral("/macos/stable/appcast.xml")));
        }
        // Bootstrap writes nothing itself.
        QCOMPARE(rig.settingsFile(), std::optional<RecorderSettings>(stored));
    }

    void storedBetaChannel_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<UpdateChannel>("channel");
        QTest::addColumn<QString>("message");
        QTest::newRow("macos") << QStringLiteral("macos") << UpdateChannel::beta
                               << QStringLiteral("Using the beta update channel.");
        // Windows follows the installed package's track, which is the construction channel.
        QTest::newRow("windows")
            << QStringLiteral("windows") << UpdateChannel::stable
            << QStringLiteral("Windows updates are managed by App Installer for the current track.");
        // Linux takes the stored channel as macOS does, although it has no updater to tell about
        // it.
        QTest::newRow("linux") << QStringLiteral("linux") << UpdateChannel::beta
                               << QStringLiteral("Desktop updates are not configured for this platform yet.");
    }

    void storedBetaChannel() {
        QFETCH(QString, platform);
        QFETCH(UpdateChannel, channel);
        QFETCH(QString, message);

        Rig rig(platform);
        rig.on(QStringLiteral("configure")).reply(report(R"({"channel": "beta"})"));
        // The file says beta while the service was built with stable, so the channel shown tells
        // which of the two won.
        rig.storeSettings(RecorderSettings::defaults(UpdateChannel::beta));
        QSignalSpy changes(&rig.service, &DesktopUpdateService::changed);

        await(rig.service.bootstrap());

        QCOMPARE(rig.service.state().currentChannel, channel);
        // The settings held in memory must agree with the state. On Windows that means stable,
        // even though the file that was read says beta.
        QCOMPARE(rig.service.settings().updateChannel, channel);
        QCOMPARE(rig.service.state().message, std::optional<QString>(message));
        if (platform == QLatin1String("macos")) {
            const auto calls = rig.host.callsTo(updater, QStringLiteral("configure"));
            QCOMPARE(calls.size(), 1);
            QCOMPARE(calls.first().argument(QStringLiteral("channel")), QVariant(QStringLiteral("beta")));
            QCOMPARE(calls.first().argument(QStringLiteral("feedUrl")),
                     QVariant(downloadHost + QStringLiteral("/macos/beta/appcast.xml")));
            // One notification when the channel is shown, one for the configure reply.
            QCOMPARE(changes.size(), 2);
        } else {
            QVERIFY(rig.host.calls().isEmpty());
        }
    }

    // A report that is not empty replaces the versions, the check time and the error as a whole:
    // what it leaves out is cleared. Message and channel are the exceptions and keep their last
    // value when missing. The rows go through these rules one by one, with `before` supplying the
    // value to be cleared or kept.
    void statusMap_data() {
        QTest::addColumn<QVariantMap>("before");
        QTest::addColumn<QVariantMap>("status");
        QTest::addColumn<std::optional<QString>>("availableVersion");
        QTest::addColumn<std::optional<QString>>("deferredVersion");
        QTest::addColumn<std::optional<Instant>>("lastCheckAt");
        QTest::addColumn<std::optional<QString>>("message");
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<UpdateChannel>("channel");

        const Instant earlier = at("2026-03-06T10:00:00Z");
        const Instant later = at("2026-03-07T11:30:00.250Z");
        const std::optional<QString> none;
        const std::optional<QString> usingStable = QStringLiteral("Using the stable update channel.");

        // Nothing is set before this report, so every value has to come from it, the switch from
        // stable to beta included.
        QTest::newRow("complete snapshot")
            << QVariantMap{} << report(R"({"availableVersion": "1.5.0", "deferredUpdateVersion": "1.5.0",
                             "lastCheckAt": "2026-03-07T11:30:00.250Z", "message": "Update ready.",
                             "error": "Install failed.", "channel": "beta"})")
            << std::optional<QString>(QStringLiteral("1.5.0"))
            << std::optional<QString>(QStringLiteral("1.5.0")) << std::optional<Instant>(later)
            << std::optional<QString>(QStringLiteral("Update ready."))
            << std::optional<QString>(QStringLiteral("Install failed.")) << UpdateChannel::beta;
        // Text made only of spaces counts as absent, just like empty text, so the earlier 1.5.0 is
        // cleared in both fields.
        QTest::newRow("blank versions")
            << report(R"({"availableVersion": "1.5.0", "deferredUpdateVersion": "1.5.0"})")
            << report(R"({"availableVersion": "   ", "deferredUpdateVersion": "",
                             "lastCheckAt": "2026-03-07T11:30:00.250Z"})")
            << none << none << std::optional<Instant>(later) << usingStable << none << UpdateChannel::stable;
        // Spaces matter only when deciding whether a version is blank; the value itself is not
        // trimmed.
        QTest::newRow("padded version kept as sent")
            << QVariantMap{} << report(R"({"availableVersion": " 1.5.0 "})")
            << std::optional<QString>(QStringLiteral(" 1.5.0 ")) << none << std::optional<Instant>()
            << usingStable << none << UpdateChannel::stable;
        QTest::newRow("value that is not text counts as absent")
            << QVariantMap{} << report(R"({"availableVersion": 15, "message": true, "lastCheckAt": 3})")
            << none << none << std::optional<Instant>() << usingStable << none << UpdateChannel::stable;
        QTest::newRow("missing message keeps")
            << report(R"({"message": "Up to date."})") << report(R"({"lastCheckAt": "2026-03-06T10:00:00Z"})")
            << none << none << std::optional<Instant>(earlier)
            << std::optional<QString>(QStringLiteral("Up to date.")) << none << UpdateChannel::stable;
        QTest::newRow("blank message keeps")
            << report(R"({"message": "Up to date."})") << report(R"({"message": " "})") << none << none
            << std::optional<Instant>() << std::optional<QString>(QStringLiteral("Up to date.")) << none
            << UpdateChannel::stable;
        QTest::newRow("missing error clears")
            << report(R"({"error": "Feed unreachable."})")
            << report(R"({"lastCheckAt": "2026-03-06T10:00:00Z"})") << none << none
            << std::optional<Instant>(earlier) << usingStable << none << UpdateChannel::stable;
        QTest::newRow("missing lastCheckAt clears")
            << report(R"({"lastCheckAt": "2026-03-06T10:00:00Z", "deferredUpdateVersion": "1.5.0"})")
            << report(R"({"availableVersion": "1.5.0"})") << std::optional<QString>(QStringLiteral("1.5.0"))
            << none << std::optional<Instant>() << usingStable << none << UpdateChannel::stable;
        // A time that cannot be parsed is treated as missing: the earlier check time goes, and the
        // rest of the report is still applied.
        QTest::newRow("unreadable lastCheckAt clears")
            << report(R"({"lastCheckAt": "2026-03-06T10:00:00Z"})")
            << report(R"({"lastCheckAt": "yesterday"})") << none << none << std::optional<Instant>()
            << usingStable << none << UpdateChannel::stable;
        // The channel is matched without regard to case. The message still speaks of stable,
        // because a report changes the message only by bringing one.
        QTest::newRow("channel in capitals")
            << QVariantMap{} << report(R"({"channel": "BETA"})") << none << none << std::optional<Instant>()
            << usingStable << none << UpdateChannel::beta;
        // An unknown word is not the same as a missing channel: "nightly" moves the service from
        // beta back to stable, while the next row keeps beta.
        QTest::newRow("other channel word")
            << report(R"({"channel": "beta"})") << report(R"({"channel": "nightly"})") << none << none
            << std::optional<Instant>() << usingStable << none << UpdateChannel::stable;
        QTest::newRow("missing channel keeps")
            << report(R"({"channel": "beta"})") << report(R"({"message": "Idle."})") << none << none
            << std::optional<Instant>() << std::optional<QString>(QStringLiteral("Idle.")) << none
            << UpdateChannel::beta;
    }

    // The configure reply sets up `before`; then the host reports `status` as an event.
    void statusMap() {
        QFETCH(QVariantMap, before);
        QFETCH(QVariantMap, status);
        QFETCH(std::optional<QString>, availableVersion);
        QFETCH(std::optional<QString>, deferredVersion);
        QFETCH(std::optional<Instant>, lastCheckAt);
        QFETCH(std::optional<QString>, message);
        QFETCH(std::optional<QString>, error);
        QFETCH(UpdateChannel, channel);

        Rig rig(QStringLiteral("macos"));
        rig.on(QStringLiteral("configure")).reply(before);
        await(rig.service.bootstrap());
        // Bootstrap sends notifications of its own, so the event is measured from here.
        const int notificationsBefore = rig.notifications;

        rig.host.emitEvent(updaterEvents, status);

        const DesktopUpdateState &state = rig.service.state();
        // However many fields a report changes, listeners are told once, and before emitEvent
        // returns.
        QCOMPARE(rig.notifications, notificationsBefore + 1);
        QCOMPARE(state.availableVersion, availableVersion);
        QCOMPARE(state.updateAvailable(), availableVersion.has_value());
        QCOMPARE(state.deferredUpdateVersion, deferredVersion);
        QCOMPARE(state.lastSuccessfulCheckAt, lastCheckAt);
        QCOMPARE(state.message, message);
        QCOMPARE(state.errorMessage, error);
        QCOMPARE(state.currentChannel, channel);
        QVERIFY(!state.checking);
        QVERIFY(state.supportsManualCheck && state.supportsInAppChannelSwitch);

        // The settings file mirrors the report without anyone waiting for it.
        RecorderSettings expected = RecorderSettings::defaults(channel);
        // Only the channel, the check time and the deferred version are stored. The available
        // version and the error are left out, so they last no longer than the service.
        expected.lastUpdateCheckAt = lastCheckAt;
        expected.deferredUpdateVersion = deferredVersion;
        QCOMPARE(rig.service.settings(), expected);
        // The event starts the write but nobody can await it, so the file is polled. Until it
        // exists, settingsFile gives nullopt and the comparison goes on.
        QTRY_COMPARE_WITH_TIMEOUT(rig.settingsFile(), std::optional<RecorderSettings>(expected),
                                  settleTimeoutMs);
    }

    void emptyEventChangesNothing() {
        Rig rig(QStringLiteral("macos"));
        rig.on(QStringLiteral("configure")).reply(report(R"({"availableVersion": "1.5.0"})"));
        await(rig.service.bootstrap());
        const DesktopUpdateState before = rig.service.state();
        const int notificationsBefore = rig.notifications;

        // Read as a full report, an empty map would clear the available version. It has to be
        // ignored, because the bridge also gives an empty map when there is no updater to answer.
        // The text after it is stopped in the bridge.
        rig.host.emitEvent(updaterEvents, QVariantMap{});
        rig.host.emitEvent(updaterEvents, QVariant(QStringLiteral("not a map")));

        QCOMPARE(rig.service.state(), before);
        QCOMPARE(rig.notifications, notificationsBefore);
    }

    void userCheck_data() {
        QTest::addColumn<bool>("installAllowed");
        QTest::addColumn<QString>("checkingMessage");
        QTest::newRow("install allowed") << true << QStringLiteral("Checking for updates.");
        QTest::newRow("install not allowed")
            << false << QStringLiteral("Checking for updates without interrupting the current session.");
    }

    // A check reply without "lastCheckAt" takes the moment the check started.
    void userCheck() {
        QFETCH(bool, installAllowed);
        QFETCH(QString, checkingMessage);

        Rig rig(QStringLiteral("macos"));
        // Puts an error into the state first, so that the start of the check can be seen to clear
        // it. The same error is the reason the log begins with update_failed.
        rig.on(QStringLiteral("configure")).reply(report(R"({"error": "Earlier failure."})"));
        // Holds the check open so the state in between can be looked at. The host is told the
        // opposite of the caller's flag: installAllowed true is sent as probeOnly false.
        HostGate gate = rig.on(QStringLiteral("checkForUpdates")).gate();
        await(rig.service.bootstrap());

        const Instant startedAt = rig.clock.now();
        auto check = rig.service.checkForUpdates(installAllowed);
        QTRY_VERIFY_WITH_TIMEOUT(gate.reached(), settleTimeoutMs);
        // The check starts at 19:04:05.120 and is answered at 19:04:10.120. Without this step a
        // service that used the time of the answer would pass as well.
        rig.clock.advance(5s);

        // While the host checks.
        QCOMPARE(gate.arguments().toMap().value(QStringLiteral("probeOnly")), QVariant(!installAllowed));
        QVERIFY(rig.service.state().checking);
        QCOMPARE(rig.service.state().message, std::optional<QString>(checkingMessage));
        QCOMPARE(rig.service.state().errorMessage, std::optional<QString>());
        QCOMPARE(rig.service.state().lastSuccessfulCheckAt, std::optional<Instant>(startedAt));
        // The check time is stored before the check is started.
        QCOMPARE(rig.settingsFile().value().lastUpdateCheckAt, std::optional<Instant>(startedAt));

        // Has no "lastCheckAt". In a status event that would clear the check time, but the reply
        // to a check falls back on the time it started.
        gate.release(report(R"({"availableVersion": "1.5.0"})"));
        await(std::move(check));

        const DesktopUpdateState &state = rig.service.state();
        QVERIFY(!state.checking);
        QCOMPARE(state.lastSuccessfulCheckAt, std::optional<Instant>(startedAt));
        QCOMPARE(state.availableVersion, std::optional<QString>(QStringLiteral("1.5.0")));
        // The reply has no message either, so the text from the start of the check stays although
        // the check is over.
        QCOMPARE(state.message, std::optional<QString>(checkingMessage));
        QCOMPARE(
            rig.settledTelemetryLines(),
            (QStringList{
                QStringLiteral("update_failed {\"channel\":\"stable\",\"error\":\"Earlier failure.\"}"),
                QStringLiteral("update_check_started {\"channel\":\"stable\",\"installAllowed\":%1}")
                    .arg(installAllowed ? QLatin1String("true") : QLatin1String("false")),
                QStringLiteral("update_available {\"channel\":\"stable\",\"availableVersion\":\"1.5.0\"}"),
            }));
        QTRY_COMPARE_WITH_TIMEOUT(rig.settingsFile().value().lastUpdateCheckAt,
                                  std::optional<Instant>(startedAt), settleTimeoutMs);
    }

    void checkReplyWithItsOwnCheckTime() {
        Rig rig(QStringLiteral("macos"));
        rig.on(QStringLiteral("configure")).reply(QVariantMap{});
        // The host's time, 19:04:06, differs from the clock's 19:04:05.120, which shows that the
        // reply's own value wins over the start time.
        rig.on(QStringLiteral("checkForUpdates")).reply(report(R"({"lastCheckAt": "2026-03-07T19:04:06Z"})"));
        await(rig.service.bootstrap());
        await(rig.service.checkForUpdates(true));
        QCOMPARE(rig.service.state().lastSuccessfulCheckAt,
                 std::optional<Instant>(at("2026-03-07T19:04:06Z")));
    }

    void failedCheckEndsChecking() {
        Rig rig(QStringLiteral("macos"));
        rig.on(QStringLiteral("configure")).reply(QVariantMap{});
        rig.on(QStringLiteral("checkForUpdates"))
            .fail(QStringLiteral("feed"), QStringLiteral("Feed unreachable"));
        await(rig.service.bootstrap());

        // The host's error must reach the caller; awaitFailure hands it back so its type can be
        // checked. A check that ended well would leave this null.
        const std::exception_ptr failure = awaitFailure(rig.service.checkForUpdates(true));
        QVERIFY(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const PlatformError &error) {
            QCOMPARE(error.code(), QStringLiteral("feed"));
        }
        QVERIFY(!rig.service.state().checking);
        // The service ends the check but puts no text of its own about the failure into the
        // message.
        QCOMPARE(rig.service.state().message,
                 std::optional<QString>(QStringLiteral("Checking for updates.")));
    }

    void checkOffTheMacOSPath_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("message");
        QTest::newRow("windows")
            << QStringLiteral("windows")
            << QStringLiteral("Windows checks run through App Installer on launch and in the background.");
        QTest::newRow("linux") << QStringLiteral("linux")
                               << QStringLiteral("Desktop updates are not configured for this platform yet.");
    }

    // Without an updater to ask, a check is still recorded: the time, the message and the log
    // entry are set, and no host call is made.
    void checkOffTheMacOSPath() {
        QFETCH(QString, platform);
        QFETCH(QString, message);

        Rig rig(platform);
        await(rig.service.bootstrap());
        await(rig.service.checkForUpdates(false));

        QCOMPARE(rig.service.state().message, std::optional<QString>(message));
        QCOMPARE(rig.service.state().lastSuccessfulCheckAt, std::optional<Instant>(rig.clock.now()));
        QVERIFY(!rig.service.state().checking);
        QVERIFY(rig.host.calls().isEmpty());
        QCOMPARE(rig.settingsFile().value().lastUpdateCheckAt, std::optional<Instant>(rig.clock.now()));
        // Read without a marker, so the line has to be in the log by the time the check's task
        // ends. The settings file is held to the same above.
        QCOMPARE(rig.telemetryLines(),
                 QStringList{QStringLiteral(
                     "update_check_started {\"channel\":\"stable\",\"installAllowed\":false}")});
    }

    // A version appears, is downloaded, is deferred, stops being deferred, disappears; then a failure.
    void telemetrySequence() {
        Rig rig(QStringLiteral("macos"));
        rig.on(QStringLiteral("configure")).reply(QVariantMap{});
        await(rig.service.bootstrap());

        // Eight reports give five log lines, because only changes are logged. The first offers
        // 1.5.0, the third has it downloaded and the fourth defers it; the second and fifth are
        // repeats. The sixth ends the deferral with the version still on offer and logs nothing.
        // The seventh names no version at all and counts as installed, already under the beta
        // channel it brings. The eighth is the failure.
        const QList<QVariantMap> reports{
            report(R"({"availableVersion": "1.5.0"})"),
            report(R"({"availableVersion": "1.5.0"})"),
            report(R"({"availableVersion": "1.5.0", "downloadedVersion": "1.5.0"})"),
            report(R"({"availableVersion": "1.5.0", "deferredUpdateVersion": "1.5.0"})"),
            report(R"({"availableVersion": "1.5.0", "deferredUpdateVersion": "1.5.0"})"),
            // The deferral ends but the version is still offered: nothing was installed yet.
            report(R"({"availableVersion": "1.5.0"})"),
            report(R"({"channel": "beta"})"),
            report(R"({"error": "Signature mismatch."})"),
        };
        for (const QVariantMap &report : reports)
            rig.host.emitEvent(updaterEvents, report);

        QCOMPARE(
            rig.settledTelemetryLines(),
            (QStringList{
                QStringLiteral("update_available {\"channel\":\"stable\",\"availableVersion\":\"1.5.0\"}"),
                QStringLiteral("update_downloaded {\"channel\":\"stable\",\"downloadedVersion\":\"1.5.0\"}"),
                QStringLiteral(
                    "update_install_deferred {\"channel\":\"stable\",\"deferredVersion\":\"1.5.0\"}"),
                QStringLiteral("update_installed {\"channel\":\"beta\"}"),
                QStringLiteral("update_failed {\"channel\":\"beta\",\"error\":\"Signature mismatch.\"}"),
            }));

        // The log's own keys follow the caller's payload.
        QFile log(rig.telemetryPath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The raw line is read here because telemetryLines removes the two keys in question.
        // Comparing the dumped text, and not the parsed object, is what checks their order.
        const Json first = parseJson(log.readLine());
        QCOMPARE(
            QString::fromUtf8(dumpCompact(first.at("payload"))),
            QStringLiteral("{\"channel\":\"stable\",\"availableVersion\":\"1.5.0\",\"platform\":\"macos\","
                           "\"appVersion\":\"1.4.0+87\"}"));
    }

    void installGuard_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QList<bool>>("sent");
        QTest::newRow("macos") << QStringLiteral("macos") << QList<bool>{false, true};
        QTest::newRow("windows") << QStringLiteral("windows") << QList<bool>{};
        QTest::newRow("linux") << QStringLiteral("linux") << QList<bool>{};
    }

    // The controller pushes the guard on every notification without waiting; the host hears only changes.
    void installGuard() {
        QFETCH(QString, platform);
        QFETCH(QList<bool>, sent);

        Rig rig(platform);
        rig.on(QStringLiteral("configure")).reply(QVariantMap{});
        // Forbidding the install is answered with a deferred 1.5.0, allowing it with an empty map.
        // The second answer must not wipe out the first, which the last comparison of the test
        // depends on.
        rig.on(QStringLiteral("setInstallGuard")).handle([](const QVariant &arguments) -> QVariant {
            if (arguments.toMap().value(QStringLiteral("installAllowed")).toBool())
                return QVariantMap{};
            return report(R"({"availableVersion": "1.5.0", "deferredUpdateVersion": "1.5.0"})");
        });

        // Before bootstrap every call is ignored.
        rig.service.setInstallGuard(false);
        // The returned tasks may be dropped: a QCoro task starts running when it is called, so a
        // message to the host would not depend on awaiting it.
        rig.service.setInstallGuard(true);
        rig.service.setInstallGuard(false);
        QVERIFY(rig.host.calls().isEmpty());

        await(rig.service.bootstrap());
        // Removes bootstrap's configure, so that only guard calls are counted from here on.
        rig.host.clearCalls();

        std::vector<QCoro::Task<void>> pushes;
        for (int i = 0; i < 3; ++i)
            pushes.push_back(
                rig.service.setInstallGuard(true)); // the host already assumes installing is allowed
        for (int i = 0; i < 5; ++i)
            pushes.push_back(rig.service.setInstallGuard(false));
        // Waits for the first "false" to reach the host before the value is turned round, so the
        // host must have heard both. Platforms without a guard expect no calls.
        QTRY_COMPARE_WITH_TIMEOUT(rig.host.calls().size(), sent.isEmpty() ? 0 : 1, settleTimeoutMs);
        for (int i = 0; i < 5; ++i)
            pushes.push_back(rig.service.setInstallGuard(true));
        // Every push has ended, answered or not sent: nothing more can reach the host.
        for (QCoro::Task<void> &push : pushes)
            await(std::move(push));

        // On macOS thirteen pushes come down to two calls. The three "true" repeat what the host
        // assumes, the first of five "false" is sent, and so is the first of the five "true" after
        // it.
        QList<bool> received;
        for (const HostCall &call : rig.host.calls()) {
            QCOMPARE(call.method, QStringLiteral("setInstallGuard"));
            received << call.argument(QStringLiteral("installAllowed")).toBool();
        }
        QCOMPARE(received, sent);
        // The host's answer to the guard is applied like any other report.
        QCOMPARE(rig.service.state().hasDeferredInstall(), !sent.isEmpty());
    }

    // A guard the updater never took is sent again with the next push of the same value.
    void failedGuardIsSentAgain() {
        Rig rig(QStringLiteral("macos"));
        rig.on(QStringLiteral("configure")).reply(QVariantMap{});
        // The first call uses up the failure, and the reply scripted next serves the calls after
        // it.
        rig.on(QStringLiteral("setInstallGuard"))
            .failOnce(QStringLiteral("guard"), QStringLiteral("Updater busy"));
        rig.on(QStringLiteral("setInstallGuard")).reply(QVariantMap{});
        await(rig.service.bootstrap());

        QVERIFY(awaitFailure(rig.service.setInstallGuard(false)));
        await(rig.service.setInstallGuard(false));
        await(rig.service.setInstallGuard(false));
        // Three pushes of one value, two calls: the first failed, the second was sent because the
        // value had not been taken, and the third was held back because by then it had.
        QCOMPARE(rig.host.callsTo(updater, QStringLiteral("setInstallGuard")).size(), 2);
    }

    void setUpdateChannel_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<UpdateChannel>("channel");
        QTest::addColumn<bool>("touched");
        QTest::addColumn<QStringList>("hostCalls");
        QTest::addColumn<QString>("message");

        // The one row where nothing may happen: on macOS, choosing the channel already in use
        // sends no notification, writes no file and logs nothing.
        QTest::newRow("macos, current channel")
            << QStringLiteral("macos") << UpdateChannel::stable << false << QStringList{}
            << QStringLiteral("Using the stable update channel.");
        QTest::newRow("macos, beta") << QStringLiteral("macos") << UpdateChannel::beta << true
                                     << QStringList{QStringLiteral("configure")}
                                     << QStringLiteral("Using the beta update channel.");
        // Unlike on macOS, choosing the current channel here still stores it and logs a change.
        QTest::newRow("windows, current channel")
            << QStringLiteral("windows") << UpdateChannel::stable << true << QStringList{}
            << QStringLiteral("Windows updates are managed by App Installer for the current track.");
        QTest::newRow("linux, beta") << QStringLiteral("linux") << UpdateChannel::beta << true
                                     << QStringList{}
                                     << QStringLiteral(
                                            "Desktop updates are not configured for this platform yet.");
    }

    void setUpdateChannel() {
        QFETCH(QString, platform);
        QFETCH(UpdateChannel, channel);
        QFETCH(bool, touched);
        QFETCH(QStringList, hostCalls);
        QFETCH(QString, message);

        Rig rig(platform);
        rig.on(QStringLiteral("configure")).reply(QVariantMap{});
        await(rig.service.bootstrap());
        // Bootstrap and a channel switch both send configure, so the first has to be cleared
        // before the second can be counted.
        rig.host.clearCalls();
        const int notificationsBefore = rig.notifications;

        await(rig.service.setUpdateChannel(channel));

        QCOMPARE(rig.host.calledMethods(), hostCalls);
        QCOMPARE(rig.service.state().currentChannel, channel);
        QCOMPARE(rig.service.state().message, std::optional<QString>(message));
        if (!touched) {
            QCOMPARE(rig.notifications, notificationsBefore);
            // Nothing has created the settings file at all, which also confirms that neither
            // bootstrap nor the empty configure reply writes it.
            QVERIFY(!QFile::exists(rig.settingsPath()));
            QVERIFY(rig.settledTelemetryLines().isEmpty());
            return;
        }
        QVERIFY(rig.notifications > notificationsBefore);
        QCOMPARE(rig.settingsFile().value().updateChannel, channel);
        QCOMPARE(rig.settledTelemetryLines(),
                 QStringList{QStringLiteral("update_channel_changed {\"channel\":\"%1\"}")
                                 .arg(UpdateChannelWireValue::wireValue(channel))});
        if (!hostCalls.isEmpty()) {
            const HostCall configure = rig.host.calls().first();
            QCOMPARE(configure.argument(QStringLiteral("channel")), QVariant(QStringLiteral("beta")));
            QCOMPARE(configure.argument(QStringLiteral("feedUrl")),
                     QVariant(downloadHost + QStringLiteral("/macos/beta/appcast.xml")));
        }
    }

    void installDeferredUpdate_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QStringList>("hostCalls");
        QTest::newRow("macos") << QStringLiteral("macos")
                               << QStringList{QStringLiteral("installDeferredUpdate")};
        QTest::newRow("windows") << QStringLiteral("windows") << QStringList{};
    }

    void installDeferredUpdate() {
        QFETCH(QString, platform);
        QFETCH(QStringList, hostCalls);

        Rig rig(platform);
        rig.on(QStringLiteral("configure"))
            .reply(report(R"({"availableVersion": "1.5.0", "deferredUpdateVersion": "1.5.0"})"));
        // Brings a message and no deferred version. As a report clears what it leaves out, this
        // reply alone ends the deferral that the configure reply set up.
        rig.on(QStringLiteral("installDeferredUpdate")).reply(report(R"({"message": "Installing 1.5.0."})"));
        await(rig.service.bootstrap());
        rig.host.clearCalls();

        await(rig.service.installDeferredUpdate());

        QCOMPARE(rig.host.calledMethods(), hostCalls);
        if (!hostCalls.isEmpty()) {
            QCOMPARE(rig.service.state().message,
                     std::optional<QString>(QStringLiteral("Installing 1.5.0.")));
            QVERIFY(!rig.service.state().hasDeferredInstall());
        }
    }

    // For each row the bridge returns empty maps and no errors, so the service cannot tell the two
    // hosts apart and has to work through every step on its own.
    void hostWithoutUpdater_data() {
        QTest::addColumn<bool>("served");
        QTest::newRow("no updater channel") << false;
        QTest::newRow("updater channel without methods") << true;
    }

    void hostWithoutUpdater() {
        QFETCH(bool, served);

        Rig rig(QStringLiteral("macos"));
        if (served)
            rig.host.serve(updater);
        await(rig.service.bootstrap());
        QVERIFY(rig.service.isBootstrapped());
        QCOMPARE(rig.service.state().message,
                 std::optional<QString>(QStringLiteral("Using the stable update channel.")));

        const DesktopUpdateState before = rig.service.state();
        // The clock is not moved in this test, so the time now and the time the check started are
        // the same in the comparison below.
        await(rig.service.checkForUpdates(true));
        // The empty answer only ends the check: what the check itself showed stays.
        QCOMPARE(rig.service.state(), before.copyWith({.lastSuccessfulCheckAt = rig.clock.now(),
                                                       .message = QStringLiteral("Checking for updates.")}));

        // These three only have to end without a failure. The channel switch still takes effect,
        // as the service changes channel and message itself.
        await(rig.service.setInstallGuard(false));
        await(rig.service.installDeferredUpdate());
        await(rig.service.setUpdateChannel(UpdateChannel::beta));
        QCOMPARE(rig.service.state().currentChannel, UpdateChannel::beta);
        QCOMPARE(rig.service.state().message,
                 std::optional<QString>(QStringLiteral("Using the beta update channel.")));
        QVERIFY(!rig.service.state().updateAvailable());
    }

    void configureFailureLeavesServiceUnbootstrapped() {
        Rig rig(QStringLiteral("macos"));
        rig.on(QStringLiteral("configure"))
            .fail(QStringLiteral("configure"), QStringLiteral("Feed rejected"));
        // Scripted so that a guard sent by mistake would be answered and show up as a call, and
        // not be hidden behind another failure.
        rig.on(QStringLiteral("setInstallGuard")).reply(QVariantMap{});

        // The channel and its message are shown before configure is answered, so they remain after
        // the failure. The service stays unbootstrapped, which is what makes it ignore the guard
        // below.
        QVERIFY(awaitFailure(rig.service.bootstrap()));
        QVERIFY(!rig.service.isBootstrapped());
        QCOMPARE(rig.service.state().message,
                 std::optional<QString>(QStringLiteral("Using the stable update channel.")));

        await(rig.service.setInstallGuard(false));
        QVERIFY(rig.host.callsTo(updater, QStringLiteral("setInstallGuard")).isEmpty());
    }

    void disposeStopsListening() {
        Rig rig(QStringLiteral("macos"));
        rig.on(QStringLiteral("configure")).reply(QVariantMap{});
        await(rig.service.bootstrap());
        const DesktopUpdateState before = rig.service.state();
        const int notificationsBefore = rig.notifications;

        // Neither the service nor the host is destroyed, so the event is still sent and it is
        // dispose alone that keeps it from having an effect.
        rig.service.dispose();
        rig.host.emitEvent(updaterEvents, report(R"({"availableVersion": "1.5.0"})"));

        QCOMPARE(rig.service.state(), before);
        QCOMPARE(rig.notifications, notificationsBefore);
    }

    void aStepDisposedOfWhileItWaitsEndsQuietly_data() {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("refused");
        // Pairs a step with the host method it waits in. Bootstrap and the channel switch both
        // wait in configure. With an answered and a refused run each, five steps make ten rows.
        const std::pair<const char *, const char *> steps[] = {
            {"bootstrap", "configure"},           {"check", "checkForUpdates"},
            {"install", "installDeferredUpdate"}, {"channel", "configure"},
            {"install guard", "setInstallGuard"},
        };
        for (const auto &[step, method] : steps) {
            for (const bool refused : {false, true}) {
                QTest::addRow("%s, %s", step, refused ? "refused" : "answered")
                    << QString::fromLatin1(step) << QString::fromLatin1(method) << refused;
            }
        }
    }

    // Disposed of, the service has nobody left to tell: the updater's late answer (or refusal) changes
    // nothing it shows or stores, and the step ends without a failure.
    void aStepDisposedOfWhileItWaitsEndsQuietly() {
        QFETCH(QString, step);
        QFETCH(QString, method);
        QFETCH(bool, refused);
        Rig rig(QStringLiteral("macos"));
        rig.on(QStringLiteral("configure")).reply(QVariantMap{});
        rig.on(QStringLiteral("checkForUpdates")).reply(QVariantMap{});
        rig.on(QStringLiteral("installDeferredUpdate")).reply(QVariantMap{});
        rig.on(QStringLiteral("setInstallGuard")).reply(QVariantMap{});
        std::optional<HostGate> gate;
        // For the other steps the gate has to wait until bootstrap is through. The channel step
        // holds back configure, and a gate set earlier would stop bootstrap in that same call.
        // Once set, the gate takes the place of the plain reply scripted above.
        if (step == QLatin1String("bootstrap"))
            gate = rig.on(method).gate();
        else
            await(rig.service.bootstrap());
        if (!gate)
            gate = rig.on(method).gate();

        // The task is picked by a branch, so it needs a place to be stored. It is already running
        // when assigned and can be waiting in the host before anyone awaits it.
        std::optional<QCoro::Task<void>> task;
        if (step == QLatin1String("bootstrap"))
            task = rig.service.bootstrap();
        else if (step == QLatin1String("check"))
            task = rig.service.checkForUpdates(true);
        else if (step == QLatin1String("install"))
            task = rig.service.installDeferredUpdate();
        else if (step == QLatin1String("channel"))
            task = rig.service.setUpdateChannel(UpdateChannel::beta);
        else
            task = rig.service.setInstallGuard(false);
        // A step may have work to do before it asks the host, such as storing the check time, so
        // the event loop has to run until the call arrives.
        QTRY_VERIFY(gate->reached());
        // Taken only now, so that whatever the step showed or stored before asking the host counts
        // as "before".
        const DesktopUpdateState stateBefore = rig.service.state();
        // False in the bootstrap rows, and it must stay false there: an answer that comes after
        // dispose no longer completes the bootstrap.
        const bool bootstrappedBefore = rig.service.isBootstrapped();
        const QStringList telemetryBefore = rig.settledTelemetryLines();
        const RecorderSettings settingsBefore = await(rig.settingsStore.read());

        rig.service.dispose();
        // The answer fills every field a report can change except the channel and the error, so a
        // service that still applied it would show it in the state, the log or the file.
        if (refused)
            gate->fail(QStringLiteral("updater_failed"), QStringLiteral("Sparkle is busy"));
        else
            gate->release(report(R"({"availableVersion": "1.5.0", "downloadedVersion": "1.5.0",
                                     "deferredUpdateVersion": "1.5.0", "message": "Ready to install",
                                     "lastCheckAt": "2026-03-07T19:10:00Z"})"));
        // Awaiting would rethrow a failure, so the refused rows check here that the host's error
        // is swallowed.
        await(std::move(*task));

        QCOMPARE(rig.service.state(), stateBefore);
        QCOMPARE(rig.service.isBootstrapped(), bootstrappedBefore);
        // The marker that settled the first reading is the last line unless something came after it.
        QStringList telemetryAfter = rig.settledTelemetryLines();
        // The first reading left its marker in the log, and the second removed only its own. With
        // nothing logged in between, that older marker is last and comes off here. A line tracked
        // later would come off in its place, and the marker left behind would break the
        // comparison.
        QVERIFY(!telemetryAfter.isEmpty());
        telemetryAfter.removeLast();
        QCOMPARE(telemetryAfter, telemetryBefore);
        // Read through the store on both occasions, so the comparison also works for steps that
        // have not written a settings file.
        QCOMPARE(await(rig.settingsStore.read()), settingsBefore);
    }
};

QTEST_GUILESS_MAIN(DesktopUpdateServiceTest)
#include "test_desktop_update_service.moc"
