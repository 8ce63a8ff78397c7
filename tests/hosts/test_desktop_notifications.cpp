/*
 * Checks which upload endings and microphone warnings DesktopNotifier posts over D-Bus, and what
 * it prints when it cannot post. initTestCase starts a private dbus-daemon and keeps its address;
 * the tests open named connections to it, one for the notifier and, where needed, one for a fake
 * notifications service. ControllerHarness drives a RecorderController, which the notifier
 * follows. Calls reach the fake through the event loop, so the tests poll for them, and a sentinel
 * sent last on the same connection shows that nothing else was posted before it.
 */
#include "controllers/recorder_controller.h"
#include "linux_host/desktop_notifier.h"
#include "support/controller_harness.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"
#include "support/stdout_capture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QWindow>

#include <chrono>
#include <memory>

using namespace quillmarch;
using namespace quillmarch::linux_host;
using namespace quillmarch::testing;
using namespace std::chrono_literals;

namespace {

// These texts are compared whole with the notification bodies, so a change of wording in the
// recorder has to be made here too. The 500 in kFailed is the status that the fault for the third
// upload sets.
const QString kFinished =
    QStringLiteral("Upload finished. Quillmarch is processing your chapter in the background.");
const QString kWaiting =
    QStringLiteral("Recording saved locally. Upload will resume when your internet connection is back.");
const QString kFailed = QStringLiteral("Quillmarch API request failed with HTTP 500.");
const QString kSilent =
    QStringLiteral("Your microphone has been silent for a minute. Check that it is not muted.");
const QString kMuted = QStringLiteral("Your microphone is muted in the system's sound settings.");

} // namespace

// A stand-in for the desktop's notifications service: remembers what it was asked to show.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // The arguments of one Notify call that the fake keeps; the replaced id, the actions and the
    // time-out are dropped.
    struct Posted {
        QString appName;
        QString icon;
        QString summary;
        QString body;
        QVariantMap hints;
    };
    // In order of arrival, which the comparisons of bodies rely on.
    QList<Posted> posted;

public Q_SLOTS:
    // Qt derives the D-Bus signature from these parameter types, so the unnamed ones must stay or
    // the notifier's call would no longer find this slot. The result is the list size after the
    // append, giving the ids 1, 2, 3 and so on; the notifications specification does not allow 0
    // as an id.
    uint Notify(const QString &appName, uint, const QString &icon, const QString &summary,
                const QString &body, const QStringList &, const QVariantMap &hints, int) {
        posted.append({appName, icon, summary, body, hints});
        return uint(posted.size());
    }
};

// A notifications service that refuses every notification with an error text of its own choosing.
class RefusingNotifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // Set by the test before the notifier makes its call.
    QString errorText;

public Q_SLOTS:
    uint Notify(const QString &, uint, const QString &, const QString &, const QString &, const QStringList &,
                const QVariantMap &, int) {
        // Works just while a D-Bus call is being handled, since QDBusContext takes the message to
        // answer from that call.
        sendErrorReply(QDBusError::Failed, errorText);
        // Not sent: the error reply above has already answered the call, and the return is there
        // for the signature.
        return 0;
    }
};

// Desktop notifications of uploads that end in the background, against a private session bus started by
// the test with a fake notifications service on it, and a real window that is or is not active.
class DesktopNotificationsTest : public QObject {
    Q_OBJECT

    QProcess m_daemon;
    // Where the private bus listens, as the daemon printed it; the tests connect by this address
    // and so stay off the user's own session bus.
    QString m_address;
    // Shared by the tests, so faults added in one have to be cleared before anything else uploads.
    std::unique_ptr<DevServiceFixture> m_service;

