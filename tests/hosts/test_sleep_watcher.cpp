#include "linux_host/sleep_watcher.h"
#include "support/fake_power_services.h"
#include "support/message_log.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

#include <unistd.h>

using namespace quillmarch;
using namespace quillmarch::linux_host;
using namespace quillmarch::testing;
using namespace std::chrono_literals;

namespace {

const QString kSleep = QStringLiteral("sleep");
const QString kDelay = QStringLiteral("delay");

// Lets the before-sleep hook of a case go on when the case says so.
class Gate : public QObject {
    Q_OBJECT

public:
    bool open = false;
    void openIt() {
        open = true;
        Q_EMIT opened();
    }

Q_SIGNALS:
    void opened();
};

// Writes the marker file and flushes it to the disk, as a real hook saves what it must before sleep.
bool writeMarker(const QString &path) {
    QFile marker(path);
    if (!marker.open(QIODevice::WriteOnly))
        return false;
    marker.write("ready for sleep\n");
    marker.flush();
    return ::fsync(marker.handle()) == 0;
}

} // namespace

// The login manager's sleep signals and its delay lock, against a stand-in login manager on a private bus in
// the role of the system bus. Its locks are pipes whose far end is watched on a thread of its own, so the
// moment the watcher lets go is seen as it happens, with whether the hook's marker file existed by then.
class SleepWatcherTest : public QObject {
    Q_OBJECT

    std::unique_ptr<PrivateBus> m_systemBus;

private Q_SLOTS:
    void initTestCase() {
        m_systemBus = std::make_unique<PrivateBus>();
        QVERIFY2(!m_systemBus->address().isEmpty(), "dbus-daemon (package dbus) is needed");
    }

    void cleanupTestCase() { m_systemBus.reset(); }

    void theMachineSleepsOnlyOnceTheBeforeSleepHookIsDone_data() {
        QTest::addColumn<bool>("wakeDuringHook");
        QTest::newRow("wakes after the hook") << false;
        // The login manager waits only so long: it may report the wake before a slow hook is done.
        QTest::newRow("wakes while the hook still runs") << true;
    }

