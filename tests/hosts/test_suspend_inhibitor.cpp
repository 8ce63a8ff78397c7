/*
 * Checks that automatic suspend is held off exactly while it should be, first on SuspendInhibitor
 * alone and then through RecorderChannel and a separate recorder process. A case puts fakes of the
 * desktop services on the private buses, asks for a hold or drives a recording, and reads the
 * counts the fakes keep of requests and releases. Answers arrive through the event loop, so most
 * counts are polled with QTRY macros; a plain QCOMPARE marks what must already be true. The buses
 * are shared by the whole run and have to exist, with the environment pointing at them, before a
 * recorder is built.
 */
#include "host_test_support.h"
#include "linux_host/recorder_channel.h"
#include "linux_host/suspend_inhibitor.h"
#include "platform/json.h"
#include "support/fake_power_services.h"
#include "support/message_log.h"
#include "support/temporary_data_home.h"

#include <QDBusConnection>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using namespace quillmarch;
using namespace quillmarch::linux_host;
using namespace quillmarch::testing;

namespace {

using Way = SuspendInhibitor::Way;

const QString kReason = QStringLiteral("Recording a tabletop session");
// The login manager's locks are told apart by this text and the mode. The hold on automatic
// suspend is sleep:idle with block; the lock that only postpones a sleep is sleep with delay, so
// the two are counted separately.
const QString kIdleSleep = QStringLiteral("sleep:idle");
const QString kSleep = QStringLiteral("sleep");
const QString kBlock = QStringLiteral("block");
const QString kDelay = QStringLiteral("delay");
const QString recorder = QString::fromLatin1(recorderChannelName);
const QString events = QString::fromLatin1(recorderEventChannelName);

// Absent builds no fake at all, while Refusing puts one on the bus that answers with an error. The
// two reach the inhibitor differently: nobody to ask, or somebody who says no.
enum class Login { Absent, Present, Refusing };

// The desktop's services a case puts on the private buses.
struct Desktop {
    // A null pointer means the service is absent in this case. The counting methods then report 0,
    // so a test can ask about a way without knowing which fakes exist.
    std::unique_ptr<FakePortal> portal;
    std::unique_ptr<FakeLoginManager> login;
    std::unique_ptr<FakeSessionManager> sessionManager;

    // The portal and the session manager go on the session bus, the login manager on the system
    // bus. Swapping the addresses would leave the inhibitor looking for each service on the wrong
    // bus.
    Desktop(const QString &sessionAddress, const QString &systemAddress, bool withPortal, Login login_,
            bool withSessionManager) {
        if (withPortal)
            portal = std::make_unique<FakePortal>(sessionAddress);
        if (login_ != Login::Absent)
            login = std::make_unique<FakeLoginManager>(
                systemAddress,
                login_ == Login::Refusing ? QStringLiteral("Access denied by policy") : QString());
        if (withSessionManager)
            sessionManager = std::make_unique<FakeSessionManager>(sessionAddress);
    }

    // Absent services do not count against the result. Tests check this first, so that a fake
    // which failed to start is reported as such and not as a missing hold.
    bool serving() const {
        return (!portal || portal->isServing()) && (!login || login->isServing()) &&
               (!sessionManager || sessionManager->isServing());
    }