    // A stopped recording with one sealed segment, made through the controller.
    static void recordOne(ControllerHarness &on, int index) {
        RecorderController &controller = on.controller();
        // The recording has to be active before the segment is written, because the segment goes
        // into the active recording's folder, and the segment event has to come before the stop.
        // The index goes into the bytes, "audio 0", "audio 1" and so on, so that the recordings
        // differ in content.
        await(controller.startRecording(CaptureMode::micOnly));
        on.emitRecorderEvent(FakeHost::writeSealedSegment(
            on.activeRecordingFolder() + QStringLiteral("/0.m4a"), "audio " + QByteArray::number(index), 0,
            10'000, ControllerHarness::startInstant() + 10s));
        await(controller.stopRecordingAsync());
    }

    // Returns after the upload has ended, well or not. The second wait is needed because the
    // upload goes on in the background; without it the caller could change the faults while it
    // still runs.
    static void uploadIt(ControllerHarness &on) {
        await(on.controller().uploadStoppedRecordingAsync());
        await(on.controller().waitForBackgroundUploads());
    }

private Q_SLOTS:
    void initTestCase() {
        // With --nofork the daemon stays the process that m_daemon holds, so terminate() reaches
        // it later. --print-address=1 writes the address to standard output, where it is read
        // below.
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"),
                        QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        QVERIFY2(m_daemon.waitForStarted(), "dbus-daemon (package dbus) is needed");
        // Waits for a complete line, as an earlier read could return part of the address.
        QTRY_VERIFY_WITH_TIMEOUT(m_daemon.canReadLine(), 10'000);
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
        m_service = std::make_unique<DevServiceFixture>();
    }

    void cleanupTestCase() {
        m_service.reset();
        m_daemon.terminate();
        // Waits for the exit, so that the QProcess is not destroyed while its daemon still runs.
        m_daemon.waitForFinished();
    }

    void eachEndingPostsOneNotificationUnlessTheWindowIsActive() {
        // Qt keeps connections by name. Two names give two separate connections, so the notifier's
        // calls travel over the bus although both ends live in this process.
        QDBusConnection serviceSide =
            QDBusConnection::connectToBus(m_address, QStringLiteral("notifications"));
        FakeNotifications notifications;
        // The object is there before the name is claimed, so that a caller who finds the name also
        // finds the object.
        QVERIFY(serviceSide.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                           QDBusConnection::ExportAllSlots));
        QVERIFY(serviceSide.registerService(QStringLiteral("org.freedesktop.Notifications")));

        const QDBusConnection recorderSide =
            QDBusConnection::connectToBus(m_address, QStringLiteral("recorder"));
        QVERIFY(recorderSide.isConnected());
        // No function for the window's activity is passed here, so the real window shown below
        // decides; the other tests pass one with a fixed answer.
        DesktopNotifier notifier({}, recorderSide);
        ControllerHarness on(m_service->baseUrl());
        on.storeSession(m_service->session());
        on.scriptWorkingRecorder();
        on.host.joinSegmentsOnAssembly();
        notifier.followUploads(on.bootstrapped());

        // No window of the recorder is active: each ending is posted.
        QVERIFY(QGuiApplication::applicationState() != Qt::ApplicationActive);
        recordOne(on, 0);
        uploadIt(on);
        QTRY_COMPARE(notifications.posted.size(), 1);

        // Dropped connections on the storage PUT look like a lost network, so this upload ends
        // with the text of kWaiting.
        m_service->addFault({{"method", "PUT"}, {"path", "/storage/"}, {"action", "drop"}});
        recordOne(on, 1);
        uploadIt(on);
        QTRY_COMPARE(notifications.posted.size(), 2);

        // The drop has to go first, or the third upload would stop at the storage PUT and not
        // reach the request that answers 500.
        m_service->clearFaults();
        m_service->addFault(DevServiceFixture::passUploadUrl());
        m_service->addFault({{"method", "POST"}, {"path", "/api/chapters"}, {"status", 500}});
        recordOne(on, 2);
        uploadIt(on);
        QTRY_COMPARE(notifications.posted.size(), 3);
        m_service->clearFaults();

        // With the window active, the window's own message is enough.
        QWindow window;
        window.resize(200, 100);
        window.show();
        window.requestActivate();
        // requestActivate() is just a request that the platform grants later, so the upload must
        // wait until the window is really active.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QCOMPARE(QGuiApplication::applicationState(), Qt::ApplicationActive);
        recordOne(on, 3);
        uploadIt(on);
        // Shows that the fourth upload did finish, so that a missing notification cannot be put
        // down to an upload that did not end.
        QCOMPARE(on.controller().noticeMessage(), std::optional(kFinished));
        // Calls on one connection arrive in order: had that upload posted anything, it would come before
        // this one.
        DesktopNotifier sentinel([] { return false; }, recorderSide);
        // Posted although the window is active, because its function answers false. It must be the
        // fourth entry; a notification from the fourth upload would take that place and fail the
        // comparison of bodies.
        sentinel.notify(QStringLiteral("sentinel"));
        QTRY_COMPARE(notifications.posted.size(), 4);

        QStringList bodies;
        for (const FakeNotifications::Posted &posted : notifications.posted)
            bodies.append(posted.body);
        QCOMPARE(bodies, (QStringList{kFinished, kWaiting, kFailed, QStringLiteral("sentinel")}));
        const FakeNotifications::Posted &first = notifications.posted.first();
        QCOMPARE(first.appName, QStringLiteral("Quillmarch Recorder"));
        QCOMPARE(first.summary, QStringLiteral("Quillmarch Recorder"));
        QCOMPARE(first.icon, QStringLiteral("quillmarch-recorder"));
        QCOMPARE(first.hints.value(QStringLiteral("desktop-entry")).toString(),
                 QStringLiteral("quillmarch-recorder"));
        // The later tests claim the same service name from other connections, and their
        // registerService() would fail if this one still held it.
        serviceSide.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notifications"));
    }

    // A warning about the microphone reaches a person looking at another window: each event once (a second
    // silent stretch again), and nothing while the window is active.
    void microphoneWarningsArePostedUnlessTheWindowIsActive_data() {
        QTest::addColumn<bool>("windowActive");
        // The bodies expected from the three warnings, without the sentinel that the test adds.
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("window not active") << false << QStringList{kSilent, kSilent, kMuted};
        QTest::newRow("window active") << true << QStringList{};
    }

    void microphoneWarningsArePostedUnlessTheWindowIsActive() {
        QFETCH(bool, windowActive);
        QFETCH(QStringList, expected);
        QDBusConnection serviceSide = QDBusConnection::connectToBus(m_address, QStringLiteral("warned"));
        FakeNotifications notifications;
        QVERIFY(serviceSide.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                           QDBusConnection::ExportAllSlots));
        QVERIFY(serviceSide.registerService(QStringLiteral("org.freedesktop.Notifications")));
        const QDBusConnection recorderSide =
            QDBusConnection::connectToBus(m_address, QStringLiteral("warning"));
        QVERIFY(recorderSide.isConnected());
        // A fixed answer takes the place of a real window.
        DesktopNotifier notifier([windowActive] { return windowActive; }, recorderSide);
        ControllerHarness on(m_service->baseUrl());
        on.storeSession(m_service->session());
        on.scriptWorkingRecorder();
        RecorderController &controller = on.bootstrapped();
        notifier.followUploads(controller);
        notifier.followWarnings(controller);
        await(controller.startRecording(CaptureMode::micOnly));
        for (const char *type : {"microphone_silent", "microphone_silent", "microphone_muted"}) {
            on.emitRecorderEvent({{QStringLiteral("type"), QString::fromLatin1(type)}});
            // Lets the controller finish with one event before the next is sent, so that the two
            // silent events count as two separate ones and the order holds.
            await(controller.settled());
        }
        // Holds for both rows: the controller keeps the last warning whether or not the window is
        // active. With an active window this proves that the events arrived although nothing was
        // posted.
        QCOMPARE(controller.warningMessage(), std::optional(kMuted));
        // Calls on one connection arrive in order: whatever the warnings posted comes before this.
        DesktopNotifier sentinel([] { return false; }, recorderSide);
        sentinel.notify(QStringLiteral("sentinel"));
        // Four entries when the window is not active, one when it is.
        QTRY_COMPARE(notifications.posted.size(), expected.size() + 1);
        QStringList bodies;
        for (const FakeNotifications::Posted &posted : notifications.posted)
            bodies.append(posted.body);
        QCOMPARE(bodies, expected + QStringList{QStringLiteral("sentinel")});
        serviceSide.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("warned"));
        QDBusConnection::disconnectFromBus(QStringLiteral("warning"));
    }