    void theMachineSleepsOnlyOnceTheBeforeSleepHookIsDone() {
        QFETCH(bool, wakeDuringHook);
        QTemporaryDir folder;
        const QString marker = folder.filePath(QStringLiteral("saved-before-sleep"));
        FakeLoginManager login(m_systemBus->address());
        QVERIFY(login.isServing());
        login.setMarkerPath(marker);
        const QDBusConnection bus =
            QDBusConnection::connectToBus(m_systemBus->address(), QStringLiteral("watcher"));

        Gate gate;
        int hooksStarted = 0;
        int hooksDone = 0;
        int wakes = 0;
        bool hookDoneAtWake = false;
        {
            SleepWatcher watcher(
                [&]() -> QCoro::Task<void> {
                    ++hooksStarted;
                    // Not done at once: a turn of the event loop, the marker, another turn (or the gate).
                    co_await QCoro::sleepFor(0ms);
                    if (!writeMarker(marker))
                        co_return;
                    if (wakeDuringHook && !gate.open)
                        co_await qCoro(&gate, &Gate::opened);
                    co_await QCoro::sleepFor(0ms);
                    ++hooksDone;
                },
                [&] {
                    ++wakes;
                    hookDoneAtWake = hooksDone == hooksStarted;
                },
                bus);
            QSignalSpy taken(&watcher, &SleepWatcher::delayTaken);
            QSignalSpy ready(&watcher, &SleepWatcher::readyToSleep);
            QSignalSpy woke(&watcher, &SleepWatcher::woke);

            watcher.setWatching(true);
            QTRY_COMPARE(taken.count(), 1);
            QCOMPARE(login.takes(kSleep, kDelay), 1);
            const FakeLoginManager::Lock *first = login.locks(kSleep, kDelay).front();
            QCOMPARE(first->why, QStringLiteral("Recording a tabletop session"));
            QCOMPARE(first->who, QStringLiteral("Quillmarch Recorder"));

            login.sendPrepareForSleep(true);
            QTRY_COMPARE(hooksStarted, 1);
            if (wakeDuringHook) {
                QTRY_VERIFY(QFile::exists(marker));
                login.sendPrepareForSleep(false);
                flushFrom(bus, login.bus());
                // The wake waits for the hook: no after-wake hook yet, and the lock is still the first one.
                QCOMPARE(wakes, 0);
                QCOMPARE(login.takes(kSleep, kDelay), 1);
                QVERIFY(!first->closed);
                gate.openIt();
            }
            QTRY_VERIFY(first->closed);
            QVERIFY2(first->markerAtClose, "the lock was let go before the hook had saved its marker");
            QCOMPARE(hooksDone, 1);
            QCOMPARE(ready.count(), 1);

            if (!wakeDuringHook)
                login.sendPrepareForSleep(false);
            QTRY_COMPARE(woke.count(), 1);
            QCOMPARE(wakes, 1);
            QVERIFY(hookDoneAtWake);
            // Watching still: the lock is taken again for the next sleep.
            QTRY_COMPARE(taken.count(), 2);
            QCOMPARE(login.takes(kSleep, kDelay), 2);
            QVERIFY(!login.locks(kSleep, kDelay).back()->closed);

            watcher.setWatching(false);
            QTRY_COMPARE(login.releases(kSleep, kDelay), 2);
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
    }

    // Anyone on the system bus may send a signal of that name; only the login manager that gave the lock is
    // believed, and only while watching.
    void onlyTheLoginManagerIsHeardAndOnlyWhileWatching_data() {
        QTest::addColumn<bool>("fromLoginManager");
        QTest::addColumn<bool>("watching");
        QTest::addColumn<int>("expectedHooks");
        QTest::newRow("the login manager, while watching") << true << true << 1;
        QTest::newRow("another program, while watching") << false << true << 0;
        QTest::newRow("the login manager, after watching") << true << false << 0;
    }

    void onlyTheLoginManagerIsHeardAndOnlyWhileWatching() {
        QFETCH(bool, fromLoginManager);
        QFETCH(bool, watching);
        QFETCH(int, expectedHooks);
        FakeLoginManager login(m_systemBus->address());
        QVERIFY(login.isServing());
        QDBusConnection impostor =
            QDBusConnection::connectToBus(m_systemBus->address(), QStringLiteral("impostor"));
        const QDBusConnection bus =
            QDBusConnection::connectToBus(m_systemBus->address(), QStringLiteral("listener"));
        int hooks = 0;
        {
            SleepWatcher watcher(
                [&]() -> QCoro::Task<void> {
                    ++hooks;
                    co_return;
                },
                {}, bus);
            QSignalSpy taken(&watcher, &SleepWatcher::delayTaken);
            watcher.setWatching(true);
            QTRY_COMPARE(taken.count(), 1);
            if (!watching) {
                watcher.setWatching(false);
                QTRY_COMPARE(login.releases(kSleep, kDelay), 1);
            }

            if (fromLoginManager) {
                login.sendPrepareForSleep(true);
                flushFrom(bus, login.bus());
            } else {
                QDBusMessage signal = QDBusMessage::createSignal(
                    QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
                signal << true;
                impostor.send(signal);
                flushFrom(bus, impostor);
            }
            // The hook is called as the signal is handled, and the signal has been handled by now.
            QCOMPARE(hooks, expectedHooks);
            if (expectedHooks == 1)
                QTRY_COMPARE(login.releases(kSleep, kDelay), 1);
            else if (watching)
                QVERIFY(watcher.holdsDelay());
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
        QDBusConnection::disconnectFromBus(QStringLiteral("listener"));
    }

    // A login manager that refuses the lock is worth one line; one that is not there at all, none.
    void aRefusedLockIsSaidOnceAMissingLoginManagerNotAtAll_data() {
        QTest::addColumn<bool>("loginManagerThere");
        QTest::addColumn<int>("lines");
        QTest::newRow("refused") << true << 1;
        QTest::newRow("no login manager") << false << 0;
    }

    void aRefusedLockIsSaidOnceAMissingLoginManagerNotAtAll() {
        QFETCH(bool, loginManagerThere);
        QFETCH(int, lines);
        std::unique_ptr<FakeLoginManager> login;
        if (loginManagerThere) {
            login = std::make_unique<FakeLoginManager>(m_systemBus->address(), QStringLiteral("Not allowed"));
            QVERIFY(login->isServing());
        }
        const QDBusConnection bus =
            QDBusConnection::connectToBus(m_systemBus->address(), QStringLiteral("refused"));
        {
            SleepWatcher watcher([]() -> QCoro::Task<void> { co_return; }, {}, bus);
            QSignalSpy unavailable(&watcher, &SleepWatcher::delayUnavailable);
            const MessageLog log;
            for (int attempt = 1; attempt <= 3; ++attempt) {
                watcher.setWatching(true);
                QTRY_COMPARE(unavailable.count(), attempt);
                watcher.setWatching(false);
            }
            QCOMPARE(log.all().size(), lines);
            QCOMPARE(log.count(QStringLiteral(
                         "The recorder will not hear before the computer sleeps: Not allowed")),
                     lines);
            QVERIFY(!watcher.holdsDelay());
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("refused"));
    }
};

QTEST_MAIN(SleepWatcherTest)
#include "test_sleep_watcher.moc"