    // Holds taken and let go of automatic suspend, by each way.
    int takes(Way way) const {
        switch (way) {
        case Way::Portal:
            return portal ? portal->takes() : 0;
        case Way::LoginManager:
            // Only sleep:idle block locks are counted. The delay lock of a running recording goes
            // to the same fake and would otherwise raise the count to 2 where one hold is meant.
            return login ? login->takes(kIdleSleep, kBlock) : 0;
        case Way::SessionManager:
            return sessionManager ? sessionManager->takes() : 0;
        case Way::None:
            break;
        }
        return 0;
    }
    int releases(Way way) const {
        switch (way) {
        case Way::Portal:
            return portal ? portal->releases() : 0;
        case Way::LoginManager:
            return login ? login->releases(kIdleSleep, kBlock) : 0;
        case Way::SessionManager:
            return sessionManager ? sessionManager->releases() : 0;
        case Way::None:
            break;
        }
        return 0;
    }
    // What was asked of the way that holds: suspend only, with our reason.
    void checkRequests(Way way) const {
        // The fake of the given way must exist, as its pointer is used here without the null test
        // that takes and releases make. A failing QCOMPARE leaves only this helper: the case is
        // marked as failed, but the caller carries on with its next line.
        switch (way) {
        case Way::Portal:
            for (const FakePortal::Call &call : portal->calls()) {
                // An exact comparison, not a test for one bit: a request that added another flag
                // to 4 would fail.
                QCOMPARE(call.flags, 4u);
                QCOMPARE(call.options.value(QStringLiteral("reason")).toString(), kReason);
            }
            break;
        case Way::LoginManager:
            for (const FakeLoginManager::Lock *lock : login->locks(kIdleSleep, kBlock)) {
                QCOMPARE(lock->why, kReason);
                QCOMPARE(lock->who, QStringLiteral("Quillmarch Recorder"));
            }
            break;
        case Way::SessionManager: {
            std::vector<uint> cookies;
            for (const FakeSessionManager::Call &call : sessionManager->calls()) {
                QCOMPARE(call.flags, 4u);
                QCOMPARE(call.reason, kReason);
                cookies.push_back(call.cookie);
            }
            // Each hold is let go by its own cookie.
            const std::vector<uint> released = sessionManager->released();
            // Compares in order and only over what was released, so a hold still open is allowed.
            // With cookies 11, 12 and 13 handed out, releases of 11, 12 pass and 12, 11 fail.
            // There must be no more releases than calls, as the second range is given without an
            // end.
            QVERIFY(std::equal(released.begin(), released.end(), cookies.begin()));
            break;
        }
        case Way::None:
            break;
        }
    }
};

} // namespace

// Lets Login pass through the columns of the data tables as a QVariant. The macro has to stand
// outside the unnamed namespace, since it specialises a Qt template.
Q_DECLARE_METATYPE(Login)

// Holding off automatic suspend while recording, against stand-ins for the desktop portal, the login manager
// and the session manager on two private buses: one in the role of the session bus, one in the role of the
// system bus. The recorder's own default connections are pointed at them too.
class SuspendInhibitorTest : public QObject {
    Q_OBJECT

    std::unique_ptr<PrivateBus> m_sessionBus;
    // Both buses stay up from initTestCase to cleanupTestCase. The fakes belong to a Desktop local
    // to one case, and the cases that want no services simply build none.
    std::unique_ptr<PrivateBus> m_systemBus;

    // Connections of the holder's own, as the recorder has them.
    static QDBusConnection holderSide(const QString &address, const QString &name) {
        // Qt keeps connections by name and returns the existing one when a name is used again,
        // whatever the address. Each test therefore disconnects its names at the end; otherwise
        // the second row of a table would run on the connection of the first.
        return QDBusConnection::connectToBus(address, name);
    }

private Q_SLOTS:
    void initTestCase() {
        m_sessionBus = std::make_unique<PrivateBus>();
        m_systemBus = std::make_unique<PrivateBus>();
        // An empty address means the bus did not come up. A failure in initTestCase makes Qt Test
        // skip all the test functions, so they do not fail one by one for the same cause.
        QVERIFY2(!m_sessionBus->address().isEmpty() && !m_systemBus->address().isEmpty(),
                 "dbus-daemon (package dbus) is needed");
        // Before anything asks for the default buses: they are made once per process.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_sessionBus->address().toUtf8());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_systemBus->address().toUtf8());
        qputenv("QUILLMARCH_MIC_SOURCE", "test-tone");
        // Values inherited from the shell that starts the tests are dropped, so they cannot reach
        // the recorder. The sleep case, for one, expects exactly two sealed segments.
        qunsetenv("QUILLMARCH_SEGMENT_SECONDS");
        qunsetenv("QUILLMARCH_FAKE_FREE_BYTES");
    }

    void cleanupTestCase() {
        m_systemBus.reset();
        m_sessionBus.reset();
    }

    // The rows fix the order of preference: portal, then login manager, then session manager. The
    // refusing row adds that an error answer counts like an absent service and moves the request
    // on to the next way.
    void theFirstServiceThereHoldsOffSuspendOnly_data() {
        QTest::addColumn<bool>("portal");
        QTest::addColumn<Login>("login");
        QTest::addColumn<bool>("sessionManager");
        QTest::addColumn<Way>("expected");
        QTest::newRow("portal, login manager and session manager")
            << true << Login::Present << true << Way::Portal;
        QTest::newRow("portal and login manager") << true << Login::Present << false << Way::Portal;
        QTest::newRow("portal alone") << true << Login::Absent << false << Way::Portal;
        QTest::newRow("login manager and session manager")
            << false << Login::Present << true << Way::LoginManager;
        QTest::newRow("login manager alone") << false << Login::Present << false << Way::LoginManager;
        QTest::newRow("login manager refuses, session manager there")
            << false << Login::Refusing << true << Way::SessionManager;
        QTest::newRow("session manager alone") << false << Login::Absent << true << Way::SessionManager;
    }

