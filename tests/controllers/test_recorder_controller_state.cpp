/*
 * Checks the controller's state as a whole: the order of start-up and what it survives, the choice
 * of an app audio source, error texts, the update guard, and the serial handling of recorder
 * events. Each test scripts the harness first, because start-up reads the session, the database
 * and the host's replies, and only then runs bootstrapped(), or makeController() when it wants to
 * look in before or during start-up. Results are read from the controller's getters and from what
 * reached the fakes: host calls, keychain calls, service requests and telemetry lines. The service
 * is shared by all tests, so its request log is cleared before each one.
 */
#include "controllers/recorder_controller.h"
#include "platform/app_paths.h"
#include "platform/errors.h"
#include "services/host_channels.h"
#include "services/keychain_store.h"
#include "support/controller_harness.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"
#include "support/recording_seed.h"

#include <SQLiteCpp/Database.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;

// The error table carries its cases as functions, and test data travels in QVariant, which needs
// the type registered. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(std::function<void()>)

namespace {

// Shared by two tests with opposite demands: a rejected session must give exactly this text, and
// an unreachable service must not.
QString sessionExpiredText() {
    return QStringLiteral("Your Quillmarch session expired. Sign in again in the browser.");
}

// Builds a reply in the shape listAppAudioSources has on the host channel, a list of maps with id
// and displayName.
QVariantList sources(std::initializer_list<std::pair<const char *, const char *>> entries) {
    QVariantList list;
    for (const auto &[id, name] : entries)
        list.append(QVariantMap{{QStringLiteral("id"), QString::fromLatin1(id)},
                                {QStringLiteral("displayName"), QString::fromLatin1(name)}});
    return list;
}

// Gives each logged request as method and target, for example "GET /api/campaigns". A missing
// field becomes empty text instead of an exception.
QStringList requestTargets(const DevServiceFixture &service) {
    QStringList targets;
    for (const Json &request : service.requests())
        targets.append(toQString(request.value("method", std::string())) + QLatin1Char(' ') +
                       toQString(request.value("target", std::string())));
    return targets;
}

} // namespace

class RecorderControllerStateTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DevServiceFixture> m_service;

