/*
 * Checks a task whose end, good or failed, reaches everyone who awaits it or a copy of it, and a
 * Completer whose future is ended by hand. Short timers set the order of events, and await() lets
 * a plain test function wait for them.
 */
#include "platform/errors.h"
#include "platform/shared_task.h"
#include "support/coro.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace std::chrono_literals;

namespace {
QCoro::Task<void> sleep(std::chrono::milliseconds duration) {
    // The timer lives in the coroutine's frame through the wait. Starting it before the await
    // loses nothing, as its timeout needs the event loop.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(duration);
    co_await timer;
}

SharedTask appendAfter(QStringList *log, QString text, std::chrono::milliseconds delay, bool fail = false) {
    co_await sleep(delay);
    // The text is logged before the failure is thrown, so a failing task leaves its line too.
    log->append(text);
    if (fail)
        throw StateError(text);
}
} // namespace

class SharedTaskTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void defaultIsDone() {
        SharedTask task;
        QVERIFY(task.isDone());
        await(task);
    }

    void manyAwaitersSeeTheEnd() {
        QStringList log;
        SharedTask task = appendAfter(&log, QStringLiteral("ran"), 20ms);
        QVERIFY(!task.isDone());
        SharedTask copy = task;
        await(task);
        await(copy);
        // One line after two awaits: copies share a single run of the body.
        QCOMPARE(log, QStringList{QStringLiteral("ran")});
    }

    void failureReachesEveryAwaiter() {
        QStringList log;
        SharedTask task = appendAfter(&log, QStringLiteral("broken"), 10ms, true);
        QCOMPARE(failureText(task), QStringLiteral("Bad state: broken"));
        // Asked again after the end, the task gives the same failure: it is kept, not used up by
        // the first awaiter.
        QCOMPARE(failureText(task), QStringLiteral("Bad state: broken"));
    }

    void waitForGivesUpAfterTheTimeOut() {
        Completer completer;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!await(completer.future().waitFor(200ms)));
        // The bound is below 200 because Qt's coarse timers may fire a little early.
        QVERIFY(clock.elapsed() >= 150);
    }

    void waitForEndsWhenCompleted() {
        Completer completer;
        QTimer::singleShot(20ms, [&] { completer.complete(); });
        QVERIFY(await(completer.future().waitFor(10s)));
        QVERIFY(completer.isCompleted());
        // Already completed, so even a wait of no length succeeds.
        QVERIFY(await(completer.future().waitFor(0ms)));
    }

    void chainRunsStrictlyInOrder() {
        // Each link awaits the previous one before it starts, even when that one failed.
        QStringList log;
        SharedTask tail;
        // The previous task is taken by value, so the link holds it although tail is overwritten
        // with the new link.
        auto link = [](SharedTask previous, QStringList *log, QString text, bool fail) -> SharedTask {
            try {
                co_await previous;
            } catch (...) {
            }
            // "first" takes 30 ms and "second" 1 ms: started together they would log in the
            // opposite order.
            co_await appendAfter(log, text, fail ? 30ms : 1ms, fail);
        };
        tail = link(tail, &log, QStringLiteral("first"), true);
        tail = link(tail, &log, QStringLiteral("second"), false);
        await(tail);
        QCOMPARE(log, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    }
};

// Guiless still means a QCoreApplication, whose event loop the timers need.
QTEST_GUILESS_MAIN(SharedTaskTest)
#include "test_shared_task.moc"