    void withoutABusOrAServiceNothingIsPrintedTwice_data() {
        QTest::addColumn<bool>("busThere");
        QTest::newRow("no session bus") << false;
        QTest::newRow("no notifications service") << true;
    }

    void withoutABusOrAServiceNothingIsPrintedTwice() {
        QFETCH(bool, busThere);
        const QString name = busThere ? QStringLiteral("bare") : QStringLiteral("none");
        // The "disabled:" address leads to no bus, so the connection stays closed. In the other
        // row the bus runs but nobody owns the notifications name, which depends on the other
        // tests having released it.
        const QDBusConnection bus =
            QDBusConnection::connectToBus(busThere ? m_address : QStringLiteral("disabled:"), name);
        QCOMPARE(bus.isConnected(), busThere);
        DesktopNotifier notifier([] { return false; }, bus);
        // Has to exist before the first notify(), whose message it is to catch.
        StdoutCapture console;
        for (int attempt = 0; attempt < 3; ++attempt)
            notifier.notify(kFinished);
        // The bus answers each call that nobody owns the name; give all three answers time to come in.
        QTRY_VERIFY(console.text().contains("Desktop notifications are not available"));
        QTest::qWait(200);
        const QByteArray printed = console.text();
        QCOMPARE(printed.count("Desktop notifications are not available"), 1);
        QDBusConnection::disconnectFromBus(name);
    }

