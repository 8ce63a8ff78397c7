#include "platform/termination_signals.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace quillmarch;

class TerminationSignalsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The handler only notes the signal; the event loop hears of it once, afterwards.
    void theFirstSignalReachesTheEventLoop_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    void theFirstSignalReachesTheEventLoop() {
        QFETCH(int, signalNumber);
        TerminationSignals signals;
        QSignalSpy received(&signals, &TerminationSignals::received);
        QCOMPARE(::raise(signalNumber), 0);
        QCOMPARE(received.size(), 0);
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.first().first().toInt(), signalNumber);
    }

    // A second signal does not wait for the event loop: it ends the process with its own status. Tried in
    // a child process, which the second signal ends.
    void aSecondSignalEndsTheProcessAtOnce_data() { theFirstSignalReachesTheEventLoop_data(); }

    void aSecondSignalEndsTheProcessAtOnce() {
        QFETCH(int, signalNumber);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            TerminationSignals signals;
            ::raise(signalNumber);
            ::raise(signalNumber);
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("exit status %1").arg(WEXITSTATUS(status))));
        QCOMPARE(WTERMSIG(status), signalNumber);
    }

    // Gone with the object: what handled the signals before handles them again.
    void theEarlierHandlersReturnWithTheObject() {
        std::vector<void (*)(int)> before;
        for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction current {};
            QCOMPARE(::sigaction(signalNumber, nullptr, &current), 0);
            before.push_back(current.sa_handler);
        }
        { TerminationSignals signals; }
        std::size_t index = 0;
        for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction current {};
            QCOMPARE(::sigaction(signalNumber, nullptr, &current), 0);
            QVERIFY(current.sa_handler == before[index++]);
        }
    }
};

QTEST_GUILESS_MAIN(TerminationSignalsTest)
#include "test_termination_signals.moc"