    void theFirstServiceThereHoldsOffSuspendOnly() {
        QFETCH(bool, portal);
        QFETCH(Login, login);
        QFETCH(bool, sessionManager);
        QFETCH(Way, expected);
        const Desktop desktop(m_sessionBus->address(), m_systemBus->address(), portal, login, sessionManager);
        QVERIFY(desktop.serving());
        const QDBusConnection session = holderSide(m_sessionBus->address(), QStringLiteral("holder-session"));
        const QDBusConnection system = holderSide(m_systemBus->address(), QStringLiteral("holder-system"));
        {
            SuspendInhibitor inhibitor(session, system);
            QSignalSpy held(&inhibitor, &SuspendInhibitor::held);
            QSignalSpy released(&inhibitor, &SuspendInhibitor::released);

            // The second round shows that the same inhibitor can hold again after letting go.
            // Takes and releases read 1 and 0, then 1 and 1 in the first round, and 2 and 1, then
            // 2 and 2 in the second.
            for (int round = 1; round <= 2; ++round) {
                inhibitor.setWanted(true);
                QTRY_COMPARE(held.count(), round);
                QCOMPARE(held.last().first().value<Way>(), expected);
                QCOMPARE(inhibitor.way(), expected);
                QCOMPARE(desktop.takes(expected), round);
                QCOMPARE(desktop.releases(expected), round - 1);
                inhibitor.setWanted(false);
                // The inhibitor's own state changes within setWanted(false), so it is compared at
                // once. The service hears of the release over the bus, which is why the next count
                // is polled.
                QCOMPARE(inhibitor.way(), Way::None);
                QTRY_COMPARE(desktop.releases(expected), round);
            }

            // Let go before the answer came: the hold that comes is let go at once.
            inhibitor.setWanted(true);
            // No event loop runs between the two calls, so the answer to the first cannot have
            // been handled yet.
            inhibitor.setWanted(false);
            // Waiting for the third release also proves that the third hold was really granted. In
            // the refusing row the session manager is thus expected to get its request although
            // the hold is no longer wanted.
            QTRY_COMPARE(desktop.releases(expected), 3);
            QCOMPARE(desktop.takes(expected), 3);
            QCOMPARE(inhibitor.way(), Way::None);
            // The hold that came too late is announced as released like the others: two rounds and
            // this one make 3.
            QCOMPARE(released.count(), 3);

            // Only the first way there was asked to hold; the ones after it never were.
            for (const Way other : {Way::Portal, Way::LoginManager, Way::SessionManager}) {
                // In the refusing row the login manager was asked before the session manager, so
                // its 0 means that a refused request is not counted as a take.
                if (other != expected)
                    QCOMPARE(desktop.takes(other), 0);
            }
            desktop.checkRequests(expected);
            // Never the kinds that keep the screen from locking, nor a lock on sleep the person asks for.
            if (desktop.login) {
                // The fake matches the whole text, so the sleep:idle holds counted above add
                // nothing to either of these.
                QCOMPARE(desktop.login->takes(QStringLiteral("idle"), kBlock), 0);
                QCOMPARE(desktop.login->takes(kSleep, kBlock), 0);
            }
        }
        // Done after the inner block, so the inhibitor is destroyed while its connections still
        // work. The local copies keep a connection open until they go too; this call frees the
        // name for the next row.
        QDBusConnection::disconnectFromBus(QStringLiteral("holder-session"));
        QDBusConnection::disconnectFromBus(QStringLiteral("holder-system"));
    }

    // A hold that is destroyed while held is let go with it.
    void aHolderThatGoesAwayLetsGo_data() {
        QTest::addColumn<bool>("portal");
        QTest::addColumn<Login>("login");
        QTest::addColumn<bool>("sessionManager");
        QTest::addColumn<Way>("expected");
        QTest::newRow("portal") << true << Login::Absent << false << Way::Portal;
        QTest::newRow("login manager") << false << Login::Present << false << Way::LoginManager;
        QTest::newRow("session manager") << false << Login::Absent << true << Way::SessionManager;
    }