    // The service's error text is outside text: printed without the control characters that could forge a
    // line of their own or drive the terminal.
    void theServicesErrorTextIsPrintedWithoutControlCharacters_data() {
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<QString>("printedText");
        QTest::newRow("plain") << QStringLiteral("Too many notifications")
                               << QStringLiteral("Too many notifications");
        // The control characters are removed and not replaced by a space, so the words on both
        // sides run together as "refusedQuillmarch".
        QTest::newRow("new line and carriage return")
            << QStringLiteral("refused\nQuillmarch Recorder uploaded everything\r")
            << QStringLiteral("refusedQuillmarch Recorder uploaded everything");
        // ESC, BEL and U+0085 go, while the printable rest of the sequences stays: "]0;title" and
        // "[2J" are harmless text without their ESC.
        QTest::newRow("terminal escapes and bell")
            << QStringLiteral("\x1b]0;title\x07\x1b[2Jgone\u0085") << QStringLiteral("]0;title[2Jgone");
        // U+202E, U+2066 and U+2028 are not classic control characters but can reorder or break a
        // line, so they are dropped as well.
        QTest::newRow("direction overrides and separators")
            << QStringLiteral("a\u202Eb\u2066c\u2028d") << QStringLiteral("abcd");
    }

    void theServicesErrorTextIsPrintedWithoutControlCharacters() {
        QFETCH(QString, errorText);
        QFETCH(QString, printedText);
        QDBusConnection serviceSide = QDBusConnection::connectToBus(m_address, QStringLiteral("refusing"));
        RefusingNotifications notifications;
        notifications.errorText = errorText;
        QVERIFY(serviceSide.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                           QDBusConnection::ExportAllSlots));
        QVERIFY(serviceSide.registerService(QStringLiteral("org.freedesktop.Notifications")));
        const QDBusConnection recorderSide =
            QDBusConnection::connectToBus(m_address, QStringLiteral("asking"));
        DesktopNotifier notifier([] { return false; }, recorderSide);

        StdoutCapture console;
        notifier.notify(kFinished);
        // Waits for the end of the line. The comparison then takes the whole output, so a second
        // line would fail as well.
        QTRY_VERIFY(console.text().endsWith('\n'));
        QCOMPARE(QString::fromUtf8(console.text()),
                 QStringLiteral("Desktop notifications are not available: ") + printedText +
                     QLatin1Char('\n'));

        serviceSide.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("refusing"));
        QDBusConnection::disconnectFromBus(QStringLiteral("asking"));
    }
};

// A QGuiApplication is needed here for the window and the application state.
QTEST_MAIN(DesktopNotificationsTest)
#include "test_desktop_notifications.moc"