private Q_SLOTS:
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }
    // Qt Test runs init() before every test function and every data row. Without it the request
    // lists would include what earlier tests sent to the shared service.
    void init() { m_service->clearRequests(); }
    void cleanupTestCase() { m_service.reset(); }

    void bootstrapRunsItsStepsInOrder() {
        ControllerHarness harness(m_service->baseUrl());
        harness.storeSession(m_service->session());
        harness.recorder(QStringLiteral("listAppAudioSources")).reply(sources({{"app-1", "Tabletop Audio"}}));
        // The number is a double and larger than 32 bits can hold. The check of freeBytes() at the
        // end shows that it arrives whole as a qint64.
        harness.recorder(QStringLiteral("getStorageStatus"))
            .reply(QVariantMap{{QStringLiteral("freeBytes"), 5'000'000'000.0},
                               {QStringLiteral("warning"), QStringLiteral("Disk almost full")}});

        // What had happened by the time each host call arrived.
        QStringList trace;
        // The trace uses the existence of this file as its sign that the database has been opened.
        // The harness starts with a fresh controller, so the file tells the two states apart.
        const QString databaseFile =
            QDir(harness.dataHome.supportDirectory()).filePath(QStringLiteral("quillmarch_recorder.db"));
        // The slot runs at the moment a call reaches the host, so each line is a snapshot of
        // everything done before that call. This turns the order of steps into text that can be
        // compared.
        QObject::connect(&harness.host, &FakeHost::called, [&](const HostCall &call) {
            trace.append(
                QStringLiteral("host %1 (db %2, keychain reads %3, requests [%4], telemetry lines %5)")
                    .arg(call.method)
                    .arg(QFileInfo::exists(databaseFile) ? QStringLiteral("open") : QStringLiteral("absent"))
                    .arg(harness.keychain.calls().size())
                    .arg(requestTargets(*m_service).join(QStringLiteral(", ")))
                    .arg(harness.telemetryLines().size()));
        });
        // The gate holds back the answer to the last host call of start-up, which lets the test
        // look at the controller while it is still busy.
        HostGate pendingLink = harness.app(QStringLiteral("consumePendingAuthCallback")).gate();

        RecorderController &controller = harness.makeController();
        QSignalSpy changes(&controller, &RecorderController::changed);
        // The coroutine starts running at once and is awaited further down. The controller is
        // handed over as a parameter, not captured: the lambda object is gone at the end of this
        // statement, and captures would go with it while the coroutine is still suspended.
        auto running = [](RecorderController &c) -> QCoro::Task<void> { co_await c.bootstrap(); }(controller);
        QTRY_VERIFY(pendingLink.reached());
        QVERIFY(controller.isBusy());
        QCOMPARE(changes.size(), 1);
        // An empty value is the host's way of saying that no link is waiting.
        pendingLink.release(QVariant());
        await(std::move(running));

        const QString requests = QStringLiteral("GET /api/campaigns");
        // All three calls show the same counts. The database, the keychain reads, the campaigns
        // request and the telemetry line therefore come before the first host call, and nothing is
        // added to them between the calls.
        QCOMPARE(trace,
                 (QStringList{
                     QStringLiteral("host listAppAudioSources (db open, keychain reads 4, requests [%1], "
                                    "telemetry lines 1)")
                         .arg(requests),
                     QStringLiteral("host getStorageStatus (db open, keychain reads 4, requests [%1], "
                                    "telemetry lines 1)")
                         .arg(requests),
                     QStringLiteral("host consumePendingAuthCallback (db open, keychain reads 4, requests "
                                    "[%1], telemetry lines 1)")
                         .arg(requests),
                 }));
        QVERIFY(harness.telemetryLines().first().contains(QStringLiteral("\"event\":\"recovery_restored\"")));
        QVERIFY(!controller.isBusy());
        QVERIFY(controller.session().has_value());
        QCOMPARE(controller.campaigns().size(), 2);
        QCOMPARE(controller.selectedCampaign()->id, QStringLiteral("campaign-1"));
        QCOMPARE(controller.selectedAppAudioSource()->id, QStringLiteral("app-1"));
        QCOMPARE(controller.freeBytes(), std::optional<qint64>(5'000'000'000));
        QCOMPARE(controller.storageWarning(), std::optional<QString>(QStringLiteral("Disk almost full")));
        QCOMPARE(controller.errorMessage(), std::nullopt);
    }

    // No session is stored here. Start-up then skips the service and the telemetry, but the
    // recorder is still asked for its sources and its storage, since neither depends on being
    // signed in.
    void bootstrapSignedOutAsksTheServiceNothing() {
        ControllerHarness harness(m_service->baseUrl());
        RecorderController &controller = harness.bootstrapped();
        QVERIFY(!controller.session());
        QVERIFY(requestTargets(*m_service).isEmpty());
        QVERIFY(harness.telemetryLines().isEmpty());
        // The whole list of recorder calls is compared, so an additional one would fail the test
        // as well as a missing one.
        QCOMPARE(harness.recorderCalls(),
                 (QStringList{QStringLiteral("listAppAudioSources"), QStringLiteral("getStorageStatus")}));
    }

    // One damaged file never keeps the recorder from starting: a session file that cannot be read means
    // signed out, a recording row that cannot be read is left out of the list with a notice, and
    // everything else starts as usual.
    void oneDamagedFileDoesNotStopStartUp_data() {
        QTest::addColumn<QString>("damage");
        QTest::newRow("session file not JSON") << QStringLiteral("session");
        QTest::newRow("recording row with created_at 'yesterday'") << QStringLiteral("row");
        QTest::newRow("segment row of a recording left capturing") << QStringLiteral("segment");
    }

    void oneDamagedFileDoesNotStopStartUp() {
        QFETCH(QString, damage);
        ControllerHarness harness(m_service->baseUrl());
        // Two readable rows are stored first. Each case then damages one thing, and the untouched
        // row shows that the rest is still loaded.
        await(harness.database.upsertRecording(seedManifest(
            QStringLiteral("rec-good"), RecordingStatus::stopped, ControllerHarness::startInstant())));
        await(harness.database.upsertRecording(seedManifest(
            QStringLiteral("rec-bad"), RecordingStatus::stopped, ControllerHarness::startInstant())));
        if (damage == QLatin1String("session")) {
            // With the keychain refusing every call, the session file is the only place left to
            // read a session from. The text written below breaks off in the middle of a string.
            harness.keychain.setFailEveryCall(true);
            QFile file(applicationSupportPath(QStringLiteral("quillmarch_session.json")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("{\"baseUrl\": \"http://127.0.0.1");
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        } else if (damage == QLatin1String("segment")) {
            harness.storeSession(m_service->session());
            // Replaces the stopped rec-bad with one that was still recording and has one segment,
            // the state that start-up would normally try to recover.
            [[maybe_unused]] const SeededRecording capturing =
                seedRecording(harness.database, harness.dataHome.supportDirectory(),
                              seedManifest(QStringLiteral("rec-bad"), RecordingStatus::recording,
                                           ControllerHarness::startInstant()),
                              1);
            // The harness database writes only well-formed values, so the damage is done with a
            // second connection to the same file. It opens without the create flag, which makes a
            // wrong path fail, and it closes at the end of the block, before the controller
            // starts.
            SQLite::Database raw(
                QFile::encodeName(applicationSupportPath(QStringLiteral("quillmarch_recorder.db")))
                    .toStdString(),
                SQLite::OPEN_READWRITE);
            raw.exec("UPDATE recording_segments SET sealed_at = 'later' WHERE recording_id = 'rec-bad'");
        } else {
            harness.storeSession(m_service->session());
            SQLite::Database raw(
                QFile::encodeName(applicationSupportPath(QStringLiteral("quillmarch_recorder.db")))
                    .toStdString(),
                SQLite::OPEN_READWRITE);
            // The column now holds text that is no date, so reading this one row fails while the
            // other row stays readable.
            raw.exec("UPDATE recordings SET created_at = 'yesterday' WHERE id = 'rec-bad'");
        }

        RecorderController &controller = harness.bootstrapped();

        QVERIFY(!controller.isBusy());
        QCOMPARE(controller.errorMessage(), std::nullopt);
        if (damage == QLatin1String("session")) {
            QVERIFY(!controller.session());
            // Both recordings are listed although nobody is signed in: the local history does not
            // depend on the session.
            QCOMPARE(controller.recentRecordings().size(), 2);
        } else if (damage == QLatin1String("segment")) {
            // Left as it was, files and rows included, for a later look.
            QVERIFY(controller.session());
            // The recording is still marked as recording. Recovery stopped at the unreadable
            // segment and did not write a guess over the row.
            QCOMPARE(storedRecording(harness.database, QStringLiteral("rec-bad"))->status,
                     RecordingStatus::recording);
            QCOMPARE(controller.recentRecordings().size(), 2);
        } else {
            QVERIFY(controller.session());
            QCOMPARE(controller.campaigns().size(), 2);
            // One of the two rows remains. The notice compared below names the id and the damaged
            // column of the other, so the gap in the list is explained to the user.
            QCOMPARE(controller.recentRecordings().size(), 1);
            QCOMPARE(controller.recentRecordings().first().id, QStringLiteral("rec-good"));
            QCOMPARE(
                controller.noticeMessage(),
                std::optional<QString>(QStringLiteral(
                    "A saved recording (rec-bad) could not be read because its created_at is damaged. It is "
                    "left untouched in the local database and not listed.")));
        }
    }

    void storedSessionRejectedByTheService_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("401, an unknown token") << 401;
        QTest::newRow("403, a forbidden session") << 403;
    }

    void storedSessionRejectedByTheService() {
        QFETCH(int, status);
        ControllerHarness harness(m_service->baseUrl());
        AuthSession stored = m_service->session();
        // The two rejections come about differently. For 401 the stored token is replaced by one
        // the service does not know, and for 403 the token stays valid and an injected fault
        // answers the campaigns request once with that status.
        if (status == 401)
            stored.token = QStringLiteral("expired-token");
        else
            m_service->addFault(Json{{"method", "GET"},
                                     {"path", "/api/campaigns"},
                                     {"status", 403},
                                     {"body", "{}"},
                                     {"times", 1}});
        harness.storeSession(stored);
        harness.recorder(QStringLiteral("listAppAudioSources")).reply(sources({{"app-1", "Tabletop Audio"}}));

        RecorderController &controller = harness.bootstrapped();

        // A rejection clears everything that belongs to the session: the session itself, the
        // campaigns, the selection and the stored copy. Only the error message is left to tell the
        // user why.
        QVERIFY(!controller.session());
        QVERIFY(controller.campaigns().isEmpty());
        QVERIFY(!controller.selectedCampaign());
        QCOMPARE(controller.errorMessage(), std::optional<QString>(sessionExpiredText()));
        QVERIFY(harness.keychain.calls().contains(QStringLiteral("deleteAll")));
        QVERIFY(!harness.storedSession());
        QVERIFY(!controller.isBusy());
        // The rest of start-up still happened: the sources, the pending link and the subscriptions.
        QCOMPARE(controller.selectedAppAudioSource()->id, QStringLiteral("app-1"));
        QCOMPARE(harness.host.callsTo(hostchannels::app, QStringLiteral("consumePendingAuthCallback")).size(),
                 1);
        // The link is sent after start-up has ended. It can only arrive if the subscription to
        // links was made in spite of the rejected session.
        harness.emitLink(QStringLiteral("quillmarch-recorder://launch?campaignId=campaign-9"));
        QTRY_COMPARE(controller.pendingCampaignId(), std::optional<QString>(QStringLiteral("campaign-9")));
    }

    void storedSessionWithTheServiceUnreachable() {
        // A port nothing listens on: the service went away after sign-in.
        ControllerHarness harness(m_service->baseUrl());
        // A second service is started only to get a session for an address that will no longer
        // answer. The session is copied out before the service stops.
        DevServiceFixture gone;
        AuthSession session = gone.session();
        gone.stop();
        harness.storeSession(session);

        RecorderController &controller = harness.bootstrapped();

        // Being unable to reach the service says nothing about the token. The session therefore
        // stays, in memory and in storage, and the error is a different one from the expired text.
        QCOMPARE(controller.session(), std::optional<AuthSession>(session));
        QVERIFY(controller.errorMessage().has_value());
        QVERIFY(!controller.errorMessage()->isEmpty());
        QVERIFY(controller.errorMessage() != sessionExpiredText());
        QVERIFY(harness.storedSession().has_value());
        QVERIFY(!controller.isBusy());
        QCOMPARE(harness.host.callsTo(hostchannels::app, QStringLiteral("consumePendingAuthCallback")).size(),
                 1);
    }

    // Nobody is signed in, so there are no campaigns to select from. The id in the link is kept as
    // pending and the user is told that it will be used later.
    void pendingLinkIsHandledAtStartUp() {
        ControllerHarness harness;
        harness.app(QStringLiteral("consumePendingAuthCallback"))
            .reply(QStringLiteral("quillmarch-recorder://launch?campaignId=campaign-2"));
        RecorderController &controller = harness.bootstrapped();
        QCOMPARE(controller.pendingCampaignId(), std::optional<QString>(QStringLiteral("campaign-2")));
        QCOMPARE(controller.noticeMessage(), std::optional<QString>(QStringLiteral(
                                                 "Campaign selection will be restored after sign in.")));
    }

    // A lookup that fails is not treated like a lookup that finds no link. The error leaves
    // bootstrap(), and the controller stays busy because start-up never reached its end.
    void failingPendingLinkLookupFailsStartUp() {
        ControllerHarness harness;
        harness.app(QStringLiteral("consumePendingAuthCallback"))
            .fail(QStringLiteral("broken"), QStringLiteral("no"));
        RecorderController &controller = harness.makeController();
        QCOMPARE(failureText(controller.bootstrap()), QStringLiteral("Platform error broken: no"));
        QVERIFY(controller.isBusy());
        // Disposing what a failed start-up left behind is safe, and so is doing it twice.
        controller.dispose();
        controller.dispose();
        QVERIFY(controller.isDisposed());
    }

    void databaseThatCannotOpenFailsStartUp() {
        ControllerHarness harness;
        // mkpath creates a directory with the name of the database file, and SQLite cannot open a
        // directory as a database.
        QVERIFY(QDir().mkpath(
            QDir(harness.dataHome.supportDirectory()).filePath(QStringLiteral("quillmarch_recorder.db"))));
        RecorderController &controller = harness.makeController();
        QVERIFY(awaitFailure(controller.bootstrap()) != nullptr);
        // The database is opened before the host is asked anything, so a failure there must leave
        // the host's call list empty.
        QVERIFY(harness.host.calls().isEmpty());
        controller.dispose();
    }

    void recorderWithoutHandlersGivesNoSourcesAndNoError() {
        ControllerHarness harness;
        // Withdrawing the channel means that nothing answers the recorder's calls at all, in
        // contrast to a handler that answers with an error. Start-up takes this as an empty list.
        harness.host.withdraw(hostchannels::nativeRecorder);
        RecorderController &controller = harness.bootstrapped();
        QVERIFY(controller.appAudioSources().isEmpty());
        QVERIFY(!controller.selectedAppAudioSource());
        QCOMPARE(controller.errorMessage(), std::nullopt);
    }

    // An empty value stands for no selection, in the column before start-up as well as in the one
    // after it.
    void startUpKeepsOrReplacesTheSelectedSource_data() {
        QTest::addColumn<QVariantList>("listed");
        QTest::addColumn<QString>("selectedBefore");
        QTest::addColumn<QString>("selectedAfter");
        QTest::newRow("still listed")
            << sources({{"a", "A"}, {"b", "B"}}) << QStringLiteral("b") << QStringLiteral("b");
        QTest::newRow("gone, first listed")
            << sources({{"a", "A"}, {"c", "C"}}) << QStringLiteral("b") << QStringLiteral("a");
        QTest::newRow("empty list") << QVariantList{} << QStringLiteral("b") << QString();
        QTest::newRow("none before") << sources({{"c", "C"}}) << QString() << QStringLiteral("c");
    }

    void startUpKeepsOrReplacesTheSelectedSource() {
        QFETCH(QVariantList, listed);
        QFETCH(QString, selectedBefore);
        QFETCH(QString, selectedAfter);
        ControllerHarness harness;
        harness.recorder(QStringLiteral("listAppAudioSources")).reply(listed);
        RecorderController &controller = harness.makeController();
        // The selection is made before start-up and given a display name the host never sends.
        // Whichever name is there afterwards shows if the old record was kept or replaced.
        if (!selectedBefore.isEmpty())
            controller.selectAppAudioSource(RecorderSource{selectedBefore, QStringLiteral("old name")});
        await(controller.bootstrap());
        QCOMPARE(controller.selectedAppAudioSource() ? controller.selectedAppAudioSource()->id : QString(),
                 selectedAfter);
        // This holds only for the first row, where "b" is selected before and after. The host
        // lists that id with the name "B", so finding "old name" proves that the record was not
        // exchanged.
        if (selectedAfter == selectedBefore && !selectedBefore.isEmpty()) {
            // At start-up a selection that is still listed stays the very same record.
            QCOMPARE(controller.selectedAppAudioSource()->displayName, QStringLiteral("old name"));
        }
    }

    // A refresh differs from start-up here: a selection that is still listed takes over the new
    // record, so a renamed application shows its new name.
    void refreshReplacesTheSelectionWithTheFreshRecord() {
        ControllerHarness harness;
        // The first list answers start-up, the second the first refresh and the third the second
        // one.
        harness.recorder(QStringLiteral("listAppAudioSources"))
            .replyInTurn(
                {sources({{"a", "A"}, {"b", "B"}}), sources({{"b", "B renamed"}}), sources({{"c", "C"}})});
        RecorderController &controller = harness.bootstrapped();
        controller.selectAppAudioSource(controller.appAudioSources().at(1));

        await(controller.refreshAppAudioSourcesAsync());
        QCOMPARE(controller.selectedAppAudioSource()->displayName, QStringLiteral("B renamed"));
        await(controller.refreshAppAudioSourcesAsync());
        // "b" is no longer listed, so the selection moves to the first entry, as it does at
        // start-up.
        QCOMPARE(controller.selectedAppAudioSource()->id, QStringLiteral("c"));

        // A failing request empties the list but leaves the selection alone. An empty reply at
        // start-up is handled otherwise and clears the selection, as the table of the test above
        // shows. The failure is announced once and sets no error message.
        harness.recorder(QStringLiteral("listAppAudioSources")).fail(QStringLiteral("gone"));
        QSignalSpy changes(&controller, &RecorderController::changed);
        await(controller.refreshAppAudioSourcesAsync());
        QVERIFY(controller.appAudioSources().isEmpty());
        QCOMPARE(controller.selectedAppAudioSource()->id, QStringLiteral("c"));
        QCOMPARE(changes.size(), 1);
        QCOMPARE(controller.errorMessage(), std::nullopt);
    }

    // An invalid QVariant in either of the first two columns means that the call fails instead of
    // returning something.
    void emptyListCarriesTheHostsReason_data() {
        QTest::addColumn<QVariant>("listed");
        QTest::addColumn<QVariant>("preflight");
        QTest::addColumn<QString>("reason");
        const QString noServer =
            QStringLiteral("The sound server is not running, so nothing can be recorded.");
        const QVariant notReady =
            QVariantMap{{QStringLiteral("ready"), false}, {QStringLiteral("reason"), noServer}};
        QTest::newRow("no sound server") << QVariant(QVariantList{}) << notReady << noServer;
        QTest::newRow("listing fails, no sound server") << QVariant() << notReady << noServer;
        QTest::newRow("nothing playing, server up")
            << QVariant(QVariantList{}) << QVariant(QVariantMap{{QStringLiteral("ready"), true}})
            << QString();
        // The preflight would report a missing sound server here, yet the expected reason is
        // empty: with applications listed, the preflight is not asked.
        QTest::newRow("applications listed")
            << QVariant(sources({{"app-1", "Tavern Music"}})) << notReady << QString();
        QTest::newRow("preflight fails itself") << QVariant(QVariantList{}) << QVariant() << QString();
    }

    void emptyListCarriesTheHostsReason() {
        QFETCH(QVariant, listed);
        QFETCH(QVariant, preflight);
        QFETCH(QString, reason);
        ControllerHarness harness;
        RecorderController &controller = harness.bootstrapped();
        // The replies are set after start-up, so they apply to the request that switching the
        // capture mode sets off and not to the one start-up already made.
        if (listed.isValid())
            harness.recorder(QStringLiteral("listAppAudioSources")).reply(listed);
        else
            harness.recorder(QStringLiteral("listAppAudioSources"))
                .fail(QStringLiteral("SOUND_SERVER_UNAVAILABLE"));
        if (preflight.isValid())
            harness.recorder(QStringLiteral("runPreflight")).reply(preflight);
        else
            harness.recorder(QStringLiteral("runPreflight")).fail(QStringLiteral("broken"));
        QSignalSpy group(&controller, &RecorderController::appAudioSourcesChanged);

        // Switching to a mode with app audio is enough to have the sources listed again. The call
        // returns no task, so settled() is awaited for the work behind it.
        controller.selectCaptureMode(CaptureMode::micPlusAppAudio);
        await(controller.settled());
        QCOMPARE(controller.property("appAudioUnavailableReason").toString(), reason);
        // One group notification for whatever the panel has to show anew, none when nothing changed.
        QCOMPARE(group.size(), reason.isEmpty() && listed.toList().isEmpty() ? 0 : 1);
        QCOMPARE(controller.errorMessage(), std::nullopt);
        const QList<HostCall> asked = harness.host.callsTo(QStringLiteral("runPreflight"));
        // A failed listing counts as empty, because an invalid QVariant converts to an empty list.
        // In both cases exactly one preflight follows, and it asks for MIC_ONLY although the
        // selected mode includes app audio.
        QCOMPARE(asked.size(), listed.toList().isEmpty() ? 1 : 0);
        if (!asked.isEmpty())
            QCOMPARE(asked.first().argument(QStringLiteral("captureMode")).toString(),
                     QStringLiteral("MIC_ONLY"));

        // The reason goes as soon as applications are listed again.
        harness.recorder(QStringLiteral("listAppAudioSources")).reply(sources({{"app-2", "Voice Chat"}}));
        await(controller.refreshAppAudioSourcesAsync());
        QCOMPARE(controller.property("appAudioUnavailableReason").toString(), QString());
        QCOMPARE(controller.appAudioSources().size(), 1);
    }

    // Each case throws instead of holding an exception object. The concrete type then survives up
    // to the catch block, and std::current_exception() has something to return there.
    void describeError_data() {
        QTest::addColumn<std::function<void()>>("raise");
        QTest::addColumn<QString>("expected");
        QTest::newRow("status 500") << std::function<void()>([] {
            throw HttpRequestError(HttpRequestError::Kind::StatusError, 500, QStringLiteral("Server Error"));
        }) << QStringLiteral("Quillmarch API request failed with HTTP 500.");
        // A status code decides the text whether or not there is a message. Only without a code
        // does the message count, and only without both is the kind of failure spelled out.
        QTest::newRow("status without message") << std::function<void()>([] {
            throw HttpRequestError(HttpRequestError::Kind::StatusError, 404, QString());
        }) << QStringLiteral("Quillmarch API request failed with HTTP 404.");
        QTest::newRow("no status, message") << std::function<void()>([] {
            throw HttpRequestError(HttpRequestError::Kind::ConnectionFailure, std::nullopt,
                                   QStringLiteral("Connection refused"));
        }) << QStringLiteral("Connection refused");
        QTest::newRow("no status, no message") << std::function<void()>([] {
            throw HttpRequestError(HttpRequestError::Kind::ConnectionFailure, std::nullopt, QString());
        }) << QStringLiteral("HTTP request failed: connection failure");
        QTest::newRow("state error") << std::function<void()>([] {
            throw StateError(QStringLiteral("closed"));
        }) << QStringLiteral("Bad state: closed");
        QTest::newRow("unsupported") << std::function<void()>([] {
            throw UnsupportedOperationError(QStringLiteral("Restart is not supported on this platform."));
        }) << QStringLiteral("Unsupported operation: Restart is not supported on this platform.");
        QTest::newRow("platform error") << std::function<void()>([] {
            throw PlatformError(QStringLiteral("busy"), QStringLiteral("Still sealing"));
        }) << QStringLiteral("Platform error busy: Still sealing");
        QTest::newRow("standard exception")
            << std::function<void()>([] { throw std::runtime_error("plain"); }) << QStringLiteral("plain");
    }

    void describeError() {
        QFETCH(std::function<void()>, raise);
        QFETCH(QString, expected);
        try {
            raise();
            QFAIL("nothing thrown");
        } catch (const std::exception &error) {
            // Both overloads must agree. The second is called inside the handler because
            // std::current_exception() is null once the exception has been dealt with.
            QCOMPARE(RecorderController::describeError(error), expected);
            QCOMPARE(RecorderController::describeError(std::current_exception()), expected);
        }
    }

    void housekeepingFailuresBecomeTheErrorMessage() {
        ControllerHarness harness;
        // With the app channel withdrawn, start-up still succeeds, unlike start-up with a lookup
        // that answers with an error. The two commands below have nobody to carry them out.
        harness.host.withdraw(hostchannels::app);
        RecorderController &controller = harness.bootstrapped();

        await(controller.restartAppAsync());
        QCOMPARE(controller.errorMessage(),
                 std::optional<QString>(
                     QStringLiteral("Unsupported operation: Restart is not supported on this platform.")));
        // The second failure replaces the message of the first; errors are not collected.
        await(controller.openScreenRecordingSettingsAsync());
        QCOMPARE(controller.errorMessage(),
                 std::optional<QString>(QStringLiteral(
                     "Unsupported operation: The current platform cannot open external links yet.")));
    }

    void openScreenRecordingSettingsAndDiagnostics() {
        ControllerHarness harness;
        RecorderController &controller = harness.bootstrapped();
        // Both commands go through the host's openExternalUrl, so one filtered list shows the two
        // calls in order.
        await(controller.openScreenRecordingSettingsAsync());
        await(controller.openDiagnosticsFolderAsync());
        const QList<HostCall> opened =
            harness.host.callsTo(hostchannels::app, QStringLiteral("openExternalUrl"));
        QCOMPARE(opened.size(), 2);
        QCOMPARE(
            opened.at(0).argument(QStringLiteral("url")).toString(),
            QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"));
        // The folder travels as a URL, with the space in its name encoded as %20 and a slash at
        // the end. Converting it back has to give the path the application itself uses.
        const QString folderUrl = opened.at(1).argument(QStringLiteral("url")).toString();
        QVERIFY2(folderUrl.startsWith(QStringLiteral("file:///")), qPrintable(folderUrl));
        QVERIFY2(folderUrl.endsWith(QStringLiteral("/Quillmarch/Quillmarch%20Recorder/diagnostics/")),
                 qPrintable(folderUrl));
        QCOMPARE(QUrl(folderUrl).toLocalFile(), applicationSupportPath(QStringLiteral("diagnostics/")));
        QCOMPARE(controller.errorMessage(), std::nullopt);
    }

    // Walks one recording through its states and asks for the guard after each. Recording, paused
    // and interrupted block an update; stopped allows it.
    void canInstallUpdateNowFollowsRecordingsAndUploads() {
        ControllerHarness harness(m_service->baseUrl());
        harness.storeSession(m_service->session());
        harness.scriptWorkingRecorder();
        RecorderController &controller = harness.bootstrapped();
        QVERIFY(controller.canInstallUpdateNow());

        await(controller.startRecording(CaptureMode::micOnly));
        QVERIFY(!controller.canInstallUpdateNow());
        await(controller.pauseRecordingAsync());
        QVERIFY(!controller.canInstallUpdateNow());
        // The interruption comes from the recorder as an event, so there is no task to await and
        // the test waits for the status to change.
        harness.emitRecorderEvent({{QStringLiteral("type"), QStringLiteral("interrupted")}});
        QTRY_COMPARE(controller.activeRecording()->status, RecordingStatus::interrupted);
        QVERIFY(!controller.canInstallUpdateNow());
        await(controller.stopRecordingAsync());
        QCOMPARE(controller.activeRecording()->status, RecordingStatus::stopped);
        QVERIFY(controller.canInstallUpdateNow());

        // A recent recording on its way up blocks it as well.
        RecordingManifest uploading = *controller.activeRecording();
        uploading.id = QStringLiteral("9a0b7c1e-0000-4000-8000-000000000001");
        uploading.status = RecordingStatus::uploading;
        // The row goes straight into the database, without the controller being told. Discarding
        // the stopped recording then removes the active one, and the guard must come back as false
        // because of the uploading row alone.
        await(harness.database.upsertRecording(uploading));
        await(controller.discardStoppedRecordingAsync());
        QVERIFY(!controller.canInstallUpdateNow());
    }

    void runtimeEventsRunOneAfterAnotherEvenWhenOneFails() {
        ControllerHarness harness(m_service->baseUrl());
        harness.storeSession(m_service->session());
        harness.scriptWorkingRecorder();
        RecorderController &controller = harness.bootstrapped();
        await(controller.startRecording(CaptureMode::micOnly));

        // After every notification: the stored duration, the level and the error shown.
        QStringList states;
        // Connected only once a recording is active, because the slot reads its duration without
        // checking that there is one. Each notification leaves one line, so both the order and the
        // number of steps can be compared.
        QObject::connect(&controller, &RecorderController::changed, [&] {
            states.append(QStringLiteral("%1 %2 %3")
                              .arg(controller.activeRecording()->totalDurationMs)
                              .arg(controller.inputLevel())
                              .arg(controller.errorMessage().value_or(QStringLiteral("-"))));
        });
        const QString folder = harness.dataHome.path() + QStringLiteral("/segments");
        // A complete segment event that then loses its path. It still has a duration of 1000 ms,
        // which would show up in the totals if the event were applied in part.
        QVariantMap broken = FakeHost::writeSealedSegment(folder + QStringLiteral("/0.m4a"), "zero", 0, 1000,
                                                          ControllerHarness::startInstant());
        broken.remove(QStringLiteral("path"));
        // The three events are sent without waiting in between. Keeping them in order is thus left
        // to the controller.
        harness.emitRecorderEvent(broken);
        harness.emitRecorderEvent(FakeHost::writeSealedSegment(folder + QStringLiteral("/1.m4a"), "one", 1,
                                                               30'000, ControllerHarness::startInstant()));
        harness.emitRecorderEvent(levelEvent(0.5));

        // The level belongs to the last event, so once it shows, the two before it have been
        // handled too.
        QTRY_COMPARE(controller.inputLevel(), 0.5);
        const QString typeError = QStringLiteral("Type error: ");
        // One notification for each event. The duration goes from 0 to 30000 with the second event
        // and nothing is added for the broken one. The error stays in all three lines, so later
        // events that succeed do not wipe it.
        QCOMPARE(states.size(), 3);
        QVERIFY2(states.at(0).startsWith(QStringLiteral("0 0 ") + typeError), qPrintable(states.at(0)));
        QVERIFY2(states.at(1).startsWith(QStringLiteral("30000 0 ") + typeError), qPrintable(states.at(1)));
        QVERIFY2(states.at(2).startsWith(QStringLiteral("30000 0.5 ") + typeError), qPrintable(states.at(2)));
    }

    void updateServiceStartsFirstAndHearsTheInstallGuard() {
        // The platform name is set for this harness because the test needs the updater channel in
        // use. Its two replies are scripted before start-up, since configure is the very first
        // call.
        ControllerHarness harness(m_service->baseUrl(), QStringLiteral("macos"));
        harness.storeSession(m_service->session());
        harness.scriptWorkingRecorder();
        harness.host.on(hostchannels::updater, QStringLiteral("configure")).reply(QVariantMap{});
        harness.host.on(hostchannels::updater, QStringLiteral("setInstallGuard")).reply(QVariantMap{});
        RecorderController &controller = harness.bootstrapped();

        // The update service is set up before the session is read and the recorder asked.
        QCOMPARE(harness.host.calls().first().method, QStringLiteral("configure"));
        QVERIFY(harness.updateService->isBootstrapped());
        QCOMPARE(controller.updateState().message,
                 std::optional<QString>(QStringLiteral("Using the stable update channel.")));

        // Every notification hands the guard over; the service passes on only its changes.
        auto guards = [&] {
            // Collects the values in the order they were sent, so the test sees repeated values as
            // well as changed ones.
            QList<bool> sent;
            for (const HostCall &call :
                 harness.host.callsTo(hostchannels::updater, QStringLiteral("setInstallGuard")))
                sent.append(call.argument(QStringLiteral("installAllowed")).toBool());
            return sent;
        };
        await(controller.startRecording(CaptureMode::micOnly));
        // Starting closes the guard with one false. Pausing changes nothing and sends nothing, and
        // stopping adds the true: {false}, {false}, {false, true}.
        QCOMPARE(guards(), QList<bool>{false});
        await(controller.pauseRecordingAsync());
        QCOMPARE(guards(), QList<bool>{false});
        await(controller.stopRecordingAsync());
        QCOMPARE(guards(), (QList<bool>{false, true}));

        // The service's own changes reach the controller's listeners.
        QSignalSpy changes(&controller, &RecorderController::changed);
        // The event goes to the update service, not to the controller. Seeing it in updateState()
        // together with a changed signal shows that the service's changes are passed on.
        harness.host.emitEvent(hostchannels::updaterEvents,
                               QVariantMap{{QStringLiteral("availableVersion"), QStringLiteral("2.0.0")}});
        QTRY_COMPARE(controller.updateState().availableVersion,
                     std::optional<QString>(QStringLiteral("2.0.0")));
        QVERIFY(!changes.isEmpty());

        // Disposing the controller disposes the service: later updater events reach nobody.
        controller.dispose();
        harness.host.emitEvent(hostchannels::updaterEvents,
                               QVariantMap{{QStringLiteral("availableVersion"), QStringLiteral("3.0.0")}});
        // Waiting gives the event time to do harm if it were still heard. The version must stay at
        // 2.0.0.
        await(controller.settled());
        QCOMPARE(controller.updateState().availableVersion, std::optional<QString>(QStringLiteral("2.0.0")));
    }

    // The tick and the poll run in the background from the end of start-up on, every 30 and 20 seconds.
    void backgroundTimersStartAtTheEndOfStartUp() {
        ControllerHarness harness;
        // Holding the last host call of start-up gives a fixed moment at which nearly everything
        // is done and the timers must still be idle.
        HostGate lastHostCall = harness.app(QStringLiteral("consumePendingAuthCallback")).gate();
        RecorderController &controller = harness.makeController();
        // The timers exist from construction and are found by object name, so renaming them in the
        // controller breaks this test.
        auto *tick = controller.findChild<QTimer *>(QStringLiteral("uploadTickTimer"));
        auto *poll = controller.findChild<QTimer *>(QStringLiteral("processingPollTimer"));
        QVERIFY(tick && poll);
        QCOMPARE(tick->interval(), 30'000);
        QCOMPARE(poll->interval(), 20'000);
        QVERIFY(!tick->isActive() && !poll->isActive());

        // The task runs up to its first wait as soon as it is created, which is why the gate can
        // be reached before the task is awaited.
        QCoro::Task<void> starting = controller.bootstrap();
        QTRY_VERIFY(lastHostCall.reached());
        QVERIFY(!tick->isActive() && !poll->isActive());
        lastHostCall.release();
        await(std::move(starting));
        QVERIFY(tick->isActive() && poll->isActive());

        controller.dispose();
        // Disposing has to stop both timers, or they would go on starting work on a controller
        // that is finished.
        QVERIFY(!tick->isActive() && !poll->isActive());
    }

    void disposeStopsNotifications() {
        ControllerHarness harness;
        RecorderController &controller = harness.bootstrapped();
        QSignalSpy changes(&controller, &RecorderController::changed);
        controller.dispose();
        // Notifying by hand after disposal must be silent too, so the rule holds for the
        // notification itself and not only for the events that usually lead to it.
        controller.notifyListeners();
        harness.emitLink(QStringLiteral("quillmarch-recorder://launch?campaignId=x"));
        await(controller.settled());
        QCOMPARE(changes.size(), 0);
        // The link sent after disposal left no pending campaign behind. The state is untouched,
        // and not merely unannounced.
        QCOMPARE(controller.pendingCampaignId(), std::nullopt);
    }
};

// The controller is exercised without any view, so a core application with an event loop is enough
// and no display is needed.
QTEST_GUILESS_MAIN(RecorderControllerStateTest)
#include "test_recorder_controller_state.moc"