    void aHolderThatGoesAwayLetsGo() {
        QFETCH(bool, portal);
        QFETCH(Login, login);
        QFETCH(bool, sessionManager);
        QFETCH(Way, expected);
        const Desktop desktop(m_sessionBus->address(), m_systemBus->address(), portal, login, sessionManager);
        QVERIFY(desktop.serving());
        {
            SuspendInhibitor inhibitor(holderSide(m_sessionBus->address(), QStringLiteral("going-session")),
                                       holderSide(m_systemBus->address(), QStringLiteral("going-system")));
            QSignalSpy held(&inhibitor, &SuspendInhibitor::held);
            inhibitor.setWanted(true);
            // The hold must have been granted before the block ends. Otherwise the case would test
            // the destruction of a request still on its way.
            QTRY_COMPARE(held.count(), 1);
        }
        // Both connections are still registered under their names here, so the release comes from
        // the destructor and not from a bus noticing that its client has gone.
        QTRY_COMPARE(desktop.releases(expected), 1);
        QDBusConnection::disconnectFromBus(QStringLiteral("going-session"));
        QDBusConnection::disconnectFromBus(QStringLiteral("going-system"));
    }

    void withNothingThereOneLineIsPrintedAndNothingElse_data() {
        QTest::addColumn<bool>("busesThere");
        QTest::newRow("no buses") << false;
        QTest::newRow("buses without any of the services") << true;
    }

    void withNothingThereOneLineIsPrintedAndNothingElse() {
        QFETCH(bool, busesThere);
        // An address that no connection can be opened on. The isConnected check below confirms
        // that this row really starts without a bus and that the other row has one.
        const QString none = QStringLiteral("disabled:");
        const QDBusConnection session =
            holderSide(busesThere ? m_sessionBus->address() : none, QStringLiteral("bare-session"));
        const QDBusConnection system =
            holderSide(busesThere ? m_systemBus->address() : none, QStringLiteral("bare-system"));
        QCOMPARE(session.isConnected(), busesThere);
        {
            SuspendInhibitor inhibitor(session, system);
            QSignalSpy unavailable(&inhibitor, &SuspendInhibitor::unavailable);
            const MessageLog log;
            for (int attempt = 1; attempt <= 3; ++attempt) {
                inhibitor.setWanted(true);
                QTRY_COMPARE(unavailable.count(), attempt);
                QCOMPARE(inhibitor.way(), Way::None);
                // Withdrawing the wish makes the next setWanted(true) a new request and not a
                // repetition of the last.
                inhibitor.setWanted(false);
            }
            const QStringList printed = log.all();
            QCOMPARE(printed.size(), 1);
            // Only the beginning is fixed, because what follows in the parentheses may differ
            // between a missing bus and a missing service.
            QVERIFY2(printed.first().startsWith(
                         QStringLiteral("Automatic suspend is not held off while recording (")),
                     qPrintable(printed.first()));
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("bare-session"));
        QDBusConnection::disconnectFromBus(QStringLiteral("bare-system"));
    }

    // Through the recorder channel on the process's own buses: the hold follows capture (start, pause,
    // resume, stop), and the lock that lets the recorder hear of sleep is held for the whole recording.
    void aRecordingHoldsOffSuspendWhileItCaptures_data() {
        // The login manager is present in both rows, since the delay lock on sleep is taken from
        // it even when the portal holds off automatic suspend.
        QTest::addColumn<bool>("portal");
        QTest::addColumn<Way>("expected");
        QTest::newRow("portal and login manager") << true << Way::Portal;
        QTest::newRow("login manager") << false << Way::LoginManager;
    }

    void aRecordingHoldsOffSuspendWhileItCaptures() {
        QFETCH(bool, portal);
        QFETCH(Way, expected);
        // Declared first and so destroyed last: the channel goes before the messenger it refers
        // to, the fakes and the data folder.
        TemporaryDataHome home;
        const Desktop desktop(m_sessionBus->address(), m_systemBus->address(), portal, Login::Present, false);
        QVERIFY(desktop.serving());
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        EventLog log(messenger, events);
        const QVariantMap start{{QStringLiteral("recordingId"), QStringLiteral("rec-awake-%1").arg(portal)},
                                {QStringLiteral("captureMode"), QStringLiteral("MIC_ONLY")}};

        callHost(messenger, recorder, QStringLiteral("startRecording"), start);
        // From here takes and releases of the hold run 1 and 0 after the start, 1 and 1 after the
        // pause, 2 and 1 after the resume, and 2 and 2 after the stop.
        QTRY_COMPARE(desktop.takes(expected), 1);
        QTRY_COMPARE(desktop.login->takes(kSleep, kDelay), 1);

        callHost(messenger, recorder, QStringLiteral("pauseRecording"));
        QTRY_COMPARE(desktop.releases(expected), 1);
        QCOMPARE(desktop.takes(expected), 1);

        callHost(messenger, recorder, QStringLiteral("resumeRecording"));
        QTRY_COMPARE(desktop.takes(expected), 2);
        QCOMPARE(desktop.releases(expected), 1);

        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 20'000));
        QTRY_COMPARE(desktop.releases(expected), 2);
        QTRY_COMPARE(desktop.login->releases(kSleep, kDelay), 1);
        // One lock on sleep for the whole recording, through the pause.
        QCOMPARE(desktop.login->takes(kSleep, kDelay), 1);
        QCOMPARE(desktop.takes(expected), 2);
        desktop.checkRequests(expected);
        QVERIFY(!log.has(QStringLiteral("interrupted")));
    }

    // A sleep the person chooses: what was captured is sealed while the login manager still waits for the
    // recorder, and after the wake the same recording goes on in the next segment.
    void aSleepSealsWhatWasCapturedAndTheRecordingGoesOnAfterTheWake() {
        TemporaryDataHome home;
        const Desktop desktop(m_sessionBus->address(), m_systemBus->address(), false, Login::Present, false);
        QVERIFY(desktop.serving());
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        EventLog log(messenger, events);
        const FakeLoginManager::Lock *delayLock = nullptr;
        std::optional<bool> heldAtSeal;
        // The lock has to be looked at inside the event handler. Once the sleep is over, both the
        // seal and the release have happened and their order can no longer be read. Seals before
        // delayLock is set are ignored, and only the first one after it is recorded.
        connect(messenger.eventSink(events), &EventSink::eventSent, this, [&](const QVariant &event) {
            if (delayLock && !heldAtSeal &&
                event.toMap().value(QStringLiteral("type")).toString() == QLatin1String("segment_sealed"))
                heldAtSeal = !delayLock->closed;
        });
        const QVariantMap start{{QStringLiteral("recordingId"), QStringLiteral("rec-sleeps")},
                                {QStringLiteral("captureMode"), QStringLiteral("MIC_ONLY")}};
        callHost(messenger, recorder, QStringLiteral("startRecording"), start);
        QTRY_COMPARE(desktop.login->takes(kSleep, kDelay), 1);
        delayLock = desktop.login->locks(kSleep, kDelay).front();
        // A level event shows that sound is being captured, so there is an open segment for the
        // sleep to seal.
        QTRY_VERIFY(log.has(QStringLiteral("level_changed")));

        // The login manager sends true before the machine sleeps and false after it wakes. It
        // waits for delay locks in between, up to a limit of its own, so closing the lock is the
        // recorder's word that it is ready.
        desktop.login->sendPrepareForSleep(true);
        QTRY_VERIFY_WITH_TIMEOUT(delayLock->closed, 20'000);
        // An empty optional means no seal was seen at all; false means one came too late. The two
        // checks keep these failures apart.
        QVERIFY2(heldAtSeal.has_value(), "nothing was sealed before the machine went to sleep");
        QVERIFY2(*heldAtSeal, "the login manager was let go before the open segment was sealed");
        const QVariantMap beforeSleep = log.ofType(QStringLiteral("segment_sealed")).first();
        QCOMPARE(log.ofType(QStringLiteral("capture_suspended")).size(), 1);
        QCOMPARE(log.ofType(QStringLiteral("capture_suspended")).first().value(QStringLiteral("reason")),
                 QVariant(QStringLiteral("sleep")));
        // On disk as reported, whether or not the machine ever wakes.
        QCOMPARE(QFileInfo(beforeSleep.value(QStringLiteral("path")).toString()).size(),
                 beforeSleep.value(QStringLiteral("byteLength")).toLongLong());

        desktop.login->sendPrepareForSleep(false);
        QVERIFY(log.waitFor(QStringLiteral("capture_resumed"), 20'000));
        QCOMPARE(log.ofType(QStringLiteral("capture_resumed")).first().value(QStringLiteral("reason")),
                 QVariant(QStringLiteral("sleep")));
        // The first delay lock was given up to let the machine sleep. A second is needed after the
        // wake, or the next sleep would not wait for the recorder.
        QTRY_COMPARE(desktop.login->takes(kSleep, kDelay), 2);
        // A gap in capture is no pause: the hold on automatic suspend stayed taken through it.
        QCOMPARE(desktop.login->takes(kIdleSleep, kBlock), 1);
        QCOMPARE(desktop.login->releases(kIdleSleep, kBlock), 0);
        // The events from before the sleep stay in the log, so finding one proves nothing. Only a
        // growing count shows that capture runs again.
        const qsizetype levelsAtWake = log.ofType(QStringLiteral("level_changed")).size();
        QTRY_VERIFY(log.ofType(QStringLiteral("level_changed")).size() > levelsAtWake);

        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 20'000));
        const QList<QVariantMap> sealed = log.ofType(QStringLiteral("segment_sealed"));
        // One segment sealed by the sleep and one by the stop, with no index skipped or used
        // twice: if the first has index 4, the second must have 5.
        QCOMPARE(sealed.size(), 2);
        QCOMPARE(sealed.at(1).value(QStringLiteral("index")).toInt(),
                 sealed.at(0).value(QStringLiteral("index")).toInt() + 1);
        QVERIFY(!log.has(QStringLiteral("interrupted")));
    }

    void aRecordingWithoutAnyOfTheServicesRecordsAndSaysSoOnce() {
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        EventLog log(messenger, events);
        const MessageLog messages;
        const QVariantMap start{{QStringLiteral("recordingId"), QStringLiteral("rec-no-desktop")},
                                {QStringLiteral("captureMode"), QStringLiteral("MIC_ONLY")}};
        callHost(messenger, recorder, QStringLiteral("startRecording"), start);
        // Waits for the line before pausing, so the first request has surely failed by then and
        // the resume makes a second one.
        QTRY_COMPARE(messages.count(QStringLiteral("Automatic suspend is not held off while recording")), 1);
        callHost(messenger, recorder, QStringLiteral("pauseRecording"));
        callHost(messenger, recorder, QStringLiteral("resumeRecording"));
        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 20'000));
        QVERIFY(!log.ofType(QStringLiteral("segment_sealed")).isEmpty());
        QVERIFY(!log.has(QStringLiteral("interrupted")));
        // The expected line itself contains this word, so a total of 1 means that neither the
        // resume nor anything else added another. The missing delay lock on sleep is passed over
        // in silence, as the next check shows.
        QCOMPARE(messages.count(QStringLiteral("suspend")), 1);
        QCOMPARE(messages.count(QStringLiteral("sleep")), 0);
    }

    // A recorder killed outright cannot let go itself: the kernel closes its lock, and the machine may sleep.
    void aKilledRecorderHoldsNothing() {
        const Desktop desktop(m_sessionBus->address(), m_systemBus->address(), false, Login::Present, false);
        QVERIFY(desktop.serving());
        QTemporaryDir dataHome;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome.path());
        environment.insert(QStringLiteral("QUILLMARCH_MIC_SOURCE"), QStringLiteral("test-tone"));
        // Without a session bus the child can reach neither portal nor session manager, so both
        // its locks come from the fake login manager on the private system bus.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_systemBus->address());
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-host-harness"),
                    {QStringLiteral("record"), QStringLiteral("rec-killed-awake")});
        QVERIFY(child.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(desktop.login->takes(kIdleSleep, kBlock), 1, 20'000);
        QTRY_COMPARE_WITH_TIMEOUT(desktop.login->takes(kSleep, kDelay), 1, 20'000);
        // Still held just before the kill, so the releases counted below can only come from the
        // end of the process.
        QCOMPARE(desktop.login->releases(kIdleSleep, kBlock), 0);

        // On Linux this sends SIGKILL, which runs no handler or destructor in the child. The
        // CrashExit check confirms that it did not finish by itself first.
        child.kill();
        QVERIFY(child.waitForFinished());
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QTRY_COMPARE(desktop.login->releases(kIdleSleep, kBlock), 1);
        QTRY_COMPARE(desktop.login->releases(kSleep, kDelay), 1);
    }
};

// Supplies main and the application object whose event loop the polling macros and the bus
// connections need. The moc output is included below because the Q_OBJECT class is defined in a
// source file.
QTEST_MAIN(SuspendInhibitorTest)
#include "test_suspend_inhibitor.moc"
